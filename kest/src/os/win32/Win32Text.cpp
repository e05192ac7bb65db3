// Code-page conversions through the system's MultiByteToWideChar and
// WideCharToMultiByte. The ANSI code page is the system's setting.
#include <windows.h>

#include <string>

#include "../../base/OsText.h"

namespace kest::os {

namespace {

// Bytes of one character starting at `p` in a double-byte code page.
size_t charLength(uint32_t codePage, const char* p, size_t left) {
    return left >= 2 && IsDBCSLeadByteEx(codePage, static_cast<BYTE>(*p)) ? 2 : 1;
}

// Converts one run that holds no invalid input; false when it does.
bool convertStrict(std::string_view in, uint32_t codePage, WString& out) {
    if (in.empty()) return true;
    const int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), int(in.size()), nullptr, 0);
    if (n <= 0) return false;
    const size_t at = out.size();
    out.resize(at + size_t(n));
    MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), int(in.size()),
                        reinterpret_cast<wchar_t*>(out.data() + at), n);
    return true;
}

} // namespace

uint32_t ansiCodePage() {
    return GetACP();
}

bool codePageToWide(std::string_view in, uint32_t codePage, WString& out) {
    out.clear();
    if (!IsValidCodePage(codePage)) return false;
    if (convertStrict(in, codePage, out)) return true;
    // Invalid input: character by character, U+FFFD for each byte that
    // starts no valid character, as on the other platforms.
    out.clear();
    for (size_t i = 0; i < in.size();) {
        const size_t n = charLength(codePage, in.data() + i, in.size() - i);
        if (convertStrict(in.substr(i, n), codePage, out)) {
            i += n;
        } else {
            out.push_back(u'\xFFFD');
            ++i;
        }
    }
    return true;
}

bool wideToCodePage(WStringView in, uint32_t codePage, std::string& out) {
    out.clear();
    if (!IsValidCodePage(codePage)) return false;
    if (in.empty()) return true;
    const auto* w = reinterpret_cast<const wchar_t*>(in.data());
    const int n = WideCharToMultiByte(codePage, 0, w, int(in.size()), nullptr, 0, "?", nullptr);
    if (n <= 0) return false;
    out.resize(size_t(n));
    WideCharToMultiByte(codePage, 0, w, int(in.size()), out.data(), n, "?", nullptr);
    return true;
}

} // namespace kest::os
