// The update protocol: the backup of a package's header and table area
// beside it (package path + ".bak") and the update bit in the header.
//
// Order of the writes, each forced to the device before the next: backup,
// header with the bit, the changes, list file and tables, header without the
// bit. Opening a package whose header carries the bit restores the tables
// from the backup.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "PkgOperation.h"
#include "kest/base/Env.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"
#include "kest/pkg/PkgRestore.h"
#include "kest/stream/FileStream.h"

namespace kest {

bool PkgOperation::writeUpdatingHeader(bool on) {
    if (!isPackageOpen() || refuseWriting(u"setUpdatingFlag")) return false;
    const uint32_t reserved = m_header.reserved;
    if (on)
        m_header.reserved |= PKG_RESERVED_UPDATING;
    else
        m_header.reserved &= ~PKG_RESERVED_LOW_MASK;
    const bool ok = m_fsPkg->seekToBegin() && m_fsPkg->write(&m_header, sizeof m_header);
    m_fsPkg->flush();
    syncPackage();
    // Only the copy on disk carries the bit.
    m_header.reserved = reserved;
    return ok;
}

void PkgOperation::setUpdatingFlag(bool on) {
    if (!writeUpdatingHeader(on)) appendError(u"setUpdatingFlag error: write ");
}

bool PkgOperation::writeBackup() {
    if (!isPackageOpen() || refuseWriting(u"writeBackup")) return false;
    const WString path = packagePath() + PKG_BACKUP_SUFFIX;
    const PkgHeader& h = m_header;
    if (h.blockTableOffset < h.dataEnd || h.dataEnd < PKG_HEADER_SIZE) return false;
    const uint64_t tail = uint64_t(h.blockTableOffset - h.dataEnd) + h.blockTableSize + h.hashTableSize;
    if (uint64_t(h.dataEnd) + tail > m_fsPkg->getLength()) return false;

    uint8_t header[PKG_HEADER_SIZE];
    if (!m_fsPkg->seekToBegin() || !m_fsPkg->read(header, sizeof header) || m_fsPkg->getPosition() != PKG_HEADER_SIZE)
        return false;

    // Written under a temporary name and moved into place: a backup is
    // there completely or not at all.
    const WString temporary = path + u".tmp";
    FileStream backup(temporary);
    if (!backup.open(OpenWrite | CreateAlways)) return false;
    // The table area is copied inside the system where it can, else in
    // pieces: its size does not matter.
    auto* package = dynamic_cast<FileStream*>(m_fsPkg);
    bool ok = package && backup.write(header, sizeof header) && backup.copyFrom(*package, h.dataEnd, uint32_t(tail));
    ok = ok && backup.flushToDisk();
    backup.close();
    ok = ok && env()->replaceFile(temporary, path) && env()->syncDirectory(packageDirectory());
    if (!ok) env()->deleteFile(temporary);
    m_filePos = m_header.dataEnd;
    seekPackage(m_filePos);
    if (!ok) KEST_TRACE(TRACE_WARNING, u"writeBackup, failed:" + path);
    return ok;
}

bool PkgOperation::removeBackup() {
    // The backup of a package opened for reading still holds its state.
    if (refuseWriting(u"removeBackup")) return false;
    if (!env()->deleteFile(packagePath() + PKG_BACKUP_SUFFIX)) return false;
    env()->syncDirectory(packageDirectory());
    return true;
}

WString PkgOperation::packageDirectory() const {
    const WString path = packagePath();
    const size_t sep = path.find_last_of(kPathSeparator);
    return sep == WString::npos ? WString(u".") : path.substr(0, sep == 0 ? 1 : sep);
}

// ---- going back --------------------------------------------------------------

bool PkgOperation::writeRestoredState() {
    if (!m_restored || !isPackageOpen() || refuseWriting(u"restorePackage")) return false;
    const WString backupPath = packagePath() + PKG_BACKUP_SUFFIX;
    FileStream backup(backupPath);
    if (!backup.open(OpenRead | ShareRead | OpenExisting)) return false;
    // The restore checked the backup's length against its header; the data
    // area it describes must still be there.
    const uint64_t tail = uint64_t(m_header.archiveSize) - m_header.dataEnd;
    if (backup.getLength() != PKG_HEADER_SIZE + tail || m_fsPkg->getLength() < m_header.dataEnd) {
        KEST_TRACE(TRACE_WARNING, u"restorePackage, backup or data area incomplete:" + packagePath());
        return false;
    }

    // 1: list file and tables back at dataEnd. The header on disk still
    // carries the update bit (or is torn), so until it is rewritten the
    // package keeps opening from the backup, whatever lies there.
    auto* package = dynamic_cast<FileStream*>(m_fsPkg);
    bool ok = package && seekPackage(m_header.dataEnd) && package->copyFrom(backup, PKG_HEADER_SIZE, uint32_t(tail));
    backup.close();
    m_fsPkg->flush();
    ok = ok && syncPackage();

    // 2: the header without the bit: the package is its old self again.
    PkgHeader header = m_header;
    header.reserved &= ~PKG_RESERVED_LOW_MASK;
    ok = ok && m_fsPkg->seekToBegin() && m_fsPkg->write(&header, sizeof header);
    m_fsPkg->flush();
    ok = syncPackage() && ok;
    if (!ok) {
        KEST_TRACE(TRACE_WARNING, u"restorePackage, write failed:" + packagePath());
        appendError(u"restorePackage, write failed");
        return false;
    }
    m_header = header;
    m_restored = false;
    // 3: what the interrupted update appended is no part of the package.
    if (m_fsPkg->getLength() > m_header.archiveSize) m_fsPkg->setLength(m_header.archiveSize);
    return true;
}

bool PkgOperation::backupMatchesPackage() {
    FileStream backup(packagePath() + PKG_BACKUP_SUFFIX);
    const uint64_t tail = uint64_t(m_header.archiveSize) - m_header.dataEnd;
    if (!isPackageOpen() || m_restored || !backup.open(OpenRead | ShareRead | OpenExisting) ||
        backup.getLength() != PKG_HEADER_SIZE + tail)
        return false;
    PkgHeader saved{};
    if (!backup.read(&saved, sizeof saved)) return false;
    saved.reserved = m_header.reserved;
    if (std::memcmp(&saved, &m_header, sizeof saved) != 0 || !seekPackage(m_header.dataEnd)) return false;
    constexpr uint32_t PIECE = 0x10000;
    std::unique_ptr<uint8_t[]> mine(new (std::nothrow) uint8_t[PIECE]), theirs(new (std::nothrow) uint8_t[PIECE]);
    if (!mine || !theirs) return false;
    for (uint64_t left = tail; left > 0;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(PIECE, left));
        if (!backup.read(theirs.get(), n) || !m_fsPkg->read(mine.get(), n) || std::memcmp(mine.get(), theirs.get(), n))
            return false;
        left -= n;
    }
    return true;
}

namespace {

struct RestoreOpDeleter {
    void operator()(PkgOperation* p) const {
        if (p) p->release();
    }
};

} // namespace

int restorePackage(const WString& path) {
    if (path.empty()) return RESTORE_BAD_PATH;
    std::unique_ptr<PkgOperation, RestoreOpDeleter> pkg(new (std::nothrow) PkgOperation());
    if (!pkg || !pkg->openPackage(path)) return RESTORE_OPEN_FAILED;
    const WString directory = pkg->packageDirectory();
    if (!pkg->openedFromBackup()) {
        // A restore interrupted after its header leaves a backup that holds
        // exactly what the package holds: removing it finishes the restore.
        // Any other backup (a failed update's) is not ours to touch.
        if (!env()->exists(path + PKG_BACKUP_SUFFIX) || !pkg->backupMatchesPackage()) return RESTORE_NOT_NEEDED;
    } else if (!pkg->writeRestoredState()) {
        return RESTORE_WRITE_FAILED;
    }
    pkg->closePackage();
    if (!env()->deleteFile(path + PKG_BACKUP_SUFFIX)) {
        KEST_TRACE(TRACE_WARNING, u"restorePackage, delete backup failed:" + path + PKG_BACKUP_SUFFIX);
        return RESTORE_DELETE_FAILED;
    }
    env()->syncDirectory(directory);
    return RESTORE_OK;
}

} // namespace kest
