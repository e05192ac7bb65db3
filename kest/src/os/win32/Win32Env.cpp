// The Win32 implementation of the OS seam.
//
// Share modes are the system's own: CreateFileW gets the access rights and
// the share modes the caller asked for, so two opens conflict between
// handles of one process and between processes alike. Only read-only opens
// with ENV_SHARE_ANY share deletion: a file that is otherwise open cannot be
// deleted or moved.
//
// Paths longer than the classic limit are handed to the system in their
// "\\?\" form, which only this file ever sees.
//
// A virus scanner or an indexer opens a freshly written file for a moment;
// an open, move or delete that meets such a handle (a sharing violation, or
// access denied on a file that is neither read-only nor a directory) is
// tried again for about two seconds, and every retry is traced.
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "kest/base/Env.h"
#include "kest/base/Trace.h"

namespace kest {

namespace {

// Longest path handed to the system as it is; CreateDirectoryW leaves room
// for an 8.3 file name below the limit.
constexpr size_t kShortPathLimit = MAX_PATH - 12;
// Bounded retry of opens, moves and deletes held up by another process.
constexpr DWORD kRetryTotalMs = 2000;
constexpr DWORD kRetryFirstMs = 20;
constexpr DWORD kRetryMaxStepMs = 250;
// ERROR_DISK_QUOTA_EXCEEDED, missing from some SDK headers.
constexpr DWORD kDiskQuotaExceeded = 1295;

std::wstring toWide(WStringView text) {
    return std::wstring(text.begin(), text.end());
}

WString fromWide(const wchar_t* text, size_t size) {
    return WString(text, text + size);
}

bool hasNul(WStringView path) {
    return path.find(u'\0') != WStringView::npos;
}

// The path as the system wants it: absolute, with backslashes, and with the
// "\\?\" (or "\\?\UNC\") prefix when it is longer than the classic limit.
// Paths that already carry a prefix are left alone.
std::wstring systemPath(WStringView path) {
    std::wstring p = toWide(path);
    if (p.rfind(L"\\\\?\\", 0) == 0 || p.rfind(L"\\\\.\\", 0) == 0) return p;
    std::replace(p.begin(), p.end(), L'/', L'\\');
    if (p.size() < kShortPathLimit) return p;
    // GetFullPathNameW resolves "." and "..", which the prefixed form does not.
    DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
    if (n == 0) return p;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(p.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return p;
    full.resize(n);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// A path as callers use it: without the prefix the seam may have added.
WString callerPath(const std::wstring& p) {
    if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return u"\\\\" + fromWide(p.c_str() + 8, p.size() - 8);
    if (p.rfind(L"\\\\?\\", 0) == 0) return fromWide(p.c_str() + 4, p.size() - 4);
    return fromWide(p.c_str(), p.size());
}

// Access denied on something that is neither read-only nor a directory comes
// from a handle someone holds (a file whose deletion is pending answers so
// too). A missing path is no lasting reason where it may be missing (the
// target of a move).
bool deniedForAMoment(const std::wstring& path, bool mayBeMissing) {
    const DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return mayBeMissing;
    return !(a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
}

// Another process holds the file (or the target of a move) for a moment: a
// sharing or lock violation, or access denied that no attribute explains.
bool isTransient(DWORD code, const std::wstring& path, const std::wstring& target) {
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return true;
    if (code != ERROR_ACCESS_DENIED) return false;
    return deniedForAMoment(path, false) && (target.empty() || deniedForAMoment(target, true));
}

// Runs attempt() until it succeeds, fails for a lasting reason, or about
// two seconds have passed; `what` names the operation in the trace, and
// `target` is the other path of a move.
template <class Attempt>
bool withRetry(const char16_t* what, const std::wstring& path, Attempt attempt, const std::wstring& target = {}) {
    DWORD waited = 0;
    DWORD step = kRetryFirstMs;
    for (;;) {
        if (attempt()) return true;
        const DWORD code = GetLastError();
        if (waited >= kRetryTotalMs || !isTransient(code, path, target)) return false;
        KEST_TRACE_MODULE(u"Base", TRACE_WARNING,
                          WString(what) + u", file in use (code " + toWString(code) + u"), retrying in " +
                              toWString(step) + u" ms: " + callerPath(path) +
                              (target.empty() ? WString() : u" -> " + callerPath(target)));
        Sleep(step);
        waited += step;
        step = std::min(step * 2, kRetryMaxStepMs);
        SetLastError(code);
    }
}

// A view of whole allocation units around the range asked for.
class Win32FileView final : public EnvFileView {
public:
    Win32FileView(const void* base, size_t skip, size_t size) : m_base(base), m_skip(skip), m_size(size) {}
    ~Win32FileView() override { UnmapViewOfFile(m_base); }
    const uint8_t* data() const override { return static_cast<const uint8_t*>(m_base) + m_skip; }
    size_t size() const override { return m_size; }

private:
    const void* m_base;
    size_t m_skip; // bytes before the range asked for
    size_t m_size;
};

class Win32File final : public EnvFile {
public:
    Win32File(HANDLE handle, bool readable) : m_handle(handle), m_readable(readable) {}
    ~Win32File() override { close(); }

    int64_t read(void* buffer, size_t size) override {
        if (!isOpen()) return -1;
        size_t done = 0;
        auto* p = static_cast<char*>(buffer);
        while (done < size) {
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
            DWORD got = 0;
            if (!ReadFile(m_handle, p + done, chunk, &got, nullptr)) return -1;
            if (got == 0) break;
            done += got;
        }
        return static_cast<int64_t>(done);
    }

    int64_t write(const void* data, size_t size) override {
        if (!isOpen()) return -1;
        size_t done = 0;
        auto* p = static_cast<const char*>(data);
        while (done < size) {
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
            DWORD put = 0;
            if (!WriteFile(m_handle, p + done, chunk, &put, nullptr)) return -1;
            if (put == 0) {
                SetLastError(ERROR_DISK_FULL);
                return -1;
            }
            done += put;
        }
        return static_cast<int64_t>(done);
    }

    int64_t seek(int64_t offset, int origin) override {
        if (!isOpen()) return -1;
        const DWORD method = origin == ENV_SEEK_BEGIN     ? FILE_BEGIN
                             : origin == ENV_SEEK_CURRENT ? FILE_CURRENT
                             : origin == ENV_SEEK_END     ? FILE_END
                                                          : MAXDWORD;
        if (method == MAXDWORD) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
        LARGE_INTEGER distance, result;
        distance.QuadPart = offset;
        if (!SetFilePointerEx(m_handle, distance, &result, method)) return -1;
        return result.QuadPart;
    }

    int64_t tell() override { return seek(0, ENV_SEEK_CURRENT); }

    int64_t size() override {
        if (!isOpen()) return -1;
        LARGE_INTEGER s;
        if (!GetFileSizeEx(m_handle, &s)) return -1;
        return s.QuadPart;
    }

    bool truncate(uint64_t position) override {
        const int64_t here = tell();
        if (here < 0 || position > uint64_t(INT64_MAX)) return false;
        if (seek(int64_t(position), ENV_SEEK_BEGIN) < 0) return false;
        const bool ok = SetEndOfFile(m_handle) != 0;
        const DWORD code = GetLastError();
        seek(here, ENV_SEEK_BEGIN);
        SetLastError(code);
        return ok;
    }

    // WriteFile hands every byte to the system at once.
    bool flush() override {
        if (isOpen()) return true;
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }

    bool sync() override { return isOpen() && FlushFileBuffers(m_handle) != 0; }

    // A view starts at a multiple of the allocation granularity. The mapping
    // object is closed at once: the view keeps what it needs of it.
    std::unique_ptr<EnvFileView> mapView(uint64_t offset, size_t size) override {
        if (!isOpen()) return nullptr;
        if (!m_readable) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        LARGE_INTEGER length;
        if (!GetFileSizeEx(m_handle, &length)) return nullptr;
        const uint64_t end = uint64_t(length.QuadPart);
        if (size == 0 || offset > end || size > end - offset) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        static const uint64_t granularity = [] {
            SYSTEM_INFO info;
            GetSystemInfo(&info);
            return uint64_t(info.dwAllocationGranularity);
        }();
        const uint64_t start = offset - offset % granularity;
        const size_t skip = size_t(offset - start);
        if (size > SIZE_MAX - skip) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        const HANDLE mapping = CreateFileMappingW(m_handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (!mapping) return nullptr;
        const void* base =
            MapViewOfFile(mapping, FILE_MAP_READ, DWORD(start >> 32), DWORD(start & 0xFFFFFFFFu), skip + size);
        const DWORD code = GetLastError();
        CloseHandle(mapping);
        if (!base) {
            SetLastError(code);
            return nullptr;
        }
        return std::make_unique<Win32FileView>(base, skip, size);
    }

    bool close() override {
        if (!isOpen()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        const HANDLE h = std::exchange(m_handle, INVALID_HANDLE_VALUE);
        return CloseHandle(h) != 0;
    }

private:
    bool isOpen() const {
        if (m_handle != INVALID_HANDLE_VALUE) return true;
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    HANDLE m_handle;
    bool m_readable; // opened with read access, which a view needs
};

class Win32Env final : public Env {
public:
    std::unique_ptr<EnvFile> openFile(WStringView path, uint32_t flags) override {
        const bool wantRead = (flags & ENV_READ) != 0;
        const bool wantWrite = (flags & ENV_WRITE) != 0;
        DWORD disposition = 0;
        if (flags & ENV_OPEN_EXISTING)
            disposition = OPEN_EXISTING;
        else if (flags & ENV_CREATE_ALWAYS)
            disposition = CREATE_ALWAYS;
        else if (flags & ENV_OPEN_ALWAYS)
            disposition = OPEN_ALWAYS;
        if (path.empty() || hasNul(path)) {
            SetLastError(path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
            return nullptr;
        }
        if (disposition == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        const DWORD access = (wantRead || !wantWrite ? GENERIC_READ : 0) | (wantWrite ? GENERIC_WRITE : 0);
        // A read-only open that shares anything shares deletion too.
        const DWORD share =
            (flags & ENV_SHARE_ANY) && !wantWrite
                ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                : ((flags & ENV_SHARE_READ) ? FILE_SHARE_READ : 0) | ((flags & ENV_SHARE_WRITE) ? FILE_SHARE_WRITE : 0);
        const std::wstring p = systemPath(path);
        HANDLE h = INVALID_HANDLE_VALUE;
        const bool ok = withRetry(u"openFile", p, [&] {
            h = CreateFileW(p.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
            return h != INVALID_HANDLE_VALUE;
        });
        if (!ok) return nullptr;
        if (GetFileType(h) != FILE_TYPE_DISK) {
            CloseHandle(h);
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        return std::make_unique<Win32File>(h, (access & GENERIC_READ) != 0);
    }

    bool deleteFile(WStringView path) override {
        if (hasNul(path)) return invalidName();
        const std::wstring p = systemPath(path);
        return withRetry(u"deleteFile", p, [&] { return DeleteFileW(p.c_str()) != 0; });
    }

    bool moveFile(WStringView from, WStringView to) override {
        if (hasNul(from) || hasNul(to)) return invalidName();
        const std::wstring a = systemPath(from), b = systemPath(to);
        return withRetry(
            u"moveFile", a, [&] { return MoveFileExW(a.c_str(), b.c_str(), 0) != 0; }, b);
    }

    // MoveFileExW replaces the target in one step; write-through returns only
    // once the move is on the disk.
    bool replaceFile(WStringView from, WStringView to) override {
        if (hasNul(from) || hasNul(to)) return invalidName();
        const DWORD a = attributesOf(from);
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        const std::wstring f = systemPath(from), t = systemPath(to);
        return withRetry(
            u"replaceFile", f,
            [&] { return MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0; },
            t);
    }

    // Moves and deletes write through already; a directory has nothing of
    // its own to force out.
    bool syncDirectory(WStringView path) override {
        if (hasNul(path)) return invalidName();
        const DWORD a = attributesOf(path);
        if (a == INVALID_FILE_ATTRIBUTES) return false;
        if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
            SetLastError(ERROR_DIRECTORY);
            return false;
        }
        return true;
    }

    // The volume's serial number and the file index name one file whatever
    // the spelling of its path. Opened without any access right, so a file
    // held unshared by another program can still be examined.
    bool fileIdentity(WStringView path, EnvFileId& id) override {
        if (hasNul(path)) return invalidName();
        const std::wstring p = systemPath(path);
        HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        BY_HANDLE_FILE_INFORMATION info;
        const bool ok = GetFileInformationByHandle(h, &info) != 0;
        const DWORD error = GetLastError();
        CloseHandle(h);
        if (!ok) {
            SetLastError(error);
            return false;
        }
        id.volume = info.dwVolumeSerialNumber;
        id.file = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        return true;
    }

    bool exists(WStringView path) override { return attributesOf(path) != INVALID_FILE_ATTRIBUTES; }

    bool getAttributes(WStringView path, uint32_t& attributes) override {
        const DWORD a = attributesOf(path);
        if (a == INVALID_FILE_ATTRIBUTES) return false;
        const uint32_t known = a & (ENV_ATTR_READONLY | ENV_ATTR_HIDDEN | ENV_ATTR_DIRECTORY);
        attributes = known ? known : ENV_ATTR_NORMAL;
        return true;
    }

    bool setReadOnly(WStringView path, bool readOnly) override {
        const DWORD a = attributesOf(path);
        if (a == INVALID_FILE_ATTRIBUTES) return false;
        DWORD b = readOnly ? (a | FILE_ATTRIBUTE_READONLY) : (a & ~DWORD(FILE_ATTRIBUTE_READONLY));
        b &= ~DWORD(FILE_ATTRIBUTE_DIRECTORY);
        if (b == 0) b = FILE_ATTRIBUTE_NORMAL;
        return SetFileAttributesW(systemPath(path).c_str(), b) != 0;
    }

    // Windows files carry no execute bits: whether a file runs depends on its name.
    bool isExecutable(WStringView) override { return false; }
    bool setExecutable(WStringView path, bool) override { return attributesOf(path) != INVALID_FILE_ATTRIBUTES; }

    int64_t fileSize(WStringView path) override {
        if (path.empty() || hasNul(path)) return invalidName() ? 0 : -1;
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(systemPath(path).c_str(), GetFileExInfoStandard, &data)) return -1;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            SetLastError(ERROR_ACCESS_DENIED);
            return -1;
        }
        return (int64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }

    bool listDirectory(WStringView path, std::vector<EnvDirEntry>& entries) override {
        entries.clear();
        if (path.empty() || hasNul(path)) return invalidName();
        std::wstring pattern = systemPath(path);
        if (pattern.back() != L'\\') pattern.push_back(L'\\');
        pattern.push_back(L'*');
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                    FIND_FIRST_EX_LARGE_FETCH);
        if (h == INVALID_HANDLE_VALUE) {
            // A root directory has no "." entry: nothing matched means empty.
            const DWORD a = attributesOf(path);
            return GetLastError() == ERROR_FILE_NOT_FOUND && a != INVALID_FILE_ATTRIBUTES &&
                   (a & FILE_ATTRIBUTE_DIRECTORY);
        }
        do {
            const std::wstring n = fd.cFileName;
            if (n == L"." || n == L"..") continue;
            EnvDirEntry e;
            e.name = fromWide(n.c_str(), n.size());
            const DWORD a = fd.dwFileAttributes;
            e.isDir = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
            e.isLink = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                       (fd.dwReserved0 == IO_REPARSE_TAG_SYMLINK || fd.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
            e.hidden = (a & FILE_ATTRIBUTE_HIDDEN) != 0;
            e.readOnly = (a & FILE_ATTRIBUTE_READONLY) != 0;
            entries.push_back(std::move(e));
        } while (FindNextFileW(h, &fd));
        const DWORD code = GetLastError();
        FindClose(h);
        SetLastError(code);
        return code == ERROR_NO_MORE_FILES;
    }

    bool createDirectory(WStringView path) override {
        if (hasNul(path)) return invalidName();
        return CreateDirectoryW(systemPath(path).c_str(), nullptr) != 0;
    }

    bool removeDirectory(WStringView path) override {
        if (hasNul(path)) return invalidName();
        return RemoveDirectoryW(systemPath(path).c_str()) != 0;
    }

    WString makeTempFile(WStringView dir, WStringView prefix) override {
        if (hasNul(dir) || hasNul(prefix)) {
            invalidName();
            return {};
        }
        // The system makes "<dir>\<first three of prefix><hex>.tmp" and
        // creates it empty; its buffer is limited to the classic length.
        std::wstring d = dir.empty() ? std::wstring(L".") : toWide(dir);
        std::replace(d.begin(), d.end(), L'/', L'\\');
        wchar_t name[MAX_PATH];
        const std::wstring pre = toWide(prefix);
        if (GetTempFileNameW(d.c_str(), pre.c_str(), 0, name) == 0) return {};
        return fromWide(name, wcslen(name));
    }

    bool createNewFile(WStringView path) override {
        if (path.empty() || hasNul(path)) return invalidName();
        HANDLE h = CreateFileW(systemPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    }

    WString tempDirectory() override {
        wchar_t buf[MAX_PATH + 2];
        DWORD n = GetTempPathW(MAX_PATH + 1, buf);
        if (n == 0 || n > MAX_PATH + 1) return u".";
        while (n > 3 && buf[n - 1] == L'\\') --n;
        return fromWide(buf, n);
    }

    int64_t freeDiskSpace(WStringView path) override {
        if (hasNul(path)) return invalidName() ? 0 : -1;
        // The system wants a directory: a file's own folder stands for it.
        std::wstring p = systemPath(path);
        const DWORD a = GetFileAttributesW(p.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
            const size_t slash = p.find_last_of(L'\\');
            p = slash == std::wstring::npos ? std::wstring(L".") : p.substr(0, slash + 1);
        }
        if (!p.empty() && p.back() != L'\\') p.push_back(L'\\');
        ULARGE_INTEGER available;
        if (!GetDiskFreeSpaceExW(p.c_str(), &available, nullptr, nullptr)) return -1;
        return static_cast<int64_t>(std::min<ULONGLONG>(available.QuadPart, ULONGLONG(INT64_MAX)));
    }

    WString executablePath() override {
        std::wstring buf(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
            if (n == 0) return {};
            if (n < buf.size()) {
                buf.resize(n);
                return callerPath(buf);
            }
            buf.resize(buf.size() * 2);
        }
    }

    uint32_t processId() override { return GetCurrentProcessId(); }
    bool processRunning(uint32_t pid) override {
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
        // Only "no such id" (ERROR_INVALID_PARAMETER) says it has ended; a
        // refusal (another user's, a protected one) or any other doubt counts
        // as running, so that its files are left alone.
        if (!h) return GetLastError() != ERROR_INVALID_PARAMETER;
        // The handle is signalled once the process has ended, whatever its
        // exit code (an exit code of 259 reads as STILL_ACTIVE).
        const bool running = WaitForSingleObject(h, 0) != WAIT_OBJECT_0;
        CloseHandle(h);
        return running;
    }

    uint32_t lastError() override { return GetLastError(); }
    void setLastError(uint32_t code) override { SetLastError(code); }
    bool isDiskFullError(uint32_t code) override {
        return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == kDiskQuotaExceeded ||
               code == ERROR_FILE_TOO_LARGE;
    }
    bool isSharingViolation(uint32_t code) override {
        return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
    }
    bool isNotFoundError(uint32_t code) override {
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    }
    bool isAccessDenied(uint32_t code) override { return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT; }

    WString errorText(uint32_t code) override {
        wchar_t* text = nullptr;
        const DWORD n =
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        WString s = n && text ? fromWide(text, n) : WString();
        LocalFree(text);
        while (!s.empty() && (s.back() == u'\r' || s.back() == u'\n')) s.pop_back();
        return s;
    }

    bool debuggerAttached() override { return IsDebuggerPresent() != 0; }

    void debuggerOutput(WStringView text) override {
        const std::wstring s = toWide(text);
        OutputDebugStringW(s.c_str());
    }

    void debugBreak() override {
        if (IsDebuggerPresent()) DebugBreak();
    }

private:
    static bool invalidName() {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    static DWORD attributesOf(WStringView path) {
        if (path.empty() || hasNul(path)) {
            SetLastError(path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
            return INVALID_FILE_ATTRIBUTES;
        }
        return GetFileAttributesW(systemPath(path).c_str());
    }
};

} // namespace

Env* Env::Platform() {
    // Never destroyed: threads may still use it while the process exits.
    static Win32Env* env = new Win32Env();
    return env;
}

} // namespace kest
