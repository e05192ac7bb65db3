/*
 * Converts between the UTF-16 strings of the patch logic and the UTF-8 strings of GTK. Surrogate
 * pairs are handled by hand, and GLib encodes and validates single characters. Malformed input
 * never fails: each bad unit or byte becomes U+FFFD and conversion goes on.
 */
#include "Text.h"

#include <glib.h>

namespace patcher::gtk {

// Unpaired surrogates are not valid UTF-16: they are replaced so that the
// rest of the text still shows.
std::string toUtf8(kest::WStringView text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // A high surrogate followed by a low one joins into one code point, e.g. D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        char buf[6];
        const int n = g_unichar_to_utf8(c, buf);
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

kest::WString fromUtf8(std::string_view text) {
    kest::WString out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        // GLib returns -1 for an invalid sequence and -2 for one cut off by the end, and one byte
        // is skipped per error.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out += u'\xFFFD';
            ++p;
            continue;
        }
        // Above the BMP the code point is split into a pair again: 0x1F600 - 0x10000 = 0xF600
        // gives 0xD800 + 0x3D and 0xDC00 + 0x200.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        p = g_utf8_next_char(p);
    }
    return out;
}

} // namespace patcher::gtk
