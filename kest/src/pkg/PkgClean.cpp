// Cleaning a package: its live entries are copied in stored form into a
// segment package beside it, which then replaces the package in one step.
// The package file itself is never written, and its path always holds a
// complete package. Files beside it that are not leftovers of a clean of
// this package are never renamed or deleted.
#include "kest/pkg/PkgClean.h"

#include <memory>
#include <new>

#include "PkgOperation.h"
#include "kest/base/Env.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/stream/FileStream.h"

namespace kest {

namespace {

struct OpDeleter {
    void operator()(PkgOperation* p) const {
        if (p) p->release();
    }
};
using OpPtr = std::unique_ptr<PkgOperation, OpDeleter>;

// Directory part, separator and file title of path, followed by suffix.
WString besidePackage(const WString& path, const char16_t* suffix) {
    const size_t sep = path.find_last_of(kPathSeparator);
    const WString title = PathString(path, true).fileTitle();
    if (sep == WString::npos) return title + suffix;
    return path.substr(0, sep + 1) + title + suffix;
}

WString errorCode() {
    return toWString(env()->lastError());
}

// Whether the file at path starts like a package (a complete one, or one a
// clean was building when it was interrupted, down to the empty file it
// starts from).
bool looksLikePackage(const WString& path) {
    FileStream file(path);
    PkgHeader h{};
    if (!file.open(OpenRead | ShareRead | ShareWrite | OpenExisting)) return false;
    if (file.getLength() == 0) return true;
    const bool ok = file.read(&h, 8) && file.getPosition() == 8;
    file.close();
    return ok && h.magic == PKG_MAGIC && h.version == PKG_VERSION;
}

WString directoryOf(const WString& path) {
    const size_t sep = path.find_last_of(kPathSeparator);
    return sep == WString::npos ? WString(u".") : path.substr(0, sep == 0 ? 1 : sep);
}

} // namespace

WString cleanSegmentPath(const WString& path) {
    return besidePackage(path, u".seg.mpk");
}
WString cleanOldPath(const WString& path) {
    return besidePackage(path, u".old.mpk");
}

int cleanPackage(const WString& path, const PkgProgress& progress) {
    if (path.empty()) return CLEAN_BAD_PATH;
    const WString segPath = cleanSegmentPath(path);
    const WString oldPath = cleanOldPath(path);

    // An earlier kind of clean could stop between two moves, leaving the
    // package only under the old name: put it back.
    if (!env()->exists(path) && env()->exists(oldPath) && looksLikePackage(oldPath) && env()->moveFile(oldPath, path))
        KEST_TRACE(TRACE_WARNING, u"cleanPackage, package restored from:" + oldPath);
    // A segment file left by an interrupted clean is built anew; any other
    // file of that name is not ours to overwrite.
    if (env()->exists(segPath) && !looksLikePackage(segPath)) {
        KEST_TRACE(TRACE_WARNING, u"cleanPackage, not a segment package, left alone:" + segPath);
        return CLEAN_CREATE_FAILED;
    }

    OpPtr pkg(new (std::nothrow) PkgOperation());
    // The package is only read, and no one may write it meanwhile: the swap
    // replaces it as a whole.
    if (!pkg || !pkg->openPackageForCopying(path)) return CLEAN_OPEN_FAILED;
    // Opened from the backup of an interrupted update: the compacted package
    // holds that state, and the backup has served once it is in place.
    const bool restored = pkg->m_restored;
    OpPtr seg(new (std::nothrow) PkgOperation());
    if (!seg || !seg->createPackage(nullptr, segPath, 0, 0)) return CLEAN_CREATE_FAILED;

    const std::vector<WString>& names = pkg->getFileList();
    auto* packageFile = dynamic_cast<FileStream*>(pkg->m_fsPkg);
    const uint32_t total = names.empty() ? 0 : uint32_t(names.size() - 1);
    uint32_t done = 0;
    int result = CLEAN_OK;
    for (const WString& name : names) {
        if (name == PKG_LISTFILE_NAME) continue;
        StreamRef reader = pkg->getRawReader(name);
        if (!reader) continue;
        const PkgBlockEntry* found = pkg->getBlockEntry(name);
        if (!found) continue;
        const PkgBlockEntry block = *found;
        if (!reader->open(OpenRead | ShareRead | OpenExisting)) {
            result = CLEAN_READ_FAILED;
            break;
        }
        if (packageFile || block.cSize > PkgOperation::STREAM_COPY_SIZE) {
            // Copied inside the system, or in pieces: memory stays bounded.
            bool readFailed = false;
            if (!seg->addStoredInPieces(name, *reader, block, packageFile, readFailed)) {
                result = readFailed ? CLEAN_READ_FAILED : CLEAN_ADD_FAILED;
                break;
            }
        } else if (uint8_t* buffer = seg->getScratchBuffer(block.cSize);
                   !buffer || (block.cSize > 0 && !reader->read(buffer, block.cSize))) {
            result = CLEAN_READ_FAILED;
            break;
        } else if (!seg->innerAddStream(name, buffer, block.cSize, true, false, &block)) {
            result = CLEAN_ADD_FAILED;
            break;
        }
        if (progress) {
            const int64_t index = seg->lookupBlockIndex(hashNameKey(name));
            progress(name.c_str(), ++done, total, index >= 0 ? &seg->m_aBlock[size_t(index)] : nullptr);
        }
    }
    pkg->closePackage();
    // A segment package that could not be written completely never replaces
    // the package.
    if (result == CLEAN_OK && !seg->flushPackage()) result = CLEAN_ADD_FAILED;
    seg->closePackage();
    if (result != CLEAN_OK) {
        env()->deleteFile(segPath);
        return result;
    }

    // The swap: one move that replaces the package, then made durable.
    if (!env()->replaceFile(segPath, path)) {
        KEST_TRACE(TRACE_WARNING, u"MoveFile2 failed, code:" + errorCode() + u", file:" + segPath);
        env()->deleteFile(segPath);
        return CLEAN_MOVE_FAILED;
    }
    env()->syncDirectory(directoryOf(path));
    if (restored && env()->deleteFile(path + PKG_BACKUP_SUFFIX)) env()->syncDirectory(directoryOf(path));
    return CLEAN_OK;
}

} // namespace kest
