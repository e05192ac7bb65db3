// Reading entries: the whole-entry stream PkgStream, the packed-byte reader
// PkgReader, and the package operations that hand them out.
//
// Packages are untrusted: every chunk header is checked against the entry
// and the package before it is followed. A chunk must lie inside the
// package, the payloads must add up to exactly cSize, and a chain that
// comes back to a chunk it has visited is damaged.
#include <algorithm>
#include <memory>
#include <new>

#include "PkgOperation.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/pkg/PkgStream.h"
#include "kest/stream/FileStream.h"
#include "kest/stream/StreamHelper.h"

namespace kest {

// ============================================================================
// PkgReader

PkgReader::PkgReader(Stream* stream, const PkgBlockEntry& block) : m_block(block), m_stream(stream) {}

// Nothing is opened here: the reader works over the package stream and block entry given to the
// constructor, so the mode is ignored and the call always succeeds.
bool PkgReader::open(uint32_t) {
    return true;
}
bool PkgReader::isOpen() {
    return true;
}
// The length is the packed size cSize, not fSize, because this reader hands out the entry's stored
// bytes as they lie in the package, still compressed or encrypted.
uint32_t PkgReader::getLength() {
    return m_block.cSize;
}
uint32_t PkgReader::getPosition() {
    return uint32_t(m_position);
}
bool PkgReader::isEof() {
    return m_position >= m_block.cSize;
}

// Appends the next chunk of the entry's chain to m_chain and checks it first. The first chunk sits
// at fOffset and each later one at the previous chunk's nextPos. `start` is the logical position
// of the chunk's payload within the entry. Once the chain has ended or been marked damaged, every
// further call returns false. A failed seek or read returns false without marking the chain
// damaged, so a later call tries the same chunk again.
bool PkgReader::loadNextChunk() {
    if (m_damaged || m_chainEnded) return false;
    const uint32_t offset = m_chain.empty() ? m_block.fOffset : m_chain.back().next;
    // Example: if the first chunk holds 100 payload bytes at start 0, the second chunk's payload
    // starts at 100.
    const uint64_t start = m_chain.empty() ? 0 : m_chain.back().start + m_chain.back().payload;
    const uint64_t length = m_stream->getLength();
    auto damaged = [&](const char16_t* why) {
        m_damaged = true;
        KEST_TRACE_BASE(TRACE_ERROR, u"PkgReader, damaged chunk chain (" + WString(why) + u"), offset=" +
                                         toWString(offset) + u",file=" + m_stream->getPath());
        return false;
    };
    // The offset must lie past the package header, and the whole chunk header must fit inside the
    // stream. The sum is taken in 64 bits so that a large offset cannot wrap around.
    if (offset < PKG_HEADER_SIZE || uint64_t(offset) + PKG_CHUNK_HEADER_SIZE > length)
        return damaged(u"chunk outside the package");
    // Every offset is recorded before it is read, so a chain that leads back to any earlier chunk
    // is refused at that point.
    if (!m_visited.insert(offset).second) return damaged(u"chain loops");
    BlockInfo info{};
    if (!seekAbsolute(*m_stream, offset)) {
        KEST_TRACE_BASE(TRACE_ERROR, u"移动PKG文件指针失败.");
        return false;
    }
    // The position check catches a short read that still reports success.
    if (!m_stream->read(&info, PKG_CHUNK_HEADER_SIZE) ||
        m_stream->getPosition() != offset + uint64_t(PKG_CHUNK_HEADER_SIZE)) {
        KEST_TRACE_BASE(TRACE_ERROR, u"读取PKG文件信息失败");
        return false;
    }
    // info.size counts the header as well, so a smaller value would make the subtraction below
    // wrap around.
    if (info.size < PKG_CHUNK_HEADER_SIZE || uint64_t(offset) + info.size > length) return damaged(u"chunk size");
    if (m_chain.empty() && info.prevPos != 0) return damaged(u"first chunk has a predecessor");
    const uint32_t payload = info.size - PKG_CHUNK_HEADER_SIZE;
    // Example with cSize 250 and payloads 100, 100, 60: the third chunk has start 200, and 200 +
    // 60 = 260 goes past 250, so the chain is damaged.
    if (start + payload > m_block.cSize) return damaged(u"chunks exceed the packed size");
    // The last chunk must end exactly at cSize. Payloads 100, 100, 40 end at 240, so they fall
    // short of 250.
    if (info.nextPos == 0 && start + payload != m_block.cSize) return damaged(u"chunks fall short of the packed size");
    m_chain.push_back(Chunk{offset, payload, info.nextPos, start});
    // Once the payloads reach cSize the entry is complete; a further link
    // is not followed.
    if (info.nextPos == 0 || start + payload == m_block.cSize) m_chainEnded = true;
    return true;
}

// Returns the chunk whose payload covers the logical position pos, or nullptr if the chain cannot
// reach it. m_current is a cursor kept between calls. The loop steps back over known chunks, then
// forward, and loads new chunks only when pos lies beyond all known ones.
const PkgReader::Chunk* PkgReader::chunkAt(uint64_t pos) {
    if (m_current >= m_chain.size()) m_current = m_chain.empty() ? 0 : m_chain.size() - 1;
    // Backwards through the chunks already known.
    while (m_current > 0 && m_chain[m_current].start > pos) --m_current;
    for (;;) {
        if (m_current < m_chain.size()) {
            const Chunk& c = m_chain[m_current];
            if (pos >= c.start && pos < c.start + c.payload) return &c;
            if (m_current + 1 < m_chain.size()) {
                ++m_current;
                continue;
            }
        }
        // pos lies past every known chunk, so one more is loaded and the loop tests that new
        // chunk.
        if (!loadNextChunk()) {
            // Only a chain that ended cleanly is traced here; a damaged chain was already traced
            // by loadNextChunk.
            if (m_chainEnded && !m_damaged) KEST_TRACE_BASE(TRACE_ERROR, u"已经到达文件末尾");
            return nullptr;
        }
        m_current = m_chain.size() - 1;
    }
}

// Follows the chain to its end. It fails on the first chunk that cannot be loaded. Callers hold
// the StreamLock.
bool PkgReader::loadWholeChain() {
    while (!m_chainEnded)
        if (!loadNextChunk()) return false;
    return true;
}

// Calls f with the absolute package offset and the length of each chunk's payload, in chain order,
// and stops as soon as f returns false. The chain is loaded under the lock, but f runs after the
// lock is released. Chunks with no payload are skipped.
bool PkgReader::forEachPayload(const std::function<bool(uint32_t, uint32_t)>& f) {
    if (!m_stream) return false;
    {
        StreamLock lock(m_stream);
        if (m_chain.empty() && m_block.cSize > 0 && !loadNextChunk()) return false;
        if (!loadWholeChain()) return false;
    }
    for (const Chunk& c : m_chain)
        if (c.payload > 0 && !f(c.offset + PKG_CHUNK_HEADER_SIZE, c.payload)) return false;
    return true;
}

// Copies size bytes starting at the logical m_position, crossing chunk boundaries. Each pass
// copies no more than the rest of the current chunk. Example: at position 90, with the first chunk
// holding payload 0..99, a read of 30 bytes takes 10 bytes there and 20 from the next chunk. On
// failure, the bytes already copied stay in the buffer and m_position has already moved past them.
bool PkgReader::read(void* buffer, uint32_t size) {
    if (!m_stream) return false;
    if (size == 0) return true;
    if (!buffer) return false;
    StreamLock lock(m_stream);
    auto* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        if (m_position >= m_block.cSize) {
            KEST_TRACE_BASE(TRACE_ERROR, u"已经到达文件末尾");
            return false;
        }
        const Chunk* c = chunkAt(m_position);
        if (!c) return false;
        const uint64_t inChunk = m_position - c->start;
        const uint32_t n = uint32_t(std::min<uint64_t>(size, c->payload - inChunk));
        const uint64_t at = c->offset + uint64_t(PKG_CHUNK_HEADER_SIZE) + inChunk;
        if (!seekAbsolute(*m_stream, uint32_t(at))) {
            KEST_TRACE_BASE(TRACE_ERROR, u"移动PKG文件指针失败.");
            return false;
        }
        if (!m_stream->read(out, n) || m_stream->getPosition() != at + n) {
            KEST_TRACE_BASE(TRACE_ERROR, u"读取PKG文件失败.");
            return false;
        }
        out += n;
        size -= n;
        m_position += n;
    }
    return true;
}

// A null buffer or a zero count returns true without reading anything; a position at the end
// returns false.
bool PkgReader::readLine(WChar* buffer, uint32_t& count) {
    if (!buffer || count == 0) return true;
    if (m_position >= m_block.cSize) return false;
    return readTextLine(buffer, count, true);
}

// The target is computed in 64 bits and must lie in 0..cSize. A position inside the entry must be
// covered by a chunk, which loads the chain up to it. On any failure m_position is left unchanged.
bool PkgReader::seek(int32_t offset, int from) {
    if (!m_stream) return false;
    int64_t target;
    switch (from) {
    case SeekBegin:
        target = offset;
        break;
    case SeekCurrent:
        target = int64_t(m_position) + offset;
        break;
    case SeekEnd:
        target = int64_t(m_block.cSize) + offset;
        break;
    default:
        return false;
    }
    if (target < 0 || target > int64_t(m_block.cSize)) return false;
    StreamLock lock(m_stream);
    if (target == int64_t(m_block.cSize)) {
        // The end is only reachable over a sound chain.
        if (!loadWholeChain()) return false;
    } else if (!chunkAt(uint64_t(target))) {
        return false;
    }
    m_position = uint64_t(target);
    return true;
}

// Resets the cursor and makes sure the first chunk is loaded, so a chain that is broken at its
// head is reported here.
bool PkgReader::seekToBegin() {
    if (!m_stream) return false;
    StreamLock lock(m_stream);
    m_position = 0;
    m_current = 0;
    if (m_chain.empty() && !loadNextChunk()) {
        KEST_TRACE_BASE(TRACE_ERROR, u"读取文件块信息失败.");
        return false;
    }
    return true;
}

// After the whole chain has loaded, the cursor rests on the last chunk.
bool PkgReader::seekToEnd() {
    if (!m_stream) return false;
    StreamLock lock(m_stream);
    if (!loadWholeChain()) {
        KEST_TRACE_BASE(TRACE_ERROR, u"读取块信息失败.");
        return false;
    }
    m_position = m_block.cSize;
    m_current = m_chain.size() - 1;
    return true;
}

// Writes the packed bytes from the current position, not from the start, up to cSize in 64 KiB
// pieces. A null path gives an empty target and fails. The file is closed even after a failure, so
// a partial file remains on disk.
bool PkgReader::save(const WChar* path) {
    const WString target = path ? WString(path) : WString();
    KEST_TRACE_BASE(TRACE_TRACE, u"PkgReader::save(\"" + target + u"\")");
    FileStream file(target);
    if (target.empty() || !file.open(OpenWrite | CreateAlways)) {
        KEST_TRACE_BASE(TRACE_ERROR, u"提取文件，打开" + target + u"失败");
        return false;
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[65536]);
    bool ok = buffer != nullptr;
    while (ok && !isEof()) {
        // Each piece is at most the remaining length, so the last read asks for exactly what is
        // left.
        const uint32_t n = std::min<uint32_t>(65536, getLength() - getPosition());
        if (!read(buffer.get(), n)) {
            KEST_TRACE_BASE(TRACE_ERROR, u"PkgReader::read()失败");
            ok = false;
        } else if (!file.write(buffer.get(), n)) {
            KEST_TRACE_BASE(TRACE_ERROR, u"提取文件，写入" + target + u"失败");
            ok = false;
        }
    }
    file.close();
    return ok;
}

// ============================================================================
// PkgStream

PkgStream::PkgStream() = default;
PkgStream::PkgStream(WStringView path) : Stream(path) {}
PkgStream::~PkgStream() {
    PkgStream::close();
}

// Only records the package stream and the block entry; nothing is loaded until open. A stream that
// is already open is closed first.
bool PkgStream::setStreamInfo(Stream* stream, const PkgBlockEntry& block) {
    KEST_ASSERT(stream != NULL);
    KEST_ASSERT(block.flags & BLOCK_EXISTS);
    KEST_ASSERT(block.fOffset >= sizeof(PkgHeader));
    KEST_ASSERT((block.flags & BLOCK_COMPRESSED) || block.cSize == block.fSize);
    if (isOpen()) close();
    m_stream = stream;
    m_block = block;
    return true;
}

// Clears all state so that isOpen reports false until the next successful open.
bool PkgStream::close() {
    m_stream = nullptr;
    m_block = PkgBlockEntry{};
    m_blkInfo = BlockInfo{};
    m_memStream.close();
    m_loaded = false;
    return true;
}

// Loads the whole entry into m_memStream. It checks the block entry and the first chunk header,
// then a PkgReader reads all cSize packed bytes across the chain, decrypts them in place and
// decompresses them. Every failure leaves m_loaded false and m_memStream closed.
bool PkgStream::open(uint32_t) {
    KEST_ASSERT(m_stream != NULL);
    KEST_ASSERT(m_block.flags & BLOCK_EXISTS);
    KEST_ASSERT(m_block.fOffset >= sizeof(PkgHeader));
    KEST_ASSERT((m_block.flags & BLOCK_COMPRESSED) ? m_block.cSize > 0 : m_block.cSize == m_block.fSize);
    m_memStream.close();
    m_loaded = false;
    m_blkInfo = BlockInfo{};
    if (!m_stream) return false;
    // For method 0 (stored bytes), cSize must equal fSize. For a compressed entry, cSize and fSize
    // must be both zero or both nonzero. The packed bytes plus one chunk header must also fit
    // inside the package.
    const uint32_t method = m_block.compressMethod();
    const uint32_t mask = m_block.encryptMask();
    // A block entry that cannot describe the data it claims is refused
    // before anything is allocated for it.
    if (!m_block.exists() || m_block.fOffset < PKG_HEADER_SIZE ||
        (method == 0 ? m_block.cSize != m_block.fSize : (m_block.cSize == 0) != (m_block.fSize == 0)) ||
        uint64_t(m_block.cSize) + PKG_CHUNK_HEADER_SIZE > m_stream->getLength()) {
        KEST_TRACE_BASE(TRACE_ERROR, u"PkgStream::open, invalid block entry, file=" + m_path);
        return false;
    }
    {
        StreamLock lock(m_stream);
        if (!seekAbsolute(*m_stream, m_block.fOffset)) {
            KEST_TRACE_BASE(TRACE_ERROR,
                            u"移动文件指针失败: Offset=" + toWString(m_block.fOffset) + u",file=" + m_path);
            return false;
        }
        // This header is read only for the size warning below; the chain itself is followed and
        // checked by PkgReader.
        if (!m_stream->read(&m_blkInfo, PKG_CHUNK_HEADER_SIZE) ||
            m_stream->getPosition() != m_block.fOffset + uint64_t(PKG_CHUNK_HEADER_SIZE)) {
            KEST_TRACE_BASE(TRACE_ERROR, u"读取文件数据失败: Size=12,file=" + m_path);
            return false;
        }
    }
    KEST_ASSERT(m_blkInfo.prevPos == 0 && m_blkInfo.size >= sizeof(BlockInfo));
    KEST_ASSERT(m_blkInfo.size - sizeof(BlockInfo) <= m_block.cSize);
    KEST_ASSERT(m_blkInfo.nextPos > 0 ? m_blkInfo.size - sizeof(BlockInfo) < m_block.cSize
                                      : m_blkInfo.size - sizeof(BlockInfo) == m_block.cSize);
    // A chain of several chunks also triggers this warning, because the first chunk is then
    // shorter than the whole entry. It is only a warning and open goes on.
    if (uint64_t(m_blkInfo.size) != uint64_t(m_block.cSize) + PKG_CHUNK_HEADER_SIZE)
        KEST_TRACE(TRACE_WARNING, u"Data error, size:" + toWString(m_blkInfo.size) + u",actual size:" +
                                      toWString(uint64_t(m_block.cSize) + PKG_CHUNK_HEADER_SIZE) + u"," + m_path);

    // An empty entry reads nothing and leaves m_memStream without a buffer, which save relies on.
    if (m_block.fSize == 0) {
        m_loaded = true;
        return true;
    }
    // Packed bytes go straight into the result unless they must be
    // decompressed first.
    std::unique_ptr<uint8_t[]> packed;
    uint8_t* target = nullptr;
    // A compressed entry is read into a temporary buffer of cSize bytes, freed when open returns.
    // A stored entry is read straight into m_memStream's buffer of fSize bytes, which equals
    // cSize.
    if (method != 0) {
        packed.reset(new (std::nothrow) uint8_t[m_block.cSize]);
        target = packed.get();
    } else if (m_memStream.setLength(m_block.fSize)) {
        target = m_memStream.getBuffer();
    }
    if (!target) {
        KEST_TRACE_BASE(TRACE_ERROR,
                        u"PkgStream::open, out of memory, size=" + toWString(m_block.cSize) + u",file=" + m_path);
        m_memStream.close();
        return false;
    }
    PkgReader reader(m_stream, m_block);
    if (!reader.read(target, m_block.cSize)) {
        KEST_TRACE_BASE(TRACE_ERROR, u"PkgStream::open, reading the chunks failed, file=" + m_path);
        m_memStream.close();
        return false;
    }
    // Decryption runs in place over the packed bytes, before any decompression.
    if (mask != 0 && !decryptBuffer(target, m_block.cSize, m_block.key, mask)) {
        KEST_TRACE_BASE(TRACE_ERROR, u"PkgStream::open, decrypt failed, mask=" + toWString(mask) + u",file=" + m_path);
        m_memStream.close();
        return false;
    }
    if (method != 0 && !decompressToMemory(target, m_block.cSize, m_block.fSize, method, m_memStream)) {
        KEST_TRACE_BASE(TRACE_ERROR,
                        u"PkgStream::open, decompress failed, method=" + toWString(method) + u",file=" + m_path);
        m_memStream.close();
        return false;
    }
    // Rewinds so that the first read starts at byte 0 of the unpacked data.
    m_memStream.seek(0, SeekBegin);
    m_loaded = true;
    return true;
}

bool PkgStream::read(void* buffer, uint32_t size) {
    return m_memStream.read(buffer, size);
}
bool PkgStream::readLine(WChar* buffer, uint32_t& count) {
    return m_memStream.readLine(buffer, count);
}
bool PkgStream::write(const void* buffer, uint32_t size) {
    return m_memStream.write(buffer, size);
}
bool PkgStream::seek(int32_t offset, int from) {
    return m_memStream.seek(offset, from);
}
bool PkgStream::seekToBegin() {
    return m_memStream.seekToBegin();
}
bool PkgStream::seekToEnd() {
    return m_memStream.seekToEnd();
}
uint32_t PkgStream::getPosition() {
    return m_memStream.getPosition();
}
// Reports fSize from the block entry, even before open.
uint32_t PkgStream::getLength() {
    return m_block.fSize;
}
// An entry has a fixed length and cannot be removed or renamed through this stream.
bool PkgStream::setLength(uint32_t) {
    return false;
}
bool PkgStream::isExist() {
    return m_stream && m_stream->isExist();
}
// The entry counts as open only while it is loaded and the package stream itself is still open.
bool PkgStream::isOpen() {
    return m_loaded && m_stream && m_stream->isOpen();
}
bool PkgStream::isEof() {
    return m_memStream.isEof();
}
bool PkgStream::remove() {
    return false;
}
bool PkgStream::rename(const WChar*) {
    return false;
}
bool PkgStream::flushToDisk() {
    return true;
}

// A loaded entry with data is saved from memory. Only an entry of 0 bytes has no buffer, so an
// empty file is created for it, after its parent directories.
bool PkgStream::save(const WChar* path) {
    if (!isOpen() || !path || !*path) return false;
    if (m_memStream.getBuffer()) return m_memStream.save(path);
    // An entry of 0 bytes: an empty file.
    PathString target(path, true);
    const WString parent = target.parentDir();
    if (!parent.empty() && !isDirectory(parent) && !createDirectoryRecursive(parent)) return false;
    FileStream file(path);
    file.remove();
    if (!file.open(OpenWrite | CreateAlways)) return false;
    return file.close();
}

// ============================================================================
// Package operations

PkgStream* PkgOperation::openFile(const WString& name) {
    // Returns a new PkgStream that is not yet opened, and keeps no pointer to it; the caller must
    // call open. The result is nullptr for a missing or deleted entry, or when allocation fails.
    const PkgBlockEntry* block = getBlockEntry(name);
    if (!block || !block->exists()) return nullptr;
    auto* s = new (std::nothrow) PkgStream();
    if (!s) return nullptr;
    s->setPath(name.c_str());
    s->setStreamInfo(m_fsPkg, *block);
    return s;
}

// Gives a PkgReader over the entry's packed bytes, with no decryption or decompression. An unknown
// name, a block index out of range or a deleted block gives an empty StreamRef.
StreamRef PkgOperation::getRawReader(const WString& name) {
    const int32_t i = findFile(name);
    if (i < 0) return StreamRef();
    const uint32_t index = m_aHash[size_t(i)].blkIndex;
    KEST_ASSERT(index < m_aBlock.size());
    if (index >= m_aBlock.size() || !m_aBlock[index].exists()) return StreamRef();
    return StreamRef(new (std::nothrow) PkgReader(m_fsPkg, m_aBlock[index]));
}

} // namespace kest
