#pragma once
// Adding many disk files to a package in one go: a directory tree, or a list
// of files. The files are read ahead, and compressed ahead on worker threads
// when the package compresses; the package's bytes are those of adding the
// files one by one with addFile, whatever the number of threads.
#include <cstdint>
#include <functional>
#include <vector>

#include "kest/base/String.h"
#include "kest/pkg/IPkgOperation.h"

namespace kest {

// Called on the caller's thread after each file was added: its entry name,
// whether the disk file's owner may run it (never on systems without execute
// permission), files done and files in total.
using PkgAddProgress = std::function<void(const WString& name, bool executable, uint32_t done, uint32_t total)>;

struct PkgTreeOptions {
    // Hidden files and folders are added too.
    bool includeHidden = false;
    // Called with each file's entry name before anything is added; false
    // leaves the file out. Empty: every file.
    std::function<bool(const WString& name)> filter;
    PkgAddProgress progress;
};

// Adds the files below dir as addDirectory does (entry names are the paths
// below dir with backslashes, after prefix and a backslash when prefix is not
// empty; present names are replaced), with the options' choices, and does
// not flush. False when dir is not a directory, or at the first file that
// cannot be added (the files before it stay added, unflushed).
bool addDirectoryTree(IPkgOperation& pkg, const WString& dir, const WString& prefix, const PkgTreeOptions& options);

struct PkgFileToAdd {
    WString name; // entry name
    WString path; // the disk file
};

// Adds the files in order, replacing present names, and does not flush.
// False at the first file that cannot be added (the files before it stay
// added, unflushed).
bool addFileList(IPkgOperation& pkg, const std::vector<PkgFileToAdd>& files, const PkgAddProgress& progress);

} // namespace kest
