#pragma once
// The package operations the patch worker uses, behind a narrow interface
// so that the worker can be driven with scripted packages in tests. The
// default implementation forwards to the package archive (IPkgOperation).
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kest/base/String.h"

namespace patcher {

// Progress of a merge: (entry name, entries done, entries in total).
using MergeProgressFn = std::function<void(const kest::WChar* name, uint32_t done, uint32_t total)>;

class IPatchPackage {
public:
    virtual ~IPatchPackage() = default;
    virtual bool openPackage(const kest::WString& path) = 0;
    // Opens the package for reading only; a package that cannot be read
    // that way opens as openPackage does.
    virtual bool openPackageForReading(const kest::WString& path) { return openPackage(path); }
    virtual bool closePackage() = 0;
    virtual const std::vector<kest::WString>& getFileList() = 0;
    // Writes the entry, plain, to the file `path`.
    virtual bool extractFile(const kest::WString& name, const kest::WString& path) = 0;
    // Writes the entry, plain, below the directory `dir` (its name gives the
    // relative path).
    virtual bool extractFileTo(const kest::WString& name, const kest::WString& dir) = 0;
    // Merges the package file `path` into this one.
    virtual bool mergePackage(const kest::WString& path, int32_t flag, const MergeProgressFn& progress) = 0;
    // Removes the entry and writes the package's tables (a kill leaves the
    // package with or without it). True also when there is no such live
    // entry: a run repeated after an interruption finds it gone.
    virtual bool removeEntry(const kest::WString& name) = 0;
    // Unpacked size of an entry; -1 when the package has no such entry.
    virtual int64_t entrySize(const kest::WString& name) = 0;
    // The package's accumulated failure texts.
    virtual kest::WString errorText() = 0;
};

// Makes a package object; null when none can be made.
using PackageFactory = std::function<std::unique_ptr<IPatchPackage>()>;

// The factory over the package archive.
std::unique_ptr<IPatchPackage> createPatchPackage();

} // namespace patcher
