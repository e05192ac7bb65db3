// The update protocol: the backup of a package's header and table area
// beside it (package path + ".bak") and the update bit in the header.
//
// Order of the writes, each forced to the device before the next: backup,
// header with the bit, the changes, list file and tables, header without the
// bit. Opening a package whose header carries the bit restores the tables
// from the backup.
#include <algorithm>
#include <memory>
#include <new>

#include "PkgOperation.h"
#include "kest/base/Env.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"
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
    bool ok = backup.write(header, sizeof header);
    // The table area is copied in pieces: its size does not matter.
    constexpr uint32_t PIECE = 1u << 20;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(std::min<uint64_t>(PIECE, tail)) + 1]);
    ok = ok && buffer && seekPackage(h.dataEnd);
    uint64_t left = tail;
    while (ok && left > 0) {
        const uint32_t n = uint32_t(std::min<uint64_t>(PIECE, left));
        const uint32_t before = m_fsPkg->getPosition();
        ok = m_fsPkg->read(buffer.get(), n) && m_fsPkg->getPosition() == before + n && backup.write(buffer.get(), n);
        left -= n;
    }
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

} // namespace kest
