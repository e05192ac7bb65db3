// Cleaning a package: its live entries are copied in stored form into a
// segment package beside it, which replaces the package by two moves. The
// package file itself is never written; between the two moves it lies only
// under the old name, and a run that finds it there puts it back first.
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

WString errorCode() { return toWString(env()->lastError()); }

} // namespace

WString cleanSegmentPath(const WString& path) { return besidePackage(path, u".seg.mpk"); }
WString cleanOldPath(const WString& path) { return besidePackage(path, u".old.mpk"); }

int cleanPackage(const WString& path, const PkgProgress& progress) {
    if (path.empty()) return CLEAN_BAD_PATH;
    const WString segPath = cleanSegmentPath(path);
    const WString oldPath = cleanOldPath(path);

    // An earlier run stopped between its two moves: the package is only
    // under the old name. Put it back before anything else.
    if (!env()->exists(path) && env()->exists(oldPath) && env()->moveFile(oldPath, path))
        KEST_TRACE(TRACE_WARNING, u"cleanPackage, package restored from:" + oldPath);

    OpPtr pkg(new (std::nothrow) PkgOperation());
    if (!pkg || !pkg->openPackage(path)) return CLEAN_OPEN_FAILED;
    OpPtr seg(new (std::nothrow) PkgOperation());
    if (!seg || !seg->createPackage(nullptr, segPath, 0, 0)) return CLEAN_CREATE_FAILED;

    const std::vector<WString>& names = pkg->getFileList();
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
        uint8_t* buffer = seg->getScratchBuffer(block.cSize);
        if (!reader->open(OpenRead | ShareRead | OpenExisting) || !buffer ||
            (block.cSize > 0 && !reader->read(buffer, block.cSize))) {
            result = CLEAN_READ_FAILED;
            break;
        }
        if (!seg->innerAddStream(name, buffer, block.cSize, true, false, &block)) {
            result = CLEAN_ADD_FAILED;
            break;
        }
        if (progress) {
            const int64_t index =
                seg->lookupBlockIndex(hashNameKey(name));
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

    if (!env()->moveFile(path, oldPath)) {
        KEST_TRACE(TRACE_WARNING, u"MoveFile1 failed, code:" + errorCode() + u", file:" + path);
        return CLEAN_MOVE_FAILED;
    }
    if (!env()->moveFile(segPath, path)) {
        KEST_TRACE(TRACE_WARNING, u"MoveFile2 failed, code:" + errorCode() + u", file:" + segPath);
        // Keep the package under its own name.
        env()->moveFile(oldPath, path);
        return CLEAN_MOVE_FAILED;
    }
    KEST_TRACE_BASE(TRACE_EMPHASIS, u"kest::cleanPackage 删除文件:" + oldPath);
    if (!env()->deleteFile(oldPath)) {
        KEST_TRACE(TRACE_WARNING, u"DeleteFile failed, code:" + errorCode() + u", file:" + oldPath);
        return CLEAN_DELETE_FAILED;
    }
    return CLEAN_OK;
}

} // namespace kest
