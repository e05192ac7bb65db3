/*
 * Implements the patcher's platform services with Win32 calls: named mutexes, resources of the
 * running executable, message boxes, the folder browser, registry strings under the current user,
 * shell open, threads and files. openMutex puts each handle in a vector under m_lock, and the
 * handle's index is the MutexId that waitMutex later looks up. Handles are never closed or
 * removed, so an index stays valid for the whole process. Text crosses the API through toNative
 * and fromNative, which copy UTF-16 units one by one. Temporary names and stale-file cleanup are
 * handed to the shared TempFiles code.
 */
#ifdef _WIN32

#include "core/win32/Win32Platform.h"

#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include "core/PatchView.h"
#include "core/RunLog.h"
#include "core/TempFiles.h"
#include "kest/base/Env.h"

namespace patcher {
namespace {

// Largest value "Path" may have, in bytes with its terminating NUL.
constexpr DWORD kRegValueBytes = 1024;

// The thread entry handed to CreateThread.
DWORD WINAPI threadEntry(LPVOID param) {
    // startThread allocated the function object; this thread owns it and deletes it once it has
    // run.
    auto* entry = static_cast<std::function<void()>*>(param);
    (*entry)();
    delete entry;
    return 0;
}

} // namespace

std::wstring toNative(WStringView text) {
    // Each char16_t unit becomes one wchar_t, which is also UTF-16 on Windows, so surrogate pairs
    // pass through unchanged.
    return std::wstring(text.begin(), text.end());
}

WString fromNative(const wchar_t* text) {
    WString out;
    // Copying stops at the first NUL, and a null pointer gives an empty string.
    for (; text && *text; ++text) out += char16_t(*text);
    return out;
}

Win32Platform::Win32Platform() = default;

// Mutex handles stay open: they are released when the process ends.
Win32Platform::~Win32Platform() = default;

uint32_t Win32Platform::threadLocale() {
    return uint32_t(GetThreadLocale());
}

void Win32Platform::initCommonControls() {
    INITCOMMONCONTROLSEX init{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&init);
}

MutexCreate Win32Platform::createMutex(WStringView name) {
    HANDLE h = CreateMutexW(nullptr, TRUE, toNative(name).c_str());
    if (!h) return MutexCreate::Failed;
    // Held (also when it existed) until the process ends.
    return GetLastError() == ERROR_ALREADY_EXISTS ? MutexCreate::AlreadyExists : MutexCreate::Created;
}

MutexId Win32Platform::openMutex(WStringView name) {
    HANDLE h = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, toNative(name).c_str());
    if (!h) return kNoMutex;
    std::lock_guard<std::mutex> guard(m_lock);
    m_mutexes.push_back(h);
    // The handle's index is its MutexId: the first opened mutex is 0, the next 1.
    return MutexId(m_mutexes.size() - 1);
}

WaitResult Win32Platform::waitMutex(MutexId id, uint32_t ms) {
    HANDLE h = nullptr;
    {
        // The handle is copied out under the lock and the wait runs without it, so other threads
        // can open mutexes meanwhile. Entries are never erased, so the copy stays valid.
        std::lock_guard<std::mutex> guard(m_lock);
        if (id < 0 || size_t(id) >= m_mutexes.size()) return WaitResult::Failed;
        h = m_mutexes[size_t(id)];
    }
    switch (WaitForSingleObject(h, ms)) {
    case WAIT_TIMEOUT:
        return WaitResult::Timeout;
    case WAIT_OBJECT_0:
    // WAIT_ABANDONED means the previous owner ended without releasing the mutex; this thread still
    // gets ownership, so it counts as acquired.
    case WAIT_ABANDONED:
        return WaitResult::Acquired;
    default:
        return WaitResult::Failed;
    }
}

Resource Win32Platform::findResource(WStringView type, uint16_t id) {
    Resource r;
    // A null module means the running executable; the type is looked up by name and the id by
    // number.
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), toNative(type).c_str());
    if (!found) return r;
    r.found = true;
    r.size = SizeofResource(nullptr, found);
    HGLOBAL loaded = LoadResource(nullptr, found);
    // When LoadResource fails, found stays true and data is null.
    r.data = loaded ? static_cast<const uint8_t*>(LockResource(loaded)) : nullptr;
    return r;
}

Answer Win32Platform::messageBox(IPatchView* owner, WStringView text, WStringView caption, Buttons buttons) {
    auto* window = dynamic_cast<INativeWindow*>(owner);
    // A view that is not a native window gives a null owner, so the box has no owner window.
    HWND hwnd = window ? window->nativeWindow() : nullptr;
    UINT type = buttons == Buttons::OkCancel ? MB_OKCANCEL : buttons == Buttons::YesNo ? MB_YESNO : MB_OK;
    switch (MessageBoxW(hwnd, toNative(text).c_str(), toNative(caption).c_str(), type)) {
    case IDCANCEL:
        return Answer::Cancel;
    case IDYES:
        return Answer::Yes;
    case IDNO:
        return Answer::No;
    // IDOK and any other return, including 0 when the box cannot be shown, map to Ok.
    default:
        return Answer::Ok;
    }
}

WString Win32Platform::appName() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // When the path fills the buffer, GetModuleFileNameW truncates it and returns the buffer
        // size, so the buffer doubles (260, 520, ...) and the call repeats.
        DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0) return u"patcher";
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of(L'.');
    // Only the last extension is removed: "patch.v2.exe" gives "patch.v2". The dot > 0 test keeps
    // a name that starts with a dot whole.
    if (dot != std::wstring::npos && dot > 0) name.resize(dot);
    return fromNative(name.c_str());
}

WString Win32Platform::browseForFolder(WStringView title) {
    const std::wstring text = toNative(title);
    BROWSEINFOW info{};
    info.lpszTitle = text.c_str();
    info.ulFlags = BIF_RETURNONLYFSDIRS;
    PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
    if (!list) return WString();
    wchar_t path[MAX_PATH] = {};
    BOOL ok = SHGetPathFromIDListW(list, path);
    // The shell's item list is freed whether or not it converted to a path.
    CoTaskMemFree(list);
    return ok ? fromNative(path) : WString();
}

WString Win32Platform::tempFileName(WStringView prefix) {
    return makeOwnedTempFile(prefix);
}

void Win32Platform::removeStaleTempFiles() {
    // The call is qualified so that it reaches the free function from TempFiles and not this
    // member again.
    patcher::removeStaleTempFiles();
}

RegStatus Win32Platform::regQueryString(WStringView key, WStringView value, WString& out) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, toNative(key).c_str(), 0, KEY_READ | KEY_WRITE, &h) != ERROR_SUCCESS)
        return RegStatus::NoKey;
    // The buffer holds 512 characters plus one spare. A value of exactly 1024 bytes puts its NUL
    // at index 512, the spare one.
    wchar_t buffer[kRegValueBytes / sizeof(wchar_t) + 1] = {};
    DWORD type = 0;
    DWORD size = kRegValueBytes;
    LONG rc = RegQueryValueExW(h, toNative(value).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(h);
    // A larger value fails with ERROR_MORE_DATA, and any type other than REG_SZ counts as missing.
    if (rc != ERROR_SUCCESS || type != REG_SZ) return RegStatus::NoValue;
    // The value need not end in a NUL: the spare character of the buffer ends it.
    buffer[size / sizeof(wchar_t)] = L'\0';
    out = fromNative(buffer);
    return RegStatus::Ok;
}

bool Win32Platform::regCreateKey(WStringView key) {
    HKEY h = nullptr;
    // This opens the key if it already exists. The handle is closed at once because only the key's
    // existence matters.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, toNative(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

bool Win32Platform::regSetString(WStringView key, WStringView value, WStringView data) {
    HKEY h = nullptr;
    // Only an existing key is opened, so a new key needs regCreateKey first.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, toNative(key).c_str(), 0, KEY_READ | KEY_WRITE, &h) != ERROR_SUCCESS)
        return false;
    const std::wstring text = toNative(data);
    // The byte count includes the terminating NUL: "abc" is 4 characters, so 8 bytes.
    LONG rc = RegSetValueExW(h, toNative(value).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             DWORD((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
    return rc == ERROR_SUCCESS;
}

bool Win32Platform::shellOpen(WStringView file, WStringView workDir, WString& reason) {
    const std::wstring path = toNative(file);
    const std::wstring dir = toNative(workDir);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // SEE_MASK_FLAG_NO_UI stops the system from showing its own error box, so failures come back
    // only through reason.
    info.fMask = SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = path.c_str();
    info.lpDirectory = dir.c_str();
    info.nShow = SW_SHOW;
    if (ShellExecuteExW(&info)) return true;
    reason = WString(file) + u": " + kest::Env::Default()->errorText(uint32_t(GetLastError()));
    return false;
}

WString Win32Platform::runLogPath() {
    wchar_t base[MAX_PATH] = {};
    // n is 0 when LOCALAPPDATA is unset. When the value does not fit in MAX_PATH, n is the size it
    // would need.
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return WString();
    const std::wstring dir = std::wstring(base) + L"\\morvane-patcher";
    // An existing directory is accepted; any other failure gives an empty path.
    if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return WString();
    std::string name = "patch-";
    // The first 19 characters of the timestamp are the date and time. Spaces become '-' and colons
    // '.', because Windows file names cannot hold ':', so "18:30:01" becomes "18.30.01".
    for (char c : logTimestamp().substr(0, 19)) // "2026-12-12 18:30:01"
        name += (c == ' ' ? '-' : c == ':' ? '.' : c);
    return fromNative(dir.c_str()) + u"\\" +
           kest::fromUtf8(name + "-" + std::to_string(GetCurrentProcessId()) + ".log");
}

bool Win32Platform::startThread(std::function<void()> entry) {
    // The function moves to the heap so that it outlives this call. threadEntry deletes it after
    // it runs, or this method deletes it when CreateThread fails.
    auto* param = new std::function<void()>(std::move(entry));
    // The worker's handle is never closed: it lives as long as the process.
    HANDLE h = CreateThread(nullptr, 0, threadEntry, param, 0, nullptr);
    if (!h) {
        delete param;
        return false;
    }
    return true;
}

void Win32Platform::deleteFile(WStringView path) {
    // Failure is ignored.
    DeleteFileW(toNative(path).c_str());
}

uint32_t Win32Platform::tickCount() {
    // Milliseconds since the system started, wrapping to 0 after about 49.7 days.
    return GetTickCount();
}

bool Win32Platform::isFile(WStringView path) {
    return GetFileAttributesW(toNative(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void Win32Platform::exitProcess(int code) {
    ExitProcess(UINT(code));
}

} // namespace patcher

#endif // _WIN32
