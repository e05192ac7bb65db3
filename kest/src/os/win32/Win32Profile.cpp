// INI files on Windows: the system's private-profile functions. They read a
// file as UTF-16 when it starts with the byte-order mark and in the ANSI
// code page otherwise, create new files in the ANSI code page, and keep a
// file's encoding when they rewrite it.
#include <windows.h>

#include <initializer_list>
#include <iterator>
#include <string>

#include "../../base/OsProfile.h"

namespace kest::os {

namespace {

std::wstring toWide(WStringView text) {
    return std::wstring(text.begin(), text.end());
}

// The system's functions take NUL-terminated names: a NUL inside one would
// name another section, key or file.
bool anyNul(std::initializer_list<WStringView> texts) {
    for (const WStringView t : texts)
        if (t.find(u'\0') != WStringView::npos) return true;
    return false;
}

// A file that starts with the UTF-16 byte-order mark; a missing file, or
// any other, holds the ANSI code page.
bool isUtf16File(const std::wstring& path) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    unsigned char bom[2] = {};
    DWORD got = 0;
    const bool read = ReadFile(h, bom, sizeof(bom), &got, nullptr) != 0;
    CloseHandle(h);
    return read && got == 2 && bom[0] == 0xFF && bom[1] == 0xFE;
}

// Whether the ANSI code page holds the text exactly: the system would
// otherwise write '?' or a look-alike character in its place.
bool fitsAnsi(const std::wstring& text) {
    if (text.empty()) return true;
    const UINT cp = GetACP();
    BOOL usedDefault = FALSE;
    // UTF-8 takes neither flags nor the default-character report.
    const DWORD flags = cp == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    const int n = WideCharToMultiByte(cp, flags, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      cp == CP_UTF8 ? nullptr : &usedDefault);
    return n > 0 && !usedDefault;
}

bool refuse(DWORD code) {
    SetLastError(code);
    return false;
}

} // namespace

WString profileString(const WString& path, WStringView section, WStringView key, WStringView def) {
    const WStringView cut = def.substr(0, kProfileValueLimit);
    if (anyNul({path, section, key, cut})) return WString(cut);
    wchar_t buffer[kProfileValueLimit + 1];
    const DWORD n = GetPrivateProfileStringW(toWide(section).c_str(), toWide(key).c_str(), toWide(cut).c_str(), buffer,
                                             static_cast<DWORD>(std::size(buffer)), toWide(path).c_str());
    return WString(buffer, buffer + n);
}

int32_t profileInt(const WString& path, WStringView section, WStringView key, int32_t def) {
    if (anyNul({path, section, key})) return def;
    return static_cast<int32_t>(
        GetPrivateProfileIntW(toWide(section).c_str(), toWide(key).c_str(), def, toWide(path).c_str()));
}

bool writeProfileString(const WString& path, WStringView section, WStringView key, WStringView value) {
    if (anyNul({path, section, key, value})) return refuse(ERROR_INVALID_NAME);
    const std::wstring p = toWide(path), s = toWide(section), k = toWide(key), v = toWide(value);
    if (!isUtf16File(p) && !(fitsAnsi(s) && fitsAnsi(k) && fitsAnsi(v))) return refuse(ERROR_NO_UNICODE_TRANSLATION);
    return WritePrivateProfileStringW(s.c_str(), k.c_str(), v.c_str(), p.c_str()) != 0;
}

bool deleteProfileKey(const WString& path, WStringView section, WStringView key) {
    if (anyNul({path, section, key})) return refuse(ERROR_INVALID_NAME);
    return WritePrivateProfileStringW(toWide(section).c_str(), toWide(key).c_str(), nullptr, toWide(path).c_str()) != 0;
}

bool deleteProfileSection(const WString& path, WStringView section) {
    if (anyNul({path, section})) return refuse(ERROR_INVALID_NAME);
    return WritePrivateProfileStringW(toWide(section).c_str(), nullptr, nullptr, toWide(path).c_str()) != 0;
}

} // namespace kest::os
