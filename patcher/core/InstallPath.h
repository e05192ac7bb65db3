#pragma once
// Names in the installation. Package entries name files the way Windows
// does, ignoring case; on a host whose file system tells case apart, an
// entry must still find the installed file or folder that differs from it
// only in case, or the patch would write a second copy beside the real one.
#include "kest/base/String.h"

namespace patcher {

// The host path of the entry `entry` ("data\Model.mpk") below `installDir`
// (which ends in the separator). Each component takes the name of an
// existing file or folder that equals it ignoring the case of ASCII letters
// (the exact name first); components that do not exist keep the entry's
// spelling.
kest::WString resolveInstalledPath(const kest::WString& installDir, kest::WStringView entry);

// Creates the folders between `installDir` and the file `target` that do
// not exist yet; false when one cannot be made.
bool makeParentFolders(const kest::WString& installDir, const kest::WString& target);

// True when two paths name the same place as the host compares paths
// (ignoring case on Windows, exactly elsewhere).
bool sameHostPath(kest::WStringView a, kest::WStringView b);

} // namespace patcher
