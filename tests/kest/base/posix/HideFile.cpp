#include "BaseTestUtil.h"

namespace kest::test {

// The leading '.' of the name hides the file already.
void hideFile(const std::filesystem::path&) {}

} // namespace kest::test
