/*
 * Adapts the package archive's IPkgOperation to IPatchPackage. Each ArchivePackage takes over one
 * operation object at construction and releases it when destroyed. Every call is forwarded, with
 * the archive's extra arguments filled in and its progress callback narrowed to the interface's
 * signature.
 */
#include "core/PatchPackage.h"

#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgStruct.h"

namespace patcher {
namespace {

class ArchivePackage final : public IPatchPackage {
public:
    explicit ArchivePackage(kest::IPkgOperation* op) : m_op(op) {}
    // The operation object is released here, once per ArchivePackage, so it must not be released
    // elsewhere.
    ~ArchivePackage() override { m_op->release(); }

    bool openPackage(const kest::WString& path) override { return m_op->openPackage(path); }
    bool openPackageForReading(const kest::WString& path) override { return m_op->openPackageForReading(path); }
    bool closePackage() override { return m_op->closePackage(); }
    const std::vector<kest::WString>& getFileList() override { return m_op->getFileList(); }
    bool extractFile(const kest::WString& name, const kest::WString& path) override {
        return m_op->extractFile(name, path.c_str(), 0, 0);
    }
    bool extractFileTo(const kest::WString& name, const kest::WString& dir) override {
        return m_op->extractFileTo(name, dir.c_str(), 0, 0);
    }
    bool mergePackage(const kest::WString& path, int32_t flag, const MergeProgressFn& progress) override {
        return m_op->mergePackage(
            path, flag,
            [&progress](const kest::WChar* name, uint32_t done, uint32_t total, const kest::PkgBlockEntry*) {
                if (progress) progress(name, done, total);
            });
    }
    bool removeEntry(const kest::WString& name) override {
        const kest::PkgBlockEntry* entry = m_op->getBlockEntry(name);
        // Short-circuit evaluation means a missing entry, or one that no longer exists, counts as
        // removed without calling removeFile. This gives the interface's promise that a repeated
        // run finds the entry gone and still succeeds.
        return !entry || !entry->exists() || m_op->removeFile(name);
    }
    int64_t entrySize(const kest::WString& name) override {
        const kest::PkgBlockEntry* entry = m_op->getBlockEntry(name);
        // The entry's fSize is reported as its size; no block entry gives -1, which callers treat
        // as having nothing to count.
        return entry ? int64_t(entry->fSize) : -1;
    }
    kest::WString errorText() override { return m_op->getErrorText(); }

private:
    kest::IPkgOperation* m_op;
};

} // namespace

std::unique_ptr<IPatchPackage> createPatchPackage() {
    kest::IPkgOperation* op = kest::createPkgOperation();
    // A null operation object yields a null package, which the worker reports as MSG_PKG_OBJECT.
    if (!op) return nullptr;
    return std::make_unique<ArchivePackage>(op);
}

} // namespace patcher
