// Merging: every live entry of a source package is copied in its stored
// form (bytes, flags, sizes and key) into this package, under the update
// protocol (backup, update bit, adds, flush with the header last, backup
// removed).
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

constexpr uint64_t MERGE_DISK_RESERVE = 0xA00000; // 10 MiB kept free

struct SourceDeleter {
    void operator()(PkgOperation* p) const {
        if (p) {
            p->closePackage();
            p->release();
        }
    }
};
using SourcePtr = std::unique_ptr<PkgOperation, SourceDeleter>;

} // namespace

bool PkgOperation::joinStoredRun(StoredRun& run, PkgOperation& source, const WString& name,
                                 const PkgBlockEntry& block) {
    if (block.cSize == 0) return false;
    if (!run.entries.empty() && (uint64_t(run.start) + run.bytes != block.fOffset || run.bytes >= STORED_RUN_LIMIT))
        return false;
    if (entryNameFault(name)) return false;
    // The source's chunk is read here: its header is copied as it stands.
    const uint64_t chunkBytes = uint64_t(PKG_CHUNK_HEADER_SIZE) + block.cSize;
    BlockInfo info{};
    if (block.fOffset < PKG_HEADER_SIZE || block.fOffset + chunkBytes > source.m_header.dataEnd ||
        !source.seekPackage(block.fOffset) || !source.m_fsPkg->read(&info, sizeof info) || info.size != chunkBytes ||
        info.prevPos != 0 || info.nextPos != 0)
        return false;
    StoredRun::Entry entry{name, block};
    entry.oldIndex = lookupBlockIndex(hashNameKey(name));
    if (entry.oldIndex >= int64_t(m_aBlock.size())) return false;
    if (entry.oldIndex >= 0) {
        entry.old = m_aBlock[size_t(entry.oldIndex)];
        // An entry that may already hold the source's bytes is compared on
        // its own; one written since the last flush may be rewritten in place.
        if (sameStoredForm(entry.old, block)) return false;
        entry.fits = chunkHolds(entry.old, block.cSize);
        if (entry.fits && entry.old.fOffset >= m_write.committedEnd) return false;
    }
    if (run.entries.empty()) run.start = block.fOffset;
    run.bytes += chunkBytes;
    run.entries.push_back(std::move(entry));
    return true;
}

bool PkgOperation::writeStoredRun(const StoredRun& run, PkgOperation& source) {
    if (run.entries.empty()) return true;
    const WString& first = run.entries.front().name;
    if (!roomForAppend(first, run.bytes, uint32_t(run.entries.size())) || !beginUpdate()) return false;
    auto* target = dynamic_cast<FileStream*>(m_fsPkg);
    auto* from = dynamic_cast<FileStream*>(source.m_fsPkg);
    m_filePos = m_header.dataEnd;
    if (!target || !from || !seekPackage(m_filePos) || !target->copyFrom(*from, run.start, uint32_t(run.bytes))) {
        const uint32_t code = env()->lastError();
        KEST_TRACE(TRACE_WARNING, u"addBuffer2, write data failed, stream:" + first + u", size:" +
                                      toWString(run.bytes) + u", error number:" + toWString(code));
        appendError(u"addBuffer2, write data failed, stream:");
        m_filePos = m_header.dataEnd;
        return false;
    }
    for (const StoredRun::Entry& e : run.entries) {
        const uint32_t codec = blockCodecFlags(e.source.compressMethod(), e.source.encryptMask());
        PkgBlockEntry entry =
            newBlockEntry(e.name, e.source.fSize, e.source.cSize, codec, &e.source, e.oldIndex, e.old, e.fits);
        entry.fOffset = m_header.dataEnd;
        recordEntry(e.name, entry, e.oldIndex, false, false);
        m_header.dataEnd += PKG_CHUNK_HEADER_SIZE + e.source.cSize;
        if (e.oldIndex < 0) appendFileName(e.name);
    }
    m_filePos = m_header.dataEnd;
    return true;
}

bool PkgOperation::innerAddMpk(PkgOperation& source, int32_t, const PkgProgress& progress) {
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!isPackageOpen()) return false;

    // 1: the disk-space budget, taken once.
    const WString path = packagePath();
    const size_t sep = path.find_last_of(kPathSeparator);
    const WString dir = sep == WString::npos ? WString() : path.substr(0, sep);
    uint64_t budget = 0;
    if (!dir.empty()) {
        int64_t available = env()->freeDiskSpace(dir);
        if (available < 0) available = 0;
        if (uint64_t(available) < MERGE_DISK_RESERVE) {
            KEST_TRACE(TRACE_WARNING, u"innerAddMpk, disk free space too small:" + toWString(available));
            appendError(u"innerAddMpk, disk free space too small");
            return false;
        }
        budget = uint64_t(available) - MERGE_DISK_RESERVE;
        // The backup and the tables written anew at the end take space too.
        const uint64_t tail = uint64_t(m_header.archiveSize) - m_header.dataEnd;
        uint64_t tables = 2 * tail + PKG_HEADER_SIZE;
        for (const WString& n : source.getFileList())
            tables += PKG_BLOCK_ENTRY_SIZE + PKG_HASH_ENTRY_SIZE + 2 * n.size() + 2;
        if (budget < tables) {
            KEST_TRACE(TRACE_WARNING, u"innerAddMpk, disk free space too small:" + toWString(available));
            appendError(u"innerAddMpk, disk free space too small");
            return false;
        }
        budget -= tables;
    }

    // 2-3: backup (kept when the package was restored from one, or when
    // earlier changes are already protected by one), then the update bit.
    const bool wasUpdating = m_write.updating;
    const bool wasDirty = m_dirty;
    if (!m_restored && !m_write.updating) {
        if (path.empty() || !writeBackup()) {
            KEST_TRACE(TRACE_WARNING, u"innerAddMpk, backup infomation failed:" + path);
            appendError(u"innerAddMpk, backup infomation failed");
            return false;
        }
    }
    if (!writeUpdatingHeader(true)) {
        appendError(u"setUpdatingFlag error: write ");
        if (!m_restored && !wasUpdating && writeUpdatingHeader(false)) removeBackup();
        return false;
    }
    m_write.updating = true;
    m_write.inMerge = true;

    // 4: the entries, in the source's list order. From a file, entries
    // whose chunks follow each other there go over in runs.
    bool ok = true;
    uint32_t done = 0;
    const std::vector<WString>& names = source.getFileList();
    auto* sourceFile = dynamic_cast<FileStream*>(source.m_fsPkg);
    const bool inRuns = sourceFile && dynamic_cast<FileStream*>(m_fsPkg);
    const uint32_t total = names.empty() ? 0 : uint32_t(names.size() - 1);
    const auto reportAdded = [&](const WString& name) {
        if (!progress) return;
        const int64_t index = lookupBlockIndex(hashNameKey(name));
        progress(name.c_str(), ++done, total,
                 index >= 0 && size_t(index) < m_aBlock.size() ? &m_aBlock[size_t(index)] : nullptr);
    };
    StoredRun run;
    // Writes the run gathered so far and reports its entries.
    const auto writeRun = [&] {
        if (run.entries.empty()) return true;
        const bool written = writeStoredRun(run, source);
        if (written) {
            for (const StoredRun::Entry& e : run.entries) reportAdded(e.name);
        } else {
            KEST_TRACE(TRACE_WARNING, u"innerAddMpk, innerAddStream2 failed, stream:" + run.entries.front().name);
            appendError(u"innerAddMpk, innerAddStream2 failed, stream:");
        }
        run = StoredRun{};
        return written;
    };
    for (const WString& name : names) {
        if (name == PKG_LISTFILE_NAME) continue;
        const PkgBlockEntry* found = source.getBlockEntry(name);
        if (!found || !found->exists()) continue; // removed, or no hash entry
        const PkgBlockEntry block = *found;
        const uint32_t length = block.cSize;
        const uint64_t need = uint64_t(name.size()) + length + 50;
        if (inRuns && budget >= need) {
            bool joined = joinStoredRun(run, source, name, block);
            if (!joined && !run.entries.empty()) {
                if (!writeRun()) {
                    ok = false;
                    break;
                }
                joined = joinStoredRun(run, source, name, block);
            }
            if (joined) {
                budget -= need;
                continue;
            }
        }
        if (!writeRun()) {
            ok = false;
            break;
        }
        bool added = true;
        if (length == 0) {
            // An entry that is already live and empty stays as it is, so that
            // merging the same source twice changes nothing.
            const PkgBlockEntry* mine = getBlockEntry(name);
            const bool same = mine && mine->exists() && mine->fSize == 0 && mine->cSize == 0;
            if (!same) added = innerAddStream(name, nullptr, 0, true, false);
            if (!added) {
                KEST_TRACE(TRACE_WARNING, u"innerAddMpk, innerAddStream1 failed, stream:" + name);
                appendError(u"innerAddMpk, innerAddStream1 failed, stream");
                ok = false;
            }
        } else {
            if (budget < need) {
                KEST_TRACE(TRACE_WARNING, u"innerAddMpk, disk full, stream:" + name);
                appendError(u"innerAddMpk, disk full, stream:");
                ok = false;
                break;
            }
            budget -= need;
            StreamRef reader = source.getRawReader(name);
            if (!reader || !reader->open(OpenRead | ShareRead | OpenExisting)) {
                KEST_TRACE(TRACE_WARNING, u"innerAddMpk, open failed, stream:" + name);
                appendError(u"innerAddMpk, open failed, stream:");
                ok = false;
                break;
            }
            if (sourceFile || length > STREAM_COPY_SIZE) {
                // From a file the bytes are copied inside the system; a large
                // entry of another source goes over in pieces. Either way
                // memory stays bounded.
                bool readFailed = false;
                added = addStoredInPieces(name, *reader, block, sourceFile, readFailed);
                if (!added && readFailed) {
                    KEST_TRACE(TRACE_WARNING,
                               u"innerAddMpk, read failed, stream:" + name + u", size:" + toWString(length));
                    appendError(u"innerAddMpk, read failed, stream:");
                    ok = false;
                    break;
                }
                if (!added) {
                    KEST_TRACE(TRACE_WARNING,
                               u"innerAddMpk, innerAddStream2 failed, stream:" + name + u", size:" + toWString(length));
                    appendError(u"innerAddMpk, innerAddStream2 failed, stream:");
                    ok = false;
                }
            } else if (uint8_t* buffer = getScratchBuffer(length); !buffer) {
                KEST_TRACE(TRACE_WARNING, u"innerAddMpk, new failed, stream:" + name + u", size:" + toWString(length));
                appendError(u"innerAddMpk, new failed, stream:");
                ok = false;
                break;
            } else if (!reader->read(buffer, length)) {
                KEST_TRACE(TRACE_WARNING, u"innerAddMpk, read failed, stream:" + name + u", size:" + toWString(length));
                appendError(u"innerAddMpk, read failed, stream:");
                ok = false;
                break;
            } else {
                added = innerAddStream(name, buffer, length, true, false, &block);
                if (!added) {
                    KEST_TRACE(TRACE_WARNING,
                               u"innerAddMpk, innerAddStream2 failed, stream:" + name + u", size:" + toWString(length));
                    appendError(u"innerAddMpk, innerAddStream2 failed, stream:");
                    ok = false;
                }
            }
        }
        reportAdded(name);
        if (!added) break;
    }
    if (ok && !writeRun()) ok = false;

    // 5: flush (header last, bit cleared). After a restore the tables on
    // disk may already be overwritten by the interrupted run: they are
    // written anew even when nothing was added. Entries that already held
    // the source's data were not written (m_dirty stays clear for them).
    if (m_dirty || m_restored || wasUpdating) {
        m_dirty = true;
        if (!flushPackage()) ok = false;
    } else {
        // Nothing was written after the bit: the file is as before.
        if (!writeUpdatingHeader(false))
            appendError(u"setUpdatingFlag error: write ");
        else
            m_write.updating = false;
        m_dirty = wasDirty;
    }
    m_write.inMerge = false;

    // 6: the backup goes only when everything merged and the header on
    // disk no longer carries the bit.
    if (ok && !m_write.updating) removeBackup();
    return ok;
}

namespace {

// Opens a source with `open` and merges it; a source that cannot be opened
// is a failure, with the source's reason in the error text.
template <class Open>
bool mergeFrom(PkgOperation& target, const WString& what, int32_t flag, const PkgProgress& progress, Open open) {
    SourcePtr source(new (std::nothrow) PkgOperation());
    if (!source) return false;
    if (!open(*source)) {
        KEST_TRACE(TRACE_WARNING, u"mergePackage, open source failed:" + what);
        target.appendError(u"mergePackage, open source failed:" + what);
        target.m_errorText += source->getErrorText();
        return false;
    }
    return target.innerAddMpk(*source, flag, progress);
}

} // namespace

bool PkgOperation::mergePackage(const WString& path, int32_t flag, const PkgProgress& progress) {
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!isPackageOpen() || refuseWriting(u"mergePackage")) return false;
    // The source is only read: it may be a file the user cannot write, or
    // one another program holds, and an interrupted update of it is read in
    // its backup's state without being written back.
    return mergeFrom(*this, path, flag, progress, [&](PkgOperation& s) { return s.openPackageForReading(path); });
}

bool PkgOperation::mergePackage(const uint8_t* data, uint32_t size, int32_t flag, const PkgProgress& progress) {
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!isPackageOpen() || refuseWriting(u"mergePackage")) return false;
    return mergeFrom(*this, u"(memory)", flag, progress, [&](PkgOperation& s) { return s.openPackage(data, size); });
}

bool PkgOperation::mergePackage(StreamRef stream, int32_t flag, const PkgProgress& progress) {
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!isPackageOpen() || refuseWriting(u"mergePackage")) return false;
    return mergeFrom(*this, u"(stream)", flag, progress, [&](PkgOperation& s) { return s.openPackage(stream); });
}

} // namespace kest
