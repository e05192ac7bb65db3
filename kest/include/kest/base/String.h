#pragma once
// The one text type of the library: UTF-16 code units on every platform.
// Names are hashed as UTF-16 code units, so the type must not depend on the
// width of wchar_t.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace kest {

using WChar = char16_t;
using WString = std::u16string;
using WStringView = std::u16string_view;

// Small helpers for building messages.

// Decimal text of an integer ("-12", "4294967295").
WString toWString(int64_t value);
WString toWStringU(uint64_t value);
template <std::integral T>
inline WString toWString(T value) {
    if constexpr (std::is_signed_v<T>)
        return toWString(static_cast<int64_t>(value));
    else
        return toWStringU(static_cast<uint64_t>(value));
}
// Eight upper-case hexadecimal digits ("0000BEEF").
WString hex8(uint32_t value);
// UTF-8 to UTF-16; invalid sequences become U+FFFD.
WString fromUtf8(std::string_view text);
inline WString fromUtf8(const char* text) {
    return fromUtf8(std::string_view(text ? text : ""));
}
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string toUtf8(WStringView text);
// ASCII-only case folding (the rest is left alone).
WString asciiLower(WStringView text);
WString asciiUpper(WStringView text);
bool equalsNoCase(WStringView a, WStringView b);

} // namespace kest
