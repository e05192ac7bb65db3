/*
 * Converts numbers to UTF-16 text, converts between UTF-8 and UTF-16, and changes or compares case
 * for ASCII letters only. The UTF-8 decoder replaces each malformed sequence with U+FFFD and emits
 * surrogate pairs for code points above U+FFFF. The encoder joins those pairs back into one code
 * point and replaces a lone surrogate with U+FFFD. Characters outside A–Z and a–z are left
 * unchanged by every case function.
 */
#include "kest/base/String.h"

namespace kest {

// Writes the digits least significant first into buf, then copies them out in reverse. The 24
// slots cover the 20 digits of the largest uint64_t. The do-while yields "0" for zero. Example:
// 305 fills buf with 5, 0, 3 and returns "305".
WString toWStringU(uint64_t value) {
    WChar buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<WChar>(u'0' + value % 10);
        value /= 10;
    } while (value);
    WString s;
    s.reserve(n);
    while (n) s.push_back(buf[--n]);
    return s;
}

// Example: INT64_MIN cast to uint64_t is 2^63, and 0 minus that is again 2^63, which gives
// "-9223372036854775808".
WString toWString(int64_t value) {
    if (value >= 0) return toWStringU(static_cast<uint64_t>(value));
    // Negate in unsigned arithmetic so that INT64_MIN works.
    return u"-" + toWStringU(0 - static_cast<uint64_t>(value));
}

// Always returns eight uppercase digits, zero-padded, filled from the right one nibble at a time;
// 0x1A3 gives "000001A3".
WString hex8(uint32_t value) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    WString s(8, u'0');
    for (int i = 7; i >= 0; --i, value >>= 4) s[i] = digits[value & 0xF];
    return s;
}

// The lead byte fixes the length (2 to 4) and the payload bits; each 10xxxxxx continuation byte
// then adds six more bits.
WString fromUtf8(std::string_view text) {
    WString out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            // Reached for a stray continuation byte (0x80 to 0xBF) or a lead byte from 0xF8 up.
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        size_t k = 1;
        // Stops early at the end of the input or at a byte that is not a continuation byte; k then
        // counts the bytes actually consumed.
        for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        // An overlong form encodes a value that a shorter form could hold; for example, C0 80
        // decodes to cp 0 with len 2.
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (k < len || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            // Skips only the bytes read so far, so a byte that cut a sequence short is decoded
            // again as the start of the next one. Example: E2 41 yields U+FFFD, then 'A'.
            i += k;
            continue;
        }
        i += len;
        if (cp >= 0x10000) {
            // Splits the code point into a surrogate pair. For U+1F600, subtracting 0x10000 leaves
            // 0xF600, which gives D83D and then DE00.
            cp -= 0x10000;
            out.push_back(static_cast<WChar>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<WChar>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<WChar>(cp));
        }
    }
    return out;
}

std::string toUtf8(WStringView text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        // A high surrogate followed by a low surrogate becomes one code point and consumes both
        // units; any other surrogate becomes U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        // Here cp is at most 0x10FFFF, so the four-byte branch covers every remaining value.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

WString asciiLower(WStringView text) {
    WString s(text);
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<WChar>(c + 32);
    return s;
}

WString asciiUpper(WStringView text) {
    WString s(text);
    for (auto& c : s)
        if (c >= u'a' && c <= u'z') c = static_cast<WChar>(c - 32);
    return s;
}

// Folds only A–Z before comparing. Strings of different lengths are unequal at once, whatever
// their case.
bool equalsNoCase(WStringView a, WStringView b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        WChar x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<WChar>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<WChar>(y + 32);
        if (x != y) return false;
    }
    return true;
}

} // namespace kest
