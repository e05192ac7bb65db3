#pragma once
// Comparing two builds of the client for a patch: the loose files that are
// new or changed, the entries of the packages both builds have that are new,
// changed (by their decoded content) or gone, and the files that are gone.
// Names are compared as Windows compares them: the case of ASCII letters is
// ignored, and '\' and '/' are alike.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kest/base/String.h"

namespace mkpatch {

namespace fs = std::filesystem;
using kest::WString;

struct TreeFile {
    WString name; // the relative path with '\' between folders
    fs::path path;
    uint64_t size = 0;
    bool executable = false;
};

// The files of a build, keyed by windowsKey(name).
using Tree = std::map<WString, TreeFile>;

// The form of a name under which Windows finds the same file.
WString windowsKey(kest::WStringView name);
// Whether the patcher merges an entry of this name into the installed
// package of the same name (".MPK" in the name and not "DOWNLOAD").
bool isInnerPackageName(kest::WStringView name);
// Every regular file below root, dot-files included. False, with the reason
// in `error`, when root cannot be walked or two names differ only in case.
bool listTree(const fs::path& root, Tree& out, std::string& error);

struct PackageDelta {
    const TreeFile* package = nullptr; // the package of the new build
    std::vector<WString> changed;      // new or changed entries, as the new build names them
    std::vector<WString> removed;      // entries the new build no longer has
    uint64_t changedBytes = 0;         // decoded bytes of the changed entries
};

struct BuildDiff {
    std::vector<const TreeFile*> files; // new or changed files that go whole
    std::vector<PackageDelta> packages; // packages of both builds whose entries differ
    std::vector<WString> removedFiles;  // files of the old build gone in the new one
    size_t sameFiles = 0;               // files equal in both builds (packages included)
    size_t sameEntries = 0;             // entries equal in packages of both builds

    bool empty() const { return files.empty() && packages.empty() && removedFiles.empty(); }
};

// Compares the builds; the result points into newTree. False, with the
// reason in `error`, when a file of either build cannot be read.
bool diffBuilds(const Tree& oldTree, const Tree& newTree, BuildDiff& out, std::string& error);

// Writes the delta package of one package: the new build's content of the
// changed entries, each with the cipher mask and codec the new build gives it.
bool writeDeltaPackage(const PackageDelta& delta, const fs::path& out, std::string& error);

} // namespace mkpatch
