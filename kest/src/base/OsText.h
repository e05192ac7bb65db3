#pragma once
// Platform part of the code-page conversions (implemented per OS).
#include <string>
#include <string_view>

#include "kest/base/String.h"

namespace kest::os {

// Converts bytes of a code page (never 0 or 65001) to UTF-16 with U+FFFD
// for invalid input. False when the code page is not supported.
bool codePageToWide(std::string_view in, uint32_t codePage, WString& out);
// Converts UTF-16 to a code page with '?' for unrepresentable characters.
bool wideToCodePage(WStringView in, uint32_t codePage, std::string& out);
// The code page standing for ANSI.
uint32_t ansiCodePage();

} // namespace kest::os
