#pragma once
// UTF-16 texts of the patch logic to and from the UTF-8 texts of GTK.
#include <string>
#include <string_view>

#include "kest/base/String.h"

namespace patcher::gtk {

std::string toUtf8(kest::WStringView text);
kest::WString fromUtf8(std::string_view text);

} // namespace patcher::gtk
