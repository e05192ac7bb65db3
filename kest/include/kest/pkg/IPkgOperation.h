#pragma once
// The package object as its users see it: one interface for opening,
// reading, extracting and changing an MPK package.
//
// The 45 operations keep their slot order; do not reorder or insert.
// Objects come from createPkgOperation() and are disposed of with release().
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kest/base/String.h"
#include "kest/pkg/IPkgLayout.h"
#include "kest/pkg/PkgStruct.h"
#include "kest/stream/Stream.h"

namespace kest {

// Progress of merging and cleaning: (entry name, entries done, entries in
// total, block entry just written or null). Called on the caller's thread
// between entries. Plain functions convert to it.
using PkgProgress = std::function<void(const WChar* name, uint32_t done, uint32_t total, const PkgBlockEntry* block)>;

// Progress of copying an entry into a seekable reader: (entry name, bytes done,
// bytes in total, always 0).
using ReaderProgress = std::function<void(const WChar* name, uint32_t done, uint32_t total, int32_t reserved)>;

class IPkgOperation {
public:
    // 0
    virtual bool createPackage(const WChar* srcDir, const WString& pkgPath, uint32_t encryptFlags,
                               uint32_t compressFlags) = 0;
    // 1
    virtual bool createPackage(const WString& pkgPath) = 0;
    // 2: the caller keeps the stream alive, open and positioned at the package's start.
    virtual bool openPackage(StreamRef stream) = 0;
    // 3: the caller's memory must stay valid and unchanged until the package is closed.
    virtual bool openPackage(const uint8_t* data, uint32_t size) = 0;
    // 4
    virtual bool openPackage(const WString& filename) = 0;
    // 5
    virtual bool extractAll(const WChar* dir) = 0;
    // 6
    virtual bool closePackage() = 0;
    // 7
    virtual bool addFile(const WString& name, const WString& filePath, bool replace, bool flush) = 0;
    // 8
    virtual bool addBuffer(const WString& name, const uint8_t* data, uint32_t size, bool replace, bool flush) = 0;
    // 9: position in the hash table, or -1.
    virtual int32_t findFile(const WString& name) = 0;
    // 10: valid until the block table changes; also for removed entries.
    virtual const PkgBlockEntry* getBlockEntry(const WString& name) = 0;
    // 11: a closed whole-file stream over a live entry; the caller opens and deletes it.
    virtual class PkgStream* openFile(const WString& name) = 0;
    // 12
    virtual bool extractFile(const WString& name, const WChar* path, uint32_t encryptFlags, uint32_t compressFlags) = 0;
    // 13
    virtual bool extractFileTo(const WString& name, const WChar* dir, uint32_t encryptFlags,
                               uint32_t compressFlags) = 0;
    // 14
    virtual bool renameFile(const WString& name, const WString& newName) = 0;
    // 15
    virtual bool removeFile(const WString& name) = 0;
    // 16: the third argument has no effect.
    virtual bool addDirectory(const WString& dir, const WString& prefix, int32_t unused) = 0;
    // 17
    virtual bool mergePackage(const WString& path, int32_t flag, const PkgProgress& progress) = 0;
    // 18
    virtual bool extractDirectory(const WChar* relativeDir, const WChar* dir, uint32_t encryptFlags,
                                  uint32_t compressFlags) = 0;
    // 19
    virtual bool renameDirectory(const WString& dir, const WString& newDir) = 0;
    // 20
    virtual bool removeDirectory(const WString& relativeDir) = 0;
    // 21: element i names block i; valid until the object changes.
    virtual const std::vector<WString>& getFileList() = 0;
    // 22 .. 25
    virtual uint32_t addEncryptFlags(uint32_t bits) = 0;
    virtual uint32_t removeEncryptFlags(uint32_t bits) = 0;
    virtual uint32_t getEncryptFlags() = 0;
    virtual uint32_t setEncryptFlags(uint32_t value) = 0;
    // 26 .. 29
    virtual uint32_t addCompressFlags(uint32_t bits) = 0;
    virtual uint32_t removeCompressFlags(uint32_t bits) = 0;
    virtual uint32_t getCompressFlags() = 0;
    virtual uint32_t setCompressFlags(uint32_t value) = 0;
    // 30
    virtual void setCheckRatio(bool check) = 0;
    // 31: closes and destroys the object.
    virtual void release() = 0;
    // 32
    virtual bool mergePackage(const uint8_t* data, uint32_t size, int32_t flag, const PkgProgress& progress) = 0;
    // 33
    virtual bool flushPackage() = 0;
    // 34
    virtual float getWasteRatio() = 0;
    // 35 .. 37
    virtual bool getCheckRatio() = 0;
    virtual void setRatio(float value) = 0;
    virtual float getRatio() = 0;
    // 38, 39: each text is followed by CR LF; nothing ever empties the text.
    virtual void appendError(const WString& text) = 0;
    virtual const WString& getErrorText() = 0;
    // 40: a decoded reader positioned at the start; seekable also for compressed entries.
    virtual StreamRef getReader(const WString& name, const ReaderProgress& progress) = 0;
    // 41
    virtual bool mergePackage(StreamRef stream, int32_t flag, const PkgProgress& progress) = 0;
    // 42: a reader over the entry's packed bytes.
    virtual StreamRef getRawReader(const WString& name) = 0;
    // 43: opens a package file for reading only, sharing reading and writing
    // with other openers. A package interrupted in an update opens in the
    // state its backup holds, and nothing is written; every changing
    // operation fails and leaves the file as it is.
    virtual bool openPackageForReading(const WString& filename) = 0;
    // 44: what the object has loaded (header, tables, where they came
    // from), for tools that show or check a package.
    virtual IPkgLayout& layout() = 0;

protected:
    virtual ~IPkgOperation() = default;
};

// A new closed package object, or null when memory is exhausted.
IPkgOperation* createPkgOperation();

// Owning handle that disposes of the object with release().
struct PkgOperationRelease {
    void operator()(IPkgOperation* p) const {
        if (p) p->release();
    }
};
using PkgOperationPtr = std::unique_ptr<IPkgOperation, PkgOperationRelease>;

} // namespace kest
