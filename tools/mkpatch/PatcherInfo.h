#pragma once
// mkpatch --info: what a patcher carries and what it will do with each entry.
#include <string>

namespace mkpatch {

// Prints the description and the package's entries of the patcher at path;
// returns the exit status (0 shown, 1 the file carries no sound patch).
int printPatcherInfo(const std::string& path);

} // namespace mkpatch
