#pragma once
// The one text type of the library: UTF-16 code units on every platform.
// Names are hashed as UTF-16 code units, so the type must not depend on the
// width of wchar_t.
#include <string>
#include <string_view>

namespace kest {

using WChar = char16_t;
using WString = std::u16string;
using WStringView = std::u16string_view;

} // namespace kest
