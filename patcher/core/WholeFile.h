#pragma once
// Whole-file reads and writes through the library's seam, for the small
// files the patcher and mkpatch handle in one piece (the version file, a
// patcher stub).
#include <cstdint>
#include <string>

#include "kest/base/String.h"

namespace patcher {

// Reads the whole file into out; false when it cannot be opened or read or
// is larger than maxSize bytes.
bool readWholeFile(const kest::WString& path, std::string& out, uint64_t maxSize = UINT64_MAX);

// Creates or truncates the file and writes data; false when a write or the
// close fails.
bool writeWholeFile(const kest::WString& path, const std::string& data);

} // namespace patcher
