// Putting data into a package: creating a package file, adding buffers,
// disk files and directory trees, the chunk writer every write path goes
// through, the scratch buffer, and the flush that makes the file consistent
// again (list file, block table, hash table, header last).
//
// Every change of a package file that was consistent on disk is protected
// by the update protocol (backup of the tables beside the package, update
// bit in the header): until the flush has written the new header, opening
// the package gives its last flushed state.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "PkgOperation.h"
#include "kest/base/Api.h"
#include "kest/base/Env.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/pkg/PkgStream.h"
#include "kest/stream/FileStream.h"
#include "kest/stream/StreamHelper.h"

namespace kest {

namespace {

bool isValidString(const WString& s) {
    return !s.empty();
}

constexpr uint32_t SCRATCH_FIRST_SIZE = 0x500000; // 5 MiB
constexpr uint32_t SMALL_CHUNK = PkgOperation::SMALL_CHUNK_SIZE;
constexpr uint32_t NEW_ENTRY_FLAGS = 0x01000000 | BLOCK_WRITTEN | BLOCK_EXISTS;

tagPkgHashKey keyOf(const WString& name) {
    return hashNameKey(name);
}

uint32_t dataKey() {
    static const uint32_t key = hashName(PKG_DATA_KEY_NAME, 3);
    return key;
}

} // namespace

// ---- small helpers ------------------------------------------------------------

bool PkgOperation::seekPackage(uint32_t position) {
    // Gathered chunks go down before the stream is used anywhere else.
    return m_fsPkg && drainBatch() && seekAbsolute(*m_fsPkg, position);
}

bool PkgOperation::chunkHolds(const PkgBlockEntry& block, uint32_t length) {
    // Only a single chunk inside the data area is reused: the payload of its
    // first chunk must hold the new data.
    BlockInfo info{};
    return block.cSize >= length && block.fOffset >= PKG_HEADER_SIZE &&
           uint64_t(block.fOffset) + PKG_CHUNK_HEADER_SIZE + length <= m_header.dataEnd && seekPackage(block.fOffset) &&
           m_fsPkg->read(&info, sizeof info) && m_fsPkg->getPosition() == block.fOffset + sizeof info &&
           info.size >= PKG_CHUNK_HEADER_SIZE && info.size - PKG_CHUNK_HEADER_SIZE >= length;
}

bool PkgOperation::holdsSameEntry(const PkgBlockEntry& block, const PkgBlockEntry& source,
                                  const PieceFill& sourceBytes) {
    // Whether the entry was replaced or kept says nothing about its data.
    constexpr uint32_t history = BLOCK_REPLACED | BLOCK_KEPT;
    if (!block.exists() || (block.flags & ~history) != (source.flags & ~history) || block.fSize != source.fSize ||
        block.cSize != source.cSize || block.key != source.key)
        return false;
    BlockInfo info{};
    if (block.fOffset < PKG_HEADER_SIZE ||
        uint64_t(block.fOffset) + PKG_CHUNK_HEADER_SIZE + block.cSize > m_header.dataEnd ||
        !seekPackage(block.fOffset) || !m_fsPkg->read(&info, sizeof info) ||
        m_fsPkg->getPosition() != block.fOffset + sizeof info || info.size != block.cSize + PKG_CHUNK_HEADER_SIZE ||
        info.nextPos != 0)
        return false;
    // The source's bytes come into the piece buffer of the chunk writer,
    // which is free until the chunk is written.
    constexpr uint32_t COMPARE_SIZE = 0x10000;
    if (m_write.piece.empty()) m_write.piece.resize(PIECE_SIZE);
    uint8_t* theirs = m_write.piece.data();
    uint8_t mine[COMPARE_SIZE];
    for (uint32_t done = 0; done < block.cSize;) {
        const uint32_t n = std::min<uint32_t>(COMPARE_SIZE, block.cSize - done);
        const uint32_t at = m_fsPkg->getPosition();
        if (!m_fsPkg->read(mine, n) || m_fsPkg->getPosition() != at + n || !sourceBytes(theirs, n) ||
            std::memcmp(mine, theirs, n) != 0)
            return false;
        done += n;
    }
    return true;
}

bool PkgOperation::syncPackage() {
    auto* fs = dynamic_cast<FileStream*>(m_fsPkg);
    return !fs || fs->flushToDisk();
}

bool PkgOperation::checkEntryName(const WString& name, const char16_t* operation) {
    const char16_t* reason = nullptr;
    if (name.empty()) {
        reason = u", empty name";
    } else if (name.size() > PKG_MAX_NAME_CHARS) {
        reason = u", name longer than 511 characters:";
    } else if (name.find_first_of(WStringView(u"\r\n\0", 3)) != WString::npos) {
        reason = u", name contains a line break or NUL:";
    } else if (keyOf(name) == keyOf(PKG_LISTFILE_NAME)) {
        reason = u", name reserved for the list file:";
    } else {
        // The list file stores names in the ANSI code page; a name that does
        // not come back unchanged would be found under another name.
        bool ascii = std::all_of(name.begin(), name.end(), [](WChar c) { return c < 0x80; });
        if (!ascii && ansiToWString(wstringToAnsi(name)) != name)
            reason = u", name not representable in the ANSI code page:";
    }
    if (!reason) return true;
    const WString text = WString(operation) + reason;
    KEST_TRACE(TRACE_WARNING, text + name);
    appendError(text);
    return false;
}

// ---- hash entries of new names ---------------------------------------------------

void PendingKeys::clear() {
    m_slots.clear();
    m_count = 0;
}

void PendingKeys::reserve(size_t n) {
    size_t slots = 16;
    while (slots < n * 2) slots *= 2;
    if (slots > m_slots.size()) grow(slots);
}

size_t PendingKeys::slotOf(const tagPkgHashKey& key) const {
    const size_t mask = m_slots.size() - 1;
    size_t i = PkgHashKeyHasher{}(key)&mask;
    while (m_slots[i].index != EMPTY && !(m_slots[i].key == key)) i = (i + 1) & mask;
    return i;
}

void PendingKeys::grow(size_t slots) {
    std::vector<Slot> old = std::move(m_slots);
    m_slots.assign(slots, Slot{tagPkgHashKey{}, EMPTY});
    for (const Slot& s : old)
        if (s.index != EMPTY) m_slots[slotOf(s.key)] = s;
}

void PendingKeys::set(const tagPkgHashKey& key, uint32_t index) {
    if ((m_count + 1) * 2 > m_slots.size()) grow(std::max<size_t>(16, m_slots.size() * 2));
    Slot& s = m_slots[slotOf(key)];
    if (s.index == EMPTY) ++m_count;
    s = Slot{key, index};
}

int64_t PendingKeys::find(const tagPkgHashKey& key) const {
    if (m_count == 0) return -1;
    const Slot& s = m_slots[slotOf(key)];
    return s.index == EMPTY ? -1 : int64_t(s.index);
}

void PkgOperation::queueHashKey(const tagPkgHashKey& key, uint32_t blkIndex) {
    // A table without pending entries takes a key that sorts last directly;
    // everything else waits for settleHashTable, which sorts once.
    if (m_write.pendingHash.empty() && (m_aHash.empty() || m_aHash.back().key < key)) {
        m_aHash.push_back(PkgHashEntry{key, blkIndex});
        return;
    }
    m_write.pendingHash.set(key, blkIndex);
}

void PkgOperation::settleHashTable() {
    if (m_write.pendingHash.empty()) return;
    std::vector<PkgHashEntry> added;
    added.reserve(m_write.pendingHash.size());
    m_write.pendingHash.forEach([&](const tagPkgHashKey& key, uint32_t index) {
        added.push_back(PkgHashEntry{key, index});
    });
    m_write.pendingHash.clear();
    auto less = [](const PkgHashEntry& a, const PkgHashEntry& b) {
        if (a.key.name0 != b.key.name0) return a.key.name0 < b.key.name0;
        if (a.key.name1 != b.key.name1) return a.key.name1 < b.key.name1;
        return a.key.name2 < b.key.name2;
    };
    std::sort(added.begin(), added.end(), less);
    const size_t old = m_aHash.size();
    m_aHash.insert(m_aHash.end(), added.begin(), added.end());
    std::inplace_merge(m_aHash.begin(), m_aHash.begin() + ptrdiff_t(old), m_aHash.end(), less);
}

int64_t PkgOperation::lookupBlockIndex(const tagPkgHashKey& key) {
    const int32_t i = findHashIndex(key);
    if (i >= 0) return m_aHash[size_t(i)].blkIndex;
    return m_write.pendingHash.find(key);
}

// ---- scratch buffer ---------------------------------------------------------------

uint8_t* PkgOperation::getScratchBuffer(uint32_t n) {
    // 5 MiB at first; a larger request replaces it by one and a half times
    // the request. The buffer never shrinks while the package is open.
    uint64_t size = 0;
    if (!m_scratch) size = SCRATCH_FIRST_SIZE;
    if (n > std::max<uint64_t>(m_scratchSize, size)) size = std::min<uint64_t>(uint64_t(n) + n / 2, UINT32_MAX);
    if (size != 0) {
        m_scratch.reset();
        m_scratchSize = 0;
        m_scratch.reset(new (std::nothrow) uint8_t[size]);
        if (!m_scratch) return nullptr;
        m_scratchSize = uint32_t(size);
    }
    return m_scratch.get();
}

// ---- update protocol for every change -----------------------------------------------

bool PkgOperation::beginUpdate() {
    // Memory and stream packages have no place for a backup; a package that
    // was restored already carries the bit and has its backup.
    if (refuseWriting(u"beginUpdate")) return false;
    if (m_write.updating || m_write.fresh || m_restored || m_isMemory || !m_ownStream) return true;
    if (!drainBatch()) return false;
    if (!writeBackup()) {
        KEST_TRACE(TRACE_WARNING, u"beginUpdate, backup failed:" + packagePath());
        appendError(u"beginUpdate, backup failed");
        return false;
    }
    if (!writeUpdatingHeader(true)) {
        appendError(u"setUpdatingFlag error: write ");
        // Nothing changed yet: the header on disk is the old one (a torn
        // one opens from the backup, so the backup goes only when the old
        // header could be put back).
        if (writeUpdatingHeader(false)) removeBackup();
        return false;
    }
    m_write.updating = true;
    // The file now needs a flush to be consistent again.
    m_dirty = true;
    return true;
}

// ---- the chunk writer ----------------------------------------------------------------

bool PkgOperation::addBuffer(const WString& name, const uint8_t* data, uint32_t size, bool isListFile,
                             bool allowInPlace, const PkgBlockEntry* source) {
    if (refuseWriting(u"addBuffer")) return false;
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!isPackageOpen()) return false;
    if (m_isMemory) {
        // The caller's block stays as it was while the package is open.
        KEST_TRACE(TRACE_WARNING, u"addBuffer, a package in memory is read-only, stream:" + name);
        appendError(u"addBuffer, a package in memory is read-only");
        return false;
    }

    // 1-2: the packed form.
    uint32_t length = source ? source->cSize : size;
    const uint8_t* packed = data;
    uint32_t method = 0;
    uint32_t mask = 0;
    std::unique_ptr<uint8_t[]> work; // compression output or the enciphered copy
    if (length > 0 && !data) return false;
    if (length > 0 && !source) {
        if (m_compressFlags != 0) {
            const uint64_t capacity = std::min<uint64_t>(compressCapacity(size), UINT32_MAX);
            uint32_t outLength = uint32_t(capacity);
            bool compressed;
            if (m_ahead) {
                work = std::move(m_ahead->bytes);
                outLength = m_ahead->length;
                compressed = work && m_ahead->ok;
            } else {
                work.reset(new (std::nothrow) uint8_t[capacity]);
                compressed = work && compressBuffer(work.get(), &outLength, data, size, m_compressFlags);
            }
            if (!compressed) {
                KEST_TRACE(TRACE_WARNING, u"compress failed, stream:" + name + u", size:" + toWString(size));
                work.reset();
            } else if (m_checkRatio && !(uint64_t(outLength) < uint64_t(double(size) * double(m_ratio)))) {
                work.reset();
            } else {
                packed = work.get();
                length = outLength;
                method = m_compressFlags & 0xF;
            }
        }
        if (m_encryptFlags != 0) {
            // The caller's bytes stay as they were: only our own buffers are
            // enciphered in place.
            if (!work && packed != m_scratch.get()) {
                work.reset(new (std::nothrow) uint8_t[length]);
                if (!work) return false;
                std::memcpy(work.get(), packed, length);
                packed = work.get();
            }
            if (!encryptBuffer(const_cast<uint8_t*>(packed), length, dataKey(), m_encryptFlags)) {
                KEST_TRACE(TRACE_WARNING, u"encrypt failed, stream:" + name + u", size:" + toWString(length));
                return false;
            }
            mask = m_encryptFlags & 0xF;
        }
    }

    return placeChunk(name, source ? source->fSize : size, length, method, mask, isListFile, allowInPlace, source,
                      packed, PayloadSource{});
}

PkgBlockEntry PkgOperation::newBlockEntry(const WString& name, uint32_t size, uint32_t length, uint32_t codec,
                                          const PkgBlockEntry* source, int64_t oldIndex, const PkgBlockEntry& old,
                                          bool fits) {
    PkgBlockEntry entry{};
    entry.fSize = size;
    entry.cSize = length;
    entry.key = source ? source->key : dataKey();
    if (fits) {
        uint32_t count = blockUpdateCount(old.flags) + 1;
        uint32_t generation = blockGeneration(old.flags);
        if (count > 255) {
            count = 0;
            if (++generation > 255) {
                KEST_TRACE(TRACE_WARNING, u"addBuffer, major overflow, stream:" + name);
                generation = 255;
            }
        }
        entry.flags = source ? source->flags
                             : (generation << BLOCK_GENERATION_SHIFT | count << BLOCK_UPDATE_COUNT_SHIFT |
                                BLOCK_WRITTEN | BLOCK_REPLACED | BLOCK_EXISTS | codec);
        entry.flags |= old.flags & BLOCK_KEPT;
    } else {
        entry.flags = source ? source->flags : (NEW_ENTRY_FLAGS | codec);
        if (oldIndex >= 0) entry.flags |= BLOCK_REPLACED | (old.flags & BLOCK_KEPT);
    }
    return entry;
}

bool PkgOperation::roomForAppend(const WString& name, uint64_t chunkBytes, uint32_t entries) {
    // A package stays below 4 GiB: the chunks and the tables written after
    // them must fit.
    const uint64_t tables = uint64_t(m_aBlock.size() + entries) * (PKG_BLOCK_ENTRY_SIZE + PKG_HASH_ENTRY_SIZE);
    if (uint64_t(m_header.dataEnd) + chunkBytes + tables <= UINT32_MAX) return true;
    KEST_TRACE(TRACE_WARNING, u"addBuffer, the package would pass its size limit of 4 GiB - 1 byte, stream:" + name);
    appendError(u"addBuffer, the package would pass its size limit of 4 GiB - 1 byte");
    return false;
}

void PkgOperation::recordEntry(const WString& name, const PkgBlockEntry& entry, int64_t oldIndex, bool isListFile,
                               bool gather) {
    m_dirty = true;
    if (isListFile) {
        if (m_aBlock.empty())
            m_aBlock.push_back(entry);
        else
            m_aBlock[0] = entry;
    } else if (oldIndex >= 0) {
        m_aBlock[size_t(oldIndex)] = entry;
    } else {
        m_aBlock.push_back(entry);
        const tagPkgHashKey key = keyOf(name);
        queueHashKey(key, uint32_t(m_aBlock.size() - 1));
        if (gather) m_write.batch.keys.push_back(key);
    }
}

bool PkgOperation::placeChunk(const WString& name, uint32_t size, uint32_t length, uint32_t method, uint32_t mask,
                              bool isListFile, bool allowInPlace, const PkgBlockEntry* source, const uint8_t* packed,
                              const PayloadSource& from) {
    // 3: the entry being replaced. Its packed form counts as an update of
    // its place when the new data fits its chunk; the bytes go there only
    // when no committed state references that chunk (copy-on-write).
    int64_t oldIndex = -1;
    PkgBlockEntry old{};
    bool fits = false;
    if (allowInPlace && !isListFile) {
        oldIndex = lookupBlockIndex(keyOf(name));
        KEST_ASSERT(oldIndex < int64_t(m_aBlock.size()));
        if (oldIndex >= int64_t(m_aBlock.size())) oldIndex = -1;
        if (oldIndex >= 0) {
            old = m_aBlock[size_t(oldIndex)];
            auto fromPacked = [packed, done = uint32_t(0)](uint8_t* piece, uint32_t n) mutable {
                std::memcpy(piece, packed + done, n);
                done += n;
                return true;
            };
            if (source && packed && holdsSameEntry(old, *source, fromPacked)) return true;
            fits = chunkHolds(old, length);
        }
    }
    const bool inPlace = fits && old.fOffset >= m_write.committedEnd;

    PkgBlockEntry entry = newBlockEntry(name, size, length, blockCodecFlags(method, mask), source, oldIndex, old, fits);
    entry.fOffset = inPlace ? old.fOffset : m_header.dataEnd;
    if (!inPlace && !roomForAppend(name, uint64_t(length) + PKG_CHUNK_HEADER_SIZE, 1)) return false;

    // The file is about to change: protect its last flushed state.
    if (!beginUpdate()) return false;

    m_filePos = inPlace ? old.fOffset : m_header.dataEnd;
    const BlockInfo info{length + PKG_CHUNK_HEADER_SIZE, 0, 0};
    const char16_t* failed = nullptr;
    const bool gather = m_write.batch.on && packed && !inPlace && oldIndex < 0 && !isListFile && length <= SMALL_CHUNK;
    if (gather) {
        // A failed write of the batch has reported itself and taken the
        // gathered entries back.
        if (!gatherChunk(name, info, packed, length)) return false;
    } else if (!seekPackage(m_filePos)) {
        failed =
            inPlace ? u"addBuffer1, write blockinfo failed, stream:" : u"addBuffer21, write blockinfo failed, stream:";
    } else if (!packed) {
        failed = writePieces(info, from, inPlace);
    } else if (length <= SMALL_CHUNK) {
        // A small chunk goes down in one write.
        if (m_write.smallChunk.empty()) m_write.smallChunk.resize(PKG_CHUNK_HEADER_SIZE + SMALL_CHUNK);
        uint8_t* chunk = m_write.smallChunk.data();
        std::memcpy(chunk, &info, sizeof info);
        if (length) std::memcpy(chunk + sizeof info, packed, length);
        if (!m_fsPkg->write(chunk, sizeof info + length))
            failed = inPlace ? u"addBuffer1, write data failed, stream:" : u"addBuffer2, write data failed, stream:";
    } else if (!m_fsPkg->write(&info, sizeof info)) {
        failed =
            inPlace ? u"addBuffer1, write blockinfo failed, stream:" : u"addBuffer21, write blockinfo failed, stream:";
    } else if (!m_fsPkg->write(packed, length)) {
        failed = inPlace ? u"addBuffer1, write data failed, stream:" : u"addBuffer2, write data failed, stream:";
    }
    if (failed) {
        const uint32_t code = env()->lastError();
        WString text = failed + name;
        if (WStringView(failed).find(u"data") != WStringView::npos) text += u", size:" + toWString(length);
        KEST_TRACE(TRACE_WARNING, text + u", error number:" + toWString(code));
        appendError(failed);
        m_filePos = m_header.dataEnd;
        if (inPlace) {
            // Only a chunk written since the last flush is rewritten in place,
            // so the committed state is intact; but the changes since then
            // can no longer be trusted and must not be flushed.
            m_write.damaged = true;
            KEST_TRACE(TRACE_WARNING, u"addBuffer, unflushed entry damaged by a failed write:" + name);
            appendError(u"addBuffer, unflushed entry damaged by a failed write:" + name);
        }
        return false;
    }

    // 6: the tables in memory.
    recordEntry(name, entry, oldIndex, isListFile, gather);

    // 7: positions (a gathered chunk is written later at the same place).
    if (inPlace) {
        m_filePos = m_header.dataEnd;
        seekPackage(m_filePos);
    } else {
        m_filePos += length + PKG_CHUNK_HEADER_SIZE;
        if (!isListFile) m_header.dataEnd = m_filePos;
    }
    return true;
}

const char16_t* PkgOperation::writePieces(const BlockInfo& info, const PayloadSource& from, bool inPlace) {
    if (!m_fsPkg->write(&info, sizeof info))
        return inPlace ? u"addBuffer1, write blockinfo failed, stream:"
                       : u"addBuffer21, write blockinfo failed, stream:";
    const char16_t* writeFailed =
        inPlace ? u"addBuffer1, write data failed, stream:" : u"addBuffer2, write data failed, stream:";
    if (from.file) {
        auto* package = dynamic_cast<FileStream*>(m_fsPkg);
        if (!package) return writeFailed;
        for (const auto& [offset, size] : from.ranges)
            if (!package->copyFrom(*from.file, offset, size)) return writeFailed;
        return nullptr;
    }
    if (m_write.piece.empty()) m_write.piece.resize(PIECE_SIZE);
    for (uint32_t left = info.size - PKG_CHUNK_HEADER_SIZE; left > 0;) {
        const uint32_t n = std::min<uint32_t>(PIECE_SIZE, left);
        if (!from.fill(m_write.piece.data(), n)) return u"addBuffer2, read source failed, stream:";
        if (!m_fsPkg->write(m_write.piece.data(), n)) return writeFailed;
        left -= n;
    }
    return nullptr;
}

// ---- adding -----------------------------------------------------------------------

bool PkgOperation::innerAddStream(const WString& name, const uint8_t* data, uint32_t size, bool replace, bool flush) {
    return innerAddStream(name, data, size, replace, flush, nullptr);
}

bool PkgOperation::innerAddStream(const WString& name, const uint8_t* data, uint32_t size, bool replace, bool flush,
                                  const PkgBlockEntry* source) {
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!isPackageOpen()) return false;
    if (!checkEntryName(name, u"innerAddStream")) return false;
    const bool present = lookupBlockIndex(keyOf(name)) >= 0;
    if (present && !replace) return false;
    m_filePos = m_header.dataEnd;
    if (!addBuffer(name, data, size, false, present, source)) return false;
    if (!present) appendFileName(name);
    return flush ? flushPackage() : true;
}

bool PkgOperation::innerAddStream(const WString& name, const WString& filePath, bool replace, bool flush) {
    KEST_ASSERT(isValidString(name) && isValidString(filePath));
    if (name.empty() || filePath.empty()) return false;
    // A file that cannot be opened is an error, not an empty entry; its size
    // is taken from the open file.
    // The file is read once and closed: no share-mode checks.
    FileStream file(filePath);
    if (!file.open(OpenRead | ShareRead | OpenExisting | ShareAny)) {
        appendError(u"innerAddStream, open failed:" + filePath);
        return false;
    }
    const uint32_t n = file.getLength();
    if (n == 0) {
        file.close();
        KEST_TRACE(TRACE_WARNING, u"innerAddStream(" + filePath + u"), file size equal to 0!");
        return innerAddStream(name, nullptr, 0, replace, flush);
    }
    if (n > (m_compressFlags ? STREAM_COMPRESSED_ADD_SIZE : STREAM_ADD_SIZE)) {
        if (!checkEntryName(name, u"innerAddStream")) return false;
        const bool present = lookupBlockIndex(keyOf(name)) >= 0;
        if (present && !replace) return false;
        if (m_compressFlags)
            KEST_TRACE(TRACE_WARNING, u"innerAddStream, file too large to compress in memory, stored:" + filePath);
        m_filePos = m_header.dataEnd;
        const bool added = addFileInPieces(name, file, n, present);
        file.close();
        if (!added) return false;
        if (!present) appendFileName(name);
        return flush ? flushPackage() : true;
    }
    uint8_t* buffer = getScratchBuffer(n);
    if (!buffer || !file.read(buffer, n) || file.getPosition() != n) {
        file.close();
        appendError(u"innerAddStream, read failed:" + filePath);
        return false;
    }
    file.close();
    return innerAddStream(name, buffer, n, replace, flush);
}

bool PkgOperation::addFileInPieces(const WString& name, Stream& file, uint32_t size, bool present) {
    if (m_isMemory) return addBuffer(name, nullptr, size, false, present, nullptr);
    const uint32_t mask = m_encryptFlags & 0xF;
    constexpr uint32_t known = CIPHER_SUBSTITUTE | CIPHER_KEYSTREAM;
    if (mask && !(mask & known)) {
        KEST_TRACE(TRACE_WARNING, u"encrypt failed, stream:" + name + u", size:" + toWString(size));
        return false;
    }
    KeystreamPieces keystream(dataKey(), size);
    auto fill = [&](uint8_t* piece, uint32_t n) {
        const uint32_t at = file.getPosition();
        if (!file.read(piece, n) || file.getPosition() != at + n) return false;
        if (mask & CIPHER_SUBSTITUTE) substituteEncrypt(piece, n, 0);
        if (mask & CIPHER_KEYSTREAM) keystream.apply(piece, n);
        return true;
    };
    if (!file.seekToBegin()) return false;
    PayloadSource from;
    from.fill = fill;
    return placeChunk(name, size, size, 0, mask, false, present, nullptr, nullptr, from);
}

bool PkgOperation::addStoredInPieces(const WString& name, Stream& reader, const PkgBlockEntry& source,
                                     FileStream* sourceFile, bool& readFailed) {
    readFailed = false;
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!isPackageOpen() || !checkEntryName(name, u"innerAddStream")) return false;
    PayloadSource from;
    from.fill = [&](uint8_t* piece, uint32_t n) {
        const uint32_t at = reader.getPosition();
        readFailed = !reader.read(piece, n) || reader.getPosition() != at + n;
        return !readFailed;
    };
    // An entry that already holds these bytes is not written again.
    const int64_t index = lookupBlockIndex(keyOf(name));
    if (index >= 0 && size_t(index) < m_aBlock.size() && holdsSameEntry(m_aBlock[size_t(index)], source, from.fill))
        return true;
    if (readFailed || !reader.seekToBegin()) {
        readFailed = true;
        return false;
    }
    // The chain is followed and checked before anything is written; its
    // payloads are then copied where they lie.
    auto* chain = dynamic_cast<PkgReader*>(&reader);
    if (sourceFile && chain && dynamic_cast<FileStream*>(m_fsPkg)) {
        from.file = sourceFile;
        if (!chain->forEachPayload([&](uint32_t offset, uint32_t size) {
                from.ranges.emplace_back(offset, size);
                return true;
            })) {
            readFailed = true;
            return false;
        }
    }
    m_filePos = m_header.dataEnd;
    if (!placeChunk(name, source.fSize, source.cSize, source.compressMethod(), source.encryptMask(), false, index >= 0,
                    &source, nullptr, from))
        return false;
    if (index < 0) appendFileName(name);
    return true;
}

bool PkgOperation::addFile(const WString& name, const WString& filePath, bool replace, bool flush) {
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!isPackageOpen() || refuseWriting(u"addFile")) return false;
    return innerAddStream(name, filePath, replace, flush);
}

bool PkgOperation::addBuffer(const WString& name, const uint8_t* data, uint32_t size, bool replace, bool flush) {
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!isPackageOpen() || refuseWriting(u"addBuffer")) return false;
    if (size > 0 && !data) return false;
    return innerAddStream(name, data, size, replace, flush);
}

bool PkgOperation::addDirectory(const WString& dir, const WString& prefix, int32_t) {
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (dir.empty() || !isPackageOpen() || refuseWriting(u"addDirectory")) return false;
    if (!isDirectory(dir)) {
        KEST_TRACE(TRACE_WARNING, u"addDirectory, not a directory:" + dir);
        appendError(u"addDirectory, not a directory:" + dir);
        return false;
    }
    m_filePos = m_header.dataEnd;
    seekPackage(m_filePos);
    if (!addTree(dir, prefix, PkgTreeOptions{})) return false;
    return flushPackage();
}

bool PkgOperation::createPackage(const WChar* srcDir, const WString& pkgPath, uint32_t encryptFlags,
                                 uint32_t compressFlags) {
    reset();
    m_encryptFlags = encryptFlags;
    m_compressFlags = compressFlags;
    auto* fs = new (std::nothrow) FileStream(pkgPath);
    m_fsPkg = fs;
    m_ownStream = fs != nullptr;
    // Read access too: the new package's entries can be read back at once.
    if (!fs || pkgPath.empty() || !fs->open(OpenRead | OpenWrite | CreateAlways)) {
        appendError(u"createPackage, create failed:" + pkgPath);
        reset();
        return false;
    }
    m_workPath = addSlash(getWorkDir()) + PathString(pkgPath, true).fileTitle();
    m_header = PkgHeader{};
    m_header.magic = PKG_MAGIC;
    m_header.version = PKG_VERSION;
    m_header.headerSize = PKG_HEADER_SIZE;
    m_header.dataEnd = PKG_HEADER_SIZE;
    if (!m_fsPkg->write(&m_header, sizeof m_header)) {
        appendError(u"createPackage, write header failed:" + pkgPath);
        reset();
        return false;
    }
    m_filePos = PKG_HEADER_SIZE;
    m_write.fresh = true;
    m_write.committedEnd = PKG_HEADER_SIZE;
    appendFileName(PKG_LISTFILE_NAME);
    m_aBlock.push_back(PkgBlockEntry{0, PKG_HEADER_SIZE, 0, 0, 0});
    insertHashKey(keyOf(PKG_LISTFILE_NAME), 0);
    bool ok = true;
    if (srcDir && *srcDir) {
        if (!isDirectory(srcDir)) {
            KEST_TRACE(TRACE_WARNING, u"createPackage, not a directory:" + WString(srcDir));
            appendError(u"createPackage, not a directory:" + WString(srcDir));
            ok = false;
        } else {
            ok = addTree(srcDir, WString(), PkgTreeOptions{});
        }
    }
    m_dirty = true;
    // The package is written in any case; a file that could not be added
    // makes the result false.
    return flushPackage() && ok;
}

bool PkgOperation::createPackage(const WString& pkgPath) {
    return createPackage(nullptr, pkgPath, m_encryptFlags, m_compressFlags);
}

// ---- flushing ---------------------------------------------------------------------

bool PkgOperation::addFileListToPkg() {
    std::string text;
    size_t bytes = 0;
    for (const WString& n : m_aFileList) bytes += n.size() * 2 + 2;
    text.reserve(bytes);
    for (const WString& n : m_aFileList) {
        const bool ascii = std::all_of(n.begin(), n.end(), [](WChar c) { return c < 0x80; });
        if (ascii)
            text.append(n.begin(), n.end());
        else
            text += wstringToAnsi(n);
        text += "\r\n";
    }
    if (text.size() > UINT32_MAX) return false;
    m_filePos = m_header.dataEnd;
    return addBuffer(PKG_LISTFILE_NAME, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()), true,
                     false, nullptr);
}

namespace {

template <class T>
bool writeTable(Stream* stream, const std::vector<T>& table, const char16_t* keyName) {
    const uint64_t bytes = uint64_t(table.size()) * sizeof(T);
    if (bytes == 0 || bytes > UINT32_MAX) return false;
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[bytes]);
    if (!copy) return false;
    std::memcpy(copy.get(), table.data(), bytes);
    if (!encryptBuffer(copy.get(), uint32_t(bytes), hashName(keyName, 3), PKG_TABLE_CIPHER_MASK)) return false;
    return stream->write(copy.get(), uint32_t(bytes));
}

} // namespace

bool PkgOperation::writeBlockTable() {
    const uint64_t bytes = uint64_t(m_aBlock.size()) * PKG_BLOCK_ENTRY_SIZE;
    if (uint64_t(m_filePos) + bytes > UINT32_MAX) return false;
    m_header.blockTableOffset = m_filePos;
    m_header.blockTableSize = uint32_t(bytes);
    if (!seekPackage(m_filePos) || !writeTable(m_fsPkg, m_aBlock, PKG_BLOCK_TABLE_KEY_NAME)) return false;
    m_filePos += uint32_t(bytes);
    return true;
}

bool PkgOperation::writeHashTable() {
    settleHashTable();
    const uint64_t bytes = uint64_t(m_aHash.size()) * PKG_HASH_ENTRY_SIZE;
    if (uint64_t(m_filePos) + bytes > UINT32_MAX) return false;
    m_header.hashTableOffset = m_filePos;
    m_header.hashTableSize = uint32_t(bytes);
    if (!seekPackage(m_filePos) || !writeTable(m_fsPkg, m_aHash, PKG_HASH_TABLE_KEY_NAME)) return false;
    m_filePos += uint32_t(bytes);
    return true;
}

bool PkgOperation::rewriteHeader() {
    m_header.magic = PKG_MAGIC;
    m_header.version = PKG_VERSION;
    m_header.archiveSize = m_filePos;
    m_header.headerSize = PKG_HEADER_SIZE;
    m_header.reserved = 0;
    return m_fsPkg->seekToBegin() && m_fsPkg->write(&m_header, sizeof m_header);
}

bool PkgOperation::flushPackage() {
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!isPackageOpen() || refuseWriting(u"flushPackage")) return false;
    if (!m_dirty) {
        KEST_TRACE(TRACE_WARNING, u"flushPackage, not need flush");
        return true;
    }
    if (m_write.damaged) {
        KEST_TRACE(TRACE_WARNING,
                   u"flushPackage, unflushed changes damaged, kept the last flushed state:" + packagePath());
        appendError(u"flushPackage, unflushed changes damaged, kept the last flushed state");
        return false;
    }
    // Rename and remove change only the tables: the flush itself is then
    // the first write and must be protected.
    if (!beginUpdate()) return false;

    // The header is written only after everything it points to: a failed
    // step leaves the header on disk (and with it the last flushed state,
    // restored from the backup) in place, and the flush reports false.
    const char16_t* failed = nullptr;
    if (!addFileListToPkg())
        failed = u"flushPackage error : addFileListToPkg()";
    else if (!writeBlockTable())
        failed = u"flushPackage error : writeBlockTable()";
    else if (!writeHashTable())
        failed = u"flushPackage error : writeHashTable()";
    if (!failed) {
        syncPackage();
        if (!rewriteHeader()) failed = u"flushPackage error : rewriteHeader()";
        m_fsPkg->flush();
        syncPackage();
    }
    if (failed) {
        appendError(failed);
        m_filePos = m_header.dataEnd;
        return false;
    }
    KEST_TRACE(TRACE_WARNING, u"flushPackage, filepos: " + toWString(m_filePos));
    m_dirty = false;
    m_write.committedEnd = m_header.dataEnd;
    const bool hadBackup = m_write.updating || m_restored;
    m_write.updating = false;
    m_write.fresh = false;
    // The header on disk now has reserved 0: the restore is over.
    m_restored = false;
    if (hadBackup && !m_write.inMerge) removeBackup();
    return true;
}

} // namespace kest
