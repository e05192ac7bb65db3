// Deciphering and decompressing adapter streams.
#include <cstdint>
#include "kest/stream/StreamHelper.h"

#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "kest/base/Trace.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/stream/FileStream.h"
#include "kest/stream/LzmaStream.h"
#include "kest/stream/MemStream.h"

namespace kest {

// The callback resizes the stream to n bytes and hands back its buffer, or null when resizing
// fails. The final setLength fixes the length at the decoded size. The result is false if either
// step fails.
bool decompressToMemory(const void* packed, uint32_t packedSize, uint32_t size, uint32_t method, MemoryStream& out) {
    return decompressGrowing(packed, packedSize, size, method,
                             [&out](uint32_t n) { return out.setLength(n) ? out.getBuffer() : nullptr; }) &&
           out.setLength(size);
}

namespace {

// Widens the ASCII digits one character at a time, for use in trace messages.
WString number(uint64_t n) {
    const std::string s = std::to_string(n);
    return WString(s.begin(), s.end());
}

// Size of the pieces that saveStreamRest copies at a time.
constexpr uint32_t SAVE_PIECE = 65536;

} // namespace

// seek takes a signed 32-bit offset, so larger positions take two steps: 3,000,000,000 becomes a
// seek to 2,147,483,647 followed by a relative seek of 852,516,353. The final position is checked
// to confirm the move.
bool seekAbsolute(Stream& stream, uint32_t position) {
    if (stream.getPosition() == position) return true;
    constexpr uint32_t most = uint32_t(INT32_MAX);
    const bool ok = position <= most
                        ? stream.seek(int32_t(position), SeekBegin)
                        : stream.seek(int32_t(most), SeekBegin) && stream.seek(int32_t(position - most), SeekCurrent);
    return ok && stream.getPosition() == position;
}

// Copies from the current position to the end in 64 KiB pieces. The file is closed in every case
// after opening, and the result is false on an open, allocation, read or write failure.
bool saveStreamRest(Stream& stream, const WChar* path, WStringView className) {
    const WString target = path ? WString(path) : WString();
    KEST_TRACE_BASE(TRACE_TRACE, WString(className) + u"::save(\"" + target + u"\")");
    FileStream file(target);
    if (target.empty() || !file.open(OpenWrite | CreateAlways)) {
        KEST_TRACE_BASE(TRACE_ERROR, u"提取文件，打开" + target + u"失败");
        return false;
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[SAVE_PIECE]);
    bool ok = buffer != nullptr;
    const uint32_t total = stream.getLength();
    while (ok && !stream.isEof()) {
        const uint32_t pos = stream.getPosition();
        const uint32_t n = std::min(SAVE_PIECE, total > pos ? total - pos : 0);
        // An n of 0 while isEof is still false counts as a failure, which ends the loop instead of
        // spinning.
        if (n == 0 || !stream.read(buffer.get(), n)) {
            KEST_TRACE_BASE(TRACE_ERROR, WString(className) + u"::read()失败");
            ok = false;
        } else if (!file.write(buffer.get(), n)) {
            KEST_TRACE_BASE(TRACE_ERROR, u"提取文件，写入" + target + u"失败");
            ok = false;
        }
    }
    file.close();
    return ok;
}

// ------------------------------------------------------------ DecryptStream

DecryptStream::DecryptStream(StreamRef source, uint32_t key, uint32_t mask)
    : m_source(std::move(source)), m_key(key), m_mask(mask) {}

DecryptStream::~DecryptStream() = default;

// Succeeds exactly when a source is present.
bool DecryptStream::open(uint32_t) {
    return m_source != nullptr;
}

// n is what the source actually holds from its position, and only those bytes are deciphered with
// the key and mask. When the source had nothing left, the result depends only on the mask: it is
// true for a zero mask or one with CIPHER_SUBSTITUTE or CIPHER_KEYSTREAM set.
bool DecryptStream::read(void* buffer, uint32_t size) {
    if (!m_source || !buffer || size == 0) return false;
    // Only the bytes the source delivers are deciphered.
    const uint32_t len = m_source->getLength();
    const uint32_t pos = m_source->getPosition();
    const uint32_t n = std::min(size, len > pos ? len - pos : 0);
    if (!m_source->read(buffer, size)) return false;
    if (n == 0) return m_mask == 0 || (m_mask & (CIPHER_SUBSTITUTE | CIPHER_KEYSTREAM)) != 0;
    return decryptBuffer(buffer, n, m_key, m_mask);
}

// readTextLine reads through this class's read, so bytes are deciphered before the text is
// decoded, and it stops at end of data.
bool DecryptStream::readLine(WChar* buffer, uint32_t& count) {
    if (!m_source) return false;
    return readTextLine(buffer, count, true);
}

// Nothing is buffered here, so forwarding seeks to the source leaves no stale state.
bool DecryptStream::seek(int32_t offset, int from) {
    return m_source && m_source->seek(offset, from);
}
bool DecryptStream::seekToBegin() {
    return m_source && m_source->seekToBegin();
}
bool DecryptStream::seekToEnd() {
    return m_source && m_source->seekToEnd();
}
uint32_t DecryptStream::getPosition() {
    return m_source ? m_source->getPosition() : 0;
}
uint32_t DecryptStream::getLength() {
    return m_source ? m_source->getLength() : 0;
}
bool DecryptStream::setLength(uint32_t length) {
    return m_source && m_source->setLength(length);
}
bool DecryptStream::isOpen() {
    return true;
}
bool DecryptStream::isEof() {
    return m_source && m_source->isEof();
}
bool DecryptStream::save(const WChar* path) {
    return saveStreamRest(*this, path, u"DecryptStream");
}

// --------------------------------------------------------- DecompressStream

DecompressStream::DecompressStream(StreamRef source, uint32_t decodedSize, uint32_t method) {
    // CODEC_LZMA selects LzmaStream; any other method selects BZipStream. Allocation is nothrow,
    // so m_decoder may be null; every forwarder below then fails or returns 0, and isEof returns
    // true.
    Stream* decoder = method == CODEC_LZMA ? static_cast<Stream*>(new (std::nothrow) LzmaStream(
                                                 std::move(source), decodedSize, LzmaStream::BUFFER_SIZE))
                                           : new (std::nothrow) BZipStream(std::move(source), decodedSize);
    m_decoder = StreamRef(decoder);
}

DecompressStream::~DecompressStream() = default;

bool DecompressStream::open(uint32_t flags) {
    return m_decoder && m_decoder->open(flags);
}
bool DecompressStream::read(void* buffer, uint32_t size) {
    return m_decoder && m_decoder->read(buffer, size);
}
bool DecompressStream::readLine(WChar* buffer, uint32_t& count) {
    return m_decoder && m_decoder->readLine(buffer, count);
}
bool DecompressStream::seek(int32_t offset, int from) {
    return m_decoder && m_decoder->seek(offset, from);
}
bool DecompressStream::seekToBegin() {
    return m_decoder && m_decoder->seekToBegin();
}
bool DecompressStream::seekToEnd() {
    return m_decoder && m_decoder->seekToEnd();
}
uint32_t DecompressStream::getPosition() {
    return m_decoder ? m_decoder->getPosition() : 0;
}
uint32_t DecompressStream::getLength() {
    return m_decoder ? m_decoder->getLength() : 0;
}
bool DecompressStream::setLength(uint32_t length) {
    return m_decoder && m_decoder->setLength(length);
}
bool DecompressStream::isOpen() {
    return true;
}
bool DecompressStream::isEof() {
    return !m_decoder || m_decoder->isEof();
}
// Copies through this wrapper's own reads from the current decoded position.
bool DecompressStream::save(const WChar* path) {
    return m_decoder && saveStreamRest(*this, path, u"DecompressStream");
}

// --------------------------------------------------------------- BZipStream

struct BZipStream::Decoder {
    bz_stream bz;
};

BZipStream::BZipStream(StreamRef source, uint32_t decodedSize) : m_source(std::move(source)), m_size(decodedSize) {}

// Ends the decompressor if it is still live; after a data error refill has already ended it and
// cleared m_dec.
BZipStream::~BZipStream() {
    if (m_dec) BZ2_bzDecompressEnd(&m_dec->bz);
}

// Initializes once, and later calls do nothing without rewinding. Zeroing leaves the allocator
// fields null, so libbzip2 uses its default malloc and free; verbosity and small mode are both 0.
bool BZipStream::open(uint32_t) {
    if (m_dec) return true;
    auto d = std::make_unique<Decoder>();
    std::memset(&d->bz, 0, sizeof d->bz);
    if (BZ2_bzDecompressInit(&d->bz, 0, 0) != BZ_OK) return false;
    m_dec = std::move(d);
    return true;
}

// Allocates both buffers on first use, keeps the input the decoder has not taken, tops it up from
// the source, and runs one BZ2_bzDecompress call into a fresh output buffer. Example: with 100
// bytes available and 60 taken, m_inStart becomes 60 and m_inAvail 40, and the next call moves
// those 40 to the front.
bool BZipStream::refill() {
    if (!m_dec) return false;
    if (!m_in) {
        m_in.reset(new (std::nothrow) uint8_t[BUFFER_SIZE]);
        m_out.reset(new (std::nothrow) uint8_t[BUFFER_SIZE]);
        if (!m_in || !m_out) return false;
    }
    if (m_streamEnd) return false; // nothing more to decode
    // Keep the input the decoder has not taken yet, then top the buffer up.
    if (m_inStart) {
        std::memmove(m_in.get(), m_in.get() + m_inStart, m_inAvail);
        m_inStart = 0;
    }
    if (m_source) {
        const uint32_t len = m_source->getLength();
        const uint32_t pos = m_source->getPosition();
        const uint32_t n = std::min(BUFFER_SIZE - m_inAvail, len > pos ? len - pos : 0);
        if (n) {
            if (!m_source->read(m_in.get() + m_inAvail, n)) {
                KEST_TRACE_BASE(TRACE_ERROR, u"读取文件失败,size=" + number(n));
                return false;
            }
            m_inAvail += n;
        }
    }
    bz_stream& bz = m_dec->bz;
    // The pointers are reset on every call because the input was just compacted and the output
    // buffer is reused from its start.
    bz.next_in = reinterpret_cast<char*>(m_in.get());
    bz.avail_in = m_inAvail;
    bz.next_out = reinterpret_cast<char*>(m_out.get());
    bz.avail_out = BUFFER_SIZE;
    const int res = BZ2_bzDecompress(&bz);
    if (res != BZ_OK && res != BZ_STREAM_END) {
        KEST_TRACE_BASE(TRACE_ERROR, u"BZipStream::read, data error:" + number(uint32_t(-res)));
        // The decoder's state is undefined after an error: it must never
        // be called again, so it is ended and every later read fails.
        BZ2_bzDecompressEnd(&bz);
        m_dec.reset();
        m_streamEnd = true;
        return false;
    }
    const uint32_t consumed = m_inAvail - bz.avail_in;
    m_inStart = consumed;
    m_inAvail = bz.avail_in;
    m_outEnd = BUFFER_SIZE - bz.avail_out;
    m_outOffset = 0;
    if (res == BZ_STREAM_END) m_streamEnd = true;
    // Neither input taken nor output made: the data ends early.
    return consumed != 0 || m_outEnd != 0;
}

// A request that crosses the decoded size fails with nothing copied: with a size of 100, position
// 90 and a request for 20, it returns false. open must have run first, because refill fails
// without a decoder. If refill fails partway, the bytes already copied stay counted in the
// position.
bool BZipStream::read(void* buffer, uint32_t size) {
    if (m_position + size > m_size) return false;
    if (size && !buffer) return false;
    uint8_t* dest = static_cast<uint8_t*>(buffer);
    while (size) {
        if (m_outOffset == m_outEnd && !refill()) return false;
        const uint32_t n = std::min(size, m_outEnd - m_outOffset);
        std::memcpy(dest, m_out.get() + m_outOffset, n);
        m_outOffset += n;
        m_position += n;
        dest += n;
        size -= n;
    }
    return true;
}

uint32_t BZipStream::getPosition() {
    return uint32_t(m_position);
}
uint32_t BZipStream::getLength() {
    return uint32_t(m_size);
}
bool BZipStream::isOpen() {
    return true;
}
bool BZipStream::isEof() {
    return m_position >= m_size;
}

} // namespace kest
