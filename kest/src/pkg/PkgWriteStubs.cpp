// Writing operations not implemented yet: each reports failure. Remove an
// operation from this file when its implementation lands.
#include "PkgOperation.h"

namespace kest {

bool PkgOperation::renameFile(const WString&, const WString&) { return false; }
bool PkgOperation::removeFile(const WString&) { return false; }
bool PkgOperation::renameDirectory(const WString&, const WString&) { return false; }
bool PkgOperation::removeDirectory(const WString&) { return false; }

} // namespace kest
