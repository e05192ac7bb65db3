// Where the tests find the project's programs: the build tree the test
// executable was configured in, or KEST_BINARY_DIR when set.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace testpaths {

inline std::filesystem::path binaryDir() {
    if (const char* env = std::getenv("KEST_BINARY_DIR"); env && *env) return env;
    return KEST_TEST_BINARY_DIR;
}

} // namespace testpaths
