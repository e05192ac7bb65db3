#pragma once
// Writing a patcher executable that carries its resources, in the form the
// executable's kind calls for: a Windows executable gets real PE resources
// (through the system's resource update where the tool runs on Windows, else
// through the project's own PE writer), an ELF executable gets them appended
// (ResourceTrailer.h).
#include <string>
#include <vector>

#include "core/PeResources.h"
#include "core/ResourceTrailer.h"
#include "kest/base/String.h"

namespace patcher {

// The kind of the executable file `path`; Unknown also when it cannot be read.
ExeKind stubKind(const kest::WString& path);

// Writes `out`: the patcher `stub` carrying `resources` (types by name, ids,
// language neutral). False, with the reason in `error`, when the stub is no
// executable of a known kind or a file cannot be read or written.
bool writePatcher(const kest::WString& stub, const kest::WString& out, const std::vector<NewResource>& resources,
                  std::string& error);

// The same for a Windows stub through the system's resource update
// (BeginUpdateResourceW); only on Windows, and only for resources that are
// not empty (the system deletes a resource that is given no data).
bool writePatcherWin32(const kest::WString& stub, const kest::WString& out, const std::vector<PeResource>& resources,
                       std::string& error);

} // namespace patcher
