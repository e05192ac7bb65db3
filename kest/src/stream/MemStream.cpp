/*
 * Presents a block of memory as a stream with a position (m_pos), a logical length (m_fileSize)
 * and a capacity (m_bufSize). Writes, seeks and setLength that need more capacity call grow, which
 * allocates a larger block in whole steps of m_growBytes and copies the old contents; a zero
 * m_growBytes keeps the size fixed. A caller-supplied block is never freed here, and the first
 * grow replaces it with an owned copy. save writes the logical bytes to a file.
 */
#include "kest/stream/MemStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "kest/base/Path.h"
#include "kest/base/Trace.h"
#include "kest/stream/FileStream.h"

namespace kest {

namespace {
// Null-safe: a null path is not valid.
bool stringIsValid(const WChar* s) {
    return s && *s;
}
} // namespace

MemoryStream::MemoryStream(uint32_t growBytes) : m_growBytes(growBytes) {}

// If allocation fails, the buffer stays null and the capacity stays 0.
MemoryStream::MemoryStream(uint32_t size, uint32_t growBytes) : m_growBytes(growBytes) {
    KEST_ASSERT(size != 0);
    if (size == 0) return;
    m_buffer = allocate(size);
    if (m_buffer) m_bufSize = size;
}

// With growBytes 0 the whole caller block is treated as data to read (length equals bufSize);
// otherwise it is empty space to write into. Example: a 256-byte block gives length 256 in the
// first case, and length 0 with capacity 256 in the second.
MemoryStream::MemoryStream(void* buffer, uint32_t bufSize, uint32_t growBytes)
    : m_growBytes(growBytes), m_ownsBlock(false) {
    KEST_ASSERT(buffer != NULL && bufSize != 0);
    if (!buffer || bufSize == 0) return;
    m_buffer = static_cast<uint8_t*>(buffer);
    m_bufSize = bufSize;
    m_fileSize = growBytes == 0 ? bufSize : 0;
}

MemoryStream::~MemoryStream() {
    if (m_buffer) MemoryStream::close();
    KEST_ASSERT(m_buffer == NULL);
}

bool MemoryStream::open(uint32_t) {
    return true;
}

// Frees only an owned block. The stream stays usable afterwards: with a nonzero grow step a later
// write allocates again from zero.
bool MemoryStream::close() {
    KEST_ASSERT(m_fileSize <= m_bufSize);
    if (m_buffer && m_ownsBlock) freeBlock(m_buffer);
    m_buffer = nullptr;
    m_pos = 0;
    m_bufSize = 0;
    m_fileSize = 0;
    return true;
}

// A short read still succeeds: with length 10, position 8 and a request for 5, it copies 2 and
// moves to 10. It fails only at or past the end.
bool MemoryStream::read(void* buffer, uint32_t size) {
    if (!buffer || size == 0 || m_pos >= m_fileSize) return false;
    uint32_t n = std::min(size, m_fileSize - m_pos);
    copyBytes(buffer, m_buffer + m_pos, n);
    m_pos += n;
    return true;
}

bool MemoryStream::readLine(WChar* buffer, uint32_t& count) {
    return readTextLine(buffer, count, false);
}

bool MemoryStream::write(const void* buffer, uint32_t size) {
    if (!buffer || size == 0) return false;
    // The end is computed in 64 bits, so a write that would pass 4 GiB is refused instead of
    // wrapping.
    uint64_t end = uint64_t(m_pos) + size;
    if (end > std::numeric_limits<uint32_t>::max()) return false;
    if (end > m_bufSize) {
        if (m_growBytes == 0 || !grow(uint32_t(end))) return false;
    }
    uint32_t toWrite = size;
    KEST_ASSERT(m_pos + toWrite <= m_bufSize);
    copyBytes(m_buffer + m_pos, buffer, toWrite);
    m_pos = uint32_t(end);
    if (m_pos > m_fileSize) m_fileSize = m_pos;
    return true;
}

// Seeking past the length grows the capacity but does not change the length, which grows only when
// bytes are written. Example: length 10, capacity 16, step 16, seek to 20 grows to 32, sets the
// position to 20 and keeps the length at 10. With a zero step no seek can pass the length, even
// inside the buffer.
bool MemoryStream::seek(int32_t offset, int from) {
    int64_t target;
    switch (from) {
    case SeekBegin:
        target = offset;
        break;
    case SeekCurrent:
        target = int64_t(m_pos) + offset;
        break;
    case SeekEnd:
        target = int64_t(m_fileSize) + offset;
        break;
    default:
        KEST_ASSERT(from == SEEK_SET || from == SEEK_CUR || from == SEEK_END);
        return false;
    }
    if (target < 0 || target > int64_t(std::numeric_limits<uint32_t>::max())) return false;
    if (target > int64_t(m_fileSize)) {
        if (m_growBytes == 0 || !grow(uint32_t(target))) return false;
    }
    m_pos = uint32_t(target);
    return true;
}

bool MemoryStream::seekToBegin() {
    return seek(0, SeekBegin);
}
bool MemoryStream::seekToEnd() {
    return seek(0, SeekEnd);
}
uint32_t MemoryStream::getPosition() {
    return m_pos;
}
uint32_t MemoryStream::getLength() {
    return m_fileSize;
}

bool MemoryStream::setLength(uint32_t length) {
    if (length > m_bufSize) {
        if (m_growBytes == 0 || !grow(length)) return false;
    }
    // Shortening below the position pulls the position back to the new end.
    if (m_pos > length) m_pos = length;
    m_fileSize = length;
    return true;
}

// Stores the path; a null path is ignored, and unlike the base class nothing is closed.
bool MemoryStream::setPath(const WChar* path) {
    KEST_ASSERT(stringIsValid(path));
    if (!path) return true;
    m_path = path;
    return true;
}

bool MemoryStream::isExist() {
    return true;
}
bool MemoryStream::isOpen() {
    return true;
}
bool MemoryStream::isEof() {
    return m_pos == m_fileSize;
}
bool MemoryStream::remove() {
    return false;
}
bool MemoryStream::rename(const WChar*) {
    return true;
}
uint8_t* MemoryStream::getData() {
    return m_buffer;
}

// Creates the parent directory if needed, replaces any existing file, and writes only the logical
// length. A failed write or close makes the result false.
bool MemoryStream::save(const WChar* path) {
    if (!m_buffer || !path || !*path) return false;
    WString parent = PathString(path, true).parentDir();
    if (!parent.empty() && !createDirectoryRecursive(parent)) return false;
    FileStream file(path);
    file.remove();
    if (!file.open(OpenWrite | CreateAlways)) return false;
    bool ok = file.write(m_buffer, m_fileSize);
    // A failed close may lose buffered data: report it too.
    ok = file.close() && ok;
    return ok;
}

bool MemoryStream::flushToDisk() {
    return true;
}

uint8_t* MemoryStream::allocate(uint32_t size) {
    return new (std::nothrow) uint8_t[size];
}

uint8_t* MemoryStream::reallocate(uint8_t* block, uint32_t size) {
    uint32_t bytes = size;
    KEST_ASSERT(bytes > 0);
    if (block) freeBlock(block);
    return allocate(bytes);
}

// memmove, so overlapping source and destination ranges are copied correctly.
void MemoryStream::copyBytes(void* dest, const void* src, uint32_t n) {
    KEST_ASSERT(dest != NULL);
    KEST_ASSERT(src != NULL);
    if (dest && src && n) std::memmove(dest, src, n);
}

void MemoryStream::freeBlock(uint8_t* block) {
    uint8_t* ptr = block;
    KEST_ASSERT(ptr != NULL);
    delete[] ptr;
}

// Rounds up in whole steps and clamps to the 32-bit maximum. Example: capacity 100, step 64,
// minSize 300 gives steps (200 + 63) / 64 = 4, so the new capacity is 356. The old capacity bytes
// are copied over, and after this the block is always owned.
bool MemoryStream::grow(uint32_t minSize) {
    if (m_bufSize >= minSize) return true;
    KEST_ASSERT(m_growBytes != 0);
    if (m_growBytes == 0) return false;
    uint64_t steps = (uint64_t(minSize) - m_bufSize + m_growBytes - 1) / m_growBytes;
    uint64_t wanted = m_bufSize + steps * m_growBytes;
    uint32_t newSize =
        wanted > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(wanted);
    uint8_t* block = allocate(newSize);
    if (!block) return false;
    if (m_buffer) {
        copyBytes(block, m_buffer, m_bufSize);
        if (m_ownsBlock) freeBlock(m_buffer);
    }
    m_buffer = block;
    m_bufSize = newSize;
    m_ownsBlock = true;
    return true;
}

} // namespace kest
