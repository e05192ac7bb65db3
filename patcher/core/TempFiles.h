#pragma once
// The patcher's temporary files (the copy of the patch package, an inner
// package being merged) in the system's temporary folder, named
// "<three letters of the prefix>~mvn<process id>~<six letters>": the mark and
// the id let a later run find what a killed run left behind, and tell
// whether the patcher that made a file still runs.
#include <cstdint>

#include "kest/base/String.h"

namespace patcher {

using kest::WString;
using kest::WStringView;

// The start of a temporary file's name: three letters of the prefix, the
// mark, the process id, "~".
WString tempFilePrefix(WStringView prefix, uint32_t pid);

// The process id in a temporary file's name; -1 when the name is not one of
// the patcher's.
int64_t tempFileOwner(WStringView name);

// Creates a new, empty temporary file of this process (never one that
// exists, whoever made it) and returns its full path; empty on failure.
WString makeOwnedTempFile(WStringView prefix);

// Deletes the temporary files of patchers that no longer run; the files of
// running ones (this one included) stay.
void removeStaleTempFiles();

} // namespace patcher
