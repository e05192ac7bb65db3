/*
 * Adds the hidden attribute to a file's existing attributes, skipping paths whose attributes
 * cannot be read.
 */
#include <windows.h>

#include "BaseTestUtil.h"

namespace kest::test {

void hideFile(const std::filesystem::path& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(p.c_str(), a | FILE_ATTRIBUTE_HIDDEN);
}

} // namespace kest::test
