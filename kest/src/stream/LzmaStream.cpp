// Forward LZMA decoder stream.
#include "kest/stream/LzmaStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "LzmaDec.h"
#include "kest/base/Api.h"
#include "kest/base/Trace.h"

namespace kest {

namespace {

// Allocation callback for the LZMA decoder: a zero-size request returns null instead of calling
// malloc with zero.
void* lzmaAlloc(void*, size_t size) {
    return size ? std::malloc(size) : nullptr;
}
void lzmaFree(void*, void* address) {
    std::free(address);
}
// One allocator pair shared by every LzmaStream, handed to both LzmaDec_Allocate and LzmaDec_Free
// so that blocks are released by the same heap that made them.
ISzAlloc g_alloc = {lzmaAlloc, lzmaFree};

// Length of the properties header at the start of the coded source; open reads bytes 1 to 4 of it
// as the dictionary size.
constexpr uint32_t PROPS_SIZE = LZMA_PROPS_SIZE;

// Bytes of the GBK character starting at p (n bytes available, n > 0).
inline uint32_t gbkCharLength(const uint8_t* p, uint32_t n) {
    // A lead byte only counts as two bytes when its trail is present and in range: 0xB0 0xA1 gives
    // 2, 0xB0 0x7F gives 1, and a lone 0xB0 with n of 1 gives 1.
    if (p[0] >= 0x81 && p[0] <= 0xFE && n >= 2 && p[1] >= 0x40 && p[1] <= 0xFE && p[1] != 0x7F) return 2;
    return 1;
}

// True when the last byte of p[0..n) begins a two-byte character whose
// trail byte is not there yet.
inline bool isDanglingLead(const uint8_t* p, uint32_t n) {
    // Walks whole characters from the start, so a trail byte that happens to lie in the lead range
    // is not mistaken for a lead. For {0xB0,0xA1,0xC4} i stops at 2, which is n-1 with 0xC4 a
    // lead, giving true; for {0xB0,0xA1} i stops at 2, not n-1, giving false.
    uint32_t i = 0;
    while (i + 1 < n) i += gbkCharLength(p + i, n - i);
    return n > 0 && i == n - 1 && p[i] >= 0x81 && p[i] <= 0xFE;
}

} // namespace

// Holds the decoder state; open creates it and both open and close release it through
// LzmaDec_Free.
struct LzmaStream::Decoder {
    CLzmaDec dec;
};

// An inputSize of 0 or above BUFFER_SIZE becomes BUFFER_SIZE. decodedSize is the exact length that
// reads, seeks and isEof go by; the source is not touched until open.
LzmaStream::LzmaStream(StreamRef source, uint32_t decodedSize, uint32_t inputSize)
    : m_source(std::move(source)), m_inputSize(inputSize == 0 || inputSize > BUFFER_SIZE ? BUFFER_SIZE : inputSize),
      m_size(decodedSize) {}

LzmaStream::~LzmaStream() {
    close();
}

// Allocates the input buffer on first use, moves the unconsumed bytes [m_inOffset, m_inEnd) to the
// front, then tops up from the source. Example: size 100, offset 30, end 100 moves 70 bytes, sets
// end to 70, then reads up to 30 more. If allocation or the read fails, nothing is added, and
// decodeInto then sees no progress.
void LzmaStream::refill() {
    if (!m_source) return;
    if (!m_in) {
        m_in.reset(new (std::nothrow) uint8_t[m_inputSize]);
        if (!m_in) return;
        m_inEnd = m_inOffset = 0;
    }
    if (m_inOffset) {
        std::memmove(m_in.get(), m_in.get() + m_inOffset, m_inEnd - m_inOffset);
        m_inEnd -= m_inOffset;
        m_inOffset = 0;
    }
    const uint32_t len = m_source->getLength();
    const uint32_t pos = m_source->getPosition();
    // Asks only for what the source still holds, so a source at its end gives n of 0 and the
    // buffer is left as it was.
    const uint32_t left = len > pos ? len - pos : 0;
    const uint32_t n = std::min(left, m_inputSize - m_inEnd);
    if (n && m_source->read(m_in.get() + m_inEnd, n)) m_inEnd += n;
}

// Restarts decoding from the beginning of the source. It returns false only when the header cannot
// be obtained. A decoder allocation failure still returns true but leaves the state Error, so
// isOpen reports false and every read fails.
bool LzmaStream::open(uint32_t) {
    if (m_dec) {
        LzmaDec_Free(&m_dec->dec, &g_alloc);
        m_dec.reset();
    }
    m_textLimit = m_textOffset = 0;
    if (m_source) {
        m_source->seekToBegin();
        // The input indices are cleared only together with rewinding the source, because bytes
        // already buffered belong to the old source position.
        m_inEnd = m_inOffset = 0;
    }
    m_position = 0;
    m_state = State::Closed;
    // At least PROPS_SIZE bytes must be buffered; m_in stays null when refill could not allocate
    // or there is no source.
    if (m_inEnd - m_inOffset < PROPS_SIZE) refill();
    if (!m_in || m_inEnd - m_inOffset < PROPS_SIZE) return false;
    uint8_t props[PROPS_SIZE];
    std::memcpy(props, m_in.get() + m_inOffset, PROPS_SIZE);
    m_inOffset += PROPS_SIZE;
    // The output never exceeds the decoded size, so neither does any match
    // distance: a dictionary of that size is enough. Nor can the coded bytes
    // give more than about 7,000 bytes each (a longest repeat match with
    // every probability saturated), so a damaged decoded size cannot make
    // the dictionary larger than the data could fill.
    constexpr uint64_t kMaxRatio = 16384, kSlack = 1u << 16;
    const uint64_t coded = m_source ? m_source->getLength() : 0;
    // Example: a 100-byte coded source gives 100 × 16384 + 65536 = 1,703,936, so a decoded size of
    // 10,000,000 is capped there, while a decoded size of 50,000 is kept.
    const uint32_t useful = uint32_t(std::min<uint64_t>(m_size, coded * kMaxRatio + kSlack));
    uint32_t dict;
    std::memcpy(&dict, props + 1, 4);
    // The dictionary is only ever lowered, never raised, with a floor of 4096: a 100-byte decoded
    // size with a 1 MiB header value gives 4096. The value is written back into props so that
    // LzmaDec_Allocate sizes its window from it.
    if (dict > useful) {
        dict = std::max<uint32_t>(useful, 4096);
        std::memcpy(props + 1, &dict, 4);
    }
    // The decoder is moved into m_dec only after allocation succeeded, so m_dec is never left
    // holding an unallocated decoder.
    auto d = std::make_unique<Decoder>();
    LzmaDec_Construct(&d->dec);
    if (LzmaDec_Allocate(&d->dec, props, PROPS_SIZE, &g_alloc) != SZ_OK) {
        m_state = State::Error;
        return true;
    }
    // Resets the coder state; this must follow LzmaDec_Allocate and precede the first decodeInto.
    LzmaDec_Init(&d->dec);
    m_dec = std::move(d);
    m_state = State::Ready;
    return true;
}

// Always returns true. The input buffer itself is kept for a later open; only its indices are
// cleared, while the text buffer is released.
bool LzmaStream::close() {
    if (m_dec) {
        LzmaDec_Free(&m_dec->dec, &g_alloc);
        m_dec.reset();
    }
    m_text.reset();
    m_inOffset = m_textLimit = m_textOffset = m_position = m_inEnd = 0;
    m_state = State::Closed;
    return true;
}

// Decodes into dest until want reaches 0, refilling the input between passes. want and produced
// are updated in place, so the caller learns of partial output even when false is returned.
// finishEnd requests LZMA_FINISH_END, which is used when the request runs to the decoded size. A
// decoder error sets the state to Error; a stall returns false with the state unchanged.
bool LzmaStream::decodeInto(uint8_t* dest, uint32_t& want, bool finishEnd, uint32_t& produced) {
    if (!m_dec) return false;
    for (;;) {
        SizeT srcLen = m_inEnd - m_inOffset;
        SizeT destLen = want;
        ELzmaStatus status;
        // With no input buffer the source pointer is null and srcLen is 0, so the pass can only
        // flush output that the decoder already holds.
        const SRes res = LzmaDec_DecodeToBuf(&m_dec->dec, dest, &destLen, m_in ? m_in.get() + m_inOffset : nullptr,
                                             &srcLen, finishEnd ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status);
        if (res != SZ_OK) {
            m_state = State::Error;
            return false;
        }
        m_inOffset += uint32_t(srcLen);
        dest += destLen;
        want -= uint32_t(destLen);
        produced += uint32_t(destLen);
        if (want == 0) return true;
        // Neither input taken nor output made: the data ends early (or the
        // source failed).
        if (srcLen == 0 && destLen == 0) return false;
        // After a partial pass the input is topped up; if the source adds nothing, the next pass
        // ends through the no-progress check.
        refill();
    }
}

// Bytes already decoded into m_text by seek or readLine are served first, and the rest is decoded
// straight into the caller's buffer. A request running past the end is shortened and still
// succeeds: with a size of 100, position 90 and a request for 20, it copies 10 and returns true.
bool LzmaStream::read(void* buffer, uint32_t size) {
    if (m_state != State::Ready) return false;
    if (size == 0) return true;
    if (!buffer) return false;
    uint8_t* dest = static_cast<uint8_t*>(buffer);
    if (m_textOffset < m_textLimit) {
        const uint32_t n = std::min(size, m_textLimit - m_textOffset);
        std::memcpy(dest, m_text.get() + m_textOffset, n);
        m_textOffset += n;
        // Once the text buffer is drained both indices return to 0, so fillText starts filling
        // from the front.
        if (m_textOffset == m_textLimit) m_textOffset = m_textLimit = 0;
        m_position += n;
        dest += n;
        size -= n;
        if (size == 0) return true;
    }
    if (m_inEnd == 0) refill();
    bool finishEnd = false;
    if (size >= m_size - m_position) {
        size = m_size - m_position;
        finishEnd = true;
    }
    if (size == 0) return true;
    uint32_t produced = 0;
    const bool ok = decodeInto(dest, size, finishEnd, produced);
    m_position += produced;
    return ok;
}

// Compacts the pending text to the front and decodes more into the free room, never past the
// decoded size. m_position counts bytes handed out, so the undecoded count excludes the pending
// bytes. Example: size 1000, position 900, pending 50 leaves 50 undecoded, so room is cut to 50
// and finishEnd is set. It returns true with no work when room is 0, and false on a decoder error
// or when nothing was produced.
bool LzmaStream::fillText() {
    if (!m_text) {
        m_text.reset(new (std::nothrow) uint8_t[BUFFER_SIZE]);
        if (!m_text) return false;
        m_textLimit = m_textOffset = 0;
    }
    const uint32_t pending = m_textLimit - m_textOffset;
    if (pending && m_textOffset) std::memmove(m_text.get(), m_text.get() + m_textOffset, pending);
    m_textOffset = 0;
    m_textLimit = pending;
    uint32_t room = BUFFER_SIZE - pending;
    const uint32_t undecoded = m_size - m_position - pending;
    bool finishEnd = false;
    if (room > undecoded) {
        room = undecoded;
        finishEnd = true;
    }
    if (room == 0) return true;
    if (m_state != State::Ready) return false;
    if (m_inEnd == 0) refill();
    uint32_t produced = 0;
    uint32_t want = room;
    decodeInto(m_text.get() + m_textLimit, want, finishEnd, produced);
    m_textLimit += produced;
    if (m_state != State::Ready) return false;
    return produced > 0;
}

// Offsets are added in unsigned arithmetic, so negative values wrap: SeekEnd with -10 on a
// 100-byte stream gives 90, and a negative SeekBegin becomes huge and is rejected by the size
// check.
bool LzmaStream::seek(int32_t offset, int from) {
    uint32_t target;
    switch (from) {
    case SeekBegin:
        target = uint32_t(offset);
        break;
    case SeekCurrent:
        target = m_position + uint32_t(offset);
        break;
    case SeekEnd:
        target = m_size + uint32_t(offset);
        break;
    default:
        return false;
    }
    if (target > m_size) return false;
    // m_position - m_textOffset is the stream position of m_text[0], so targets still inside the
    // buffer are reached without decoding. Example: position 500 and offset 200 mean the buffer
    // starts at 300; seeking to 350 just sets the offset to 250. Anything earlier forces a full
    // restart.
    if (target < m_position - m_textOffset) {
        KEST_TRACE_BASE(TRACE_WARNING, u"性能警告：Lzma压缩数据流无法逆向定位文件位置，只能采用重新解压！！！");
        // The restart drops the decoder and text, reopens to reread the header, and primes m_text
        // so the loop below has bytes to step through.
        if (!close() || !open(OpenRead | ShareRead | OpenExisting) || m_state != State::Ready) return false;
        m_position = 0;
        if (!fillText()) return false;
    } else if (m_state != State::Ready) {
        return false;
    }
    for (;;) {
        // The stream position just past the last buffered byte.
        const uint32_t heldEnd = m_position + (m_textLimit - m_textOffset);
        if (target <= heldEnd) {
            m_textOffset = m_textOffset + target - m_position; // target >= position - offset
            m_position = target;
            return true;
        }
        // The whole buffer is skipped and the next chunk is decoded; each pass advances by at most
        // one buffer.
        m_position = heldEnd;
        m_textOffset = m_textLimit;
        if (!fillText()) return false;
    }
}

// Collects raw bytes up to a CR or LF from the text buffer, counting GBK characters against count
// - 1, then converts them with ansiToWString, truncates, terminates the result and stores its
// length in count. It returns false only when the stream is not Ready or no byte at all is left.
bool LzmaStream::readLine(WChar* buffer, uint32_t& count) {
    if (m_state != State::Ready) return false;
    if (!buffer || count == 0) return true;
    const uint32_t capacity = count - 1;
    std::string line; // bytes of the characters taken so far
    uint32_t chars = 0;
    bool started = false;

    auto finish = [&]() {
        WString w = ansiToWString(line);
        if (w.size() > capacity) w.resize(capacity);
        std::copy(w.begin(), w.end(), buffer);
        buffer[w.size()] = 0;
        count = uint32_t(w.size());
        return true;
    };
    auto consume = [&](uint32_t n) {
        m_textOffset += n;
        m_position += n;
    };

    for (;;) {
        // The buffer is also refilled when its only byte is a lead whose trail has not been
        // decoded yet, so that a two-byte character is never split across fills.
        if (m_textOffset >= m_textLimit || (m_textLimit - m_textOffset == 1 && m_position + 1 < m_size &&
                                            isDanglingLead(m_text.get() + m_textOffset, 1))) {
            const uint32_t before = m_textLimit - m_textOffset;
            if (!fillText() || m_textLimit - m_textOffset == before) {
                // False only when this call took nothing and nothing was buffered.
                if (!started && before == 0) return false;
                // The data ends without a terminator: take what is left.
                if (before) {
                    line.append(reinterpret_cast<const char*>(m_text.get() + m_textOffset), before);
                    consume(before);
                }
                return finish();
            }
        }
        started = true;
        const uint8_t* piece = m_text.get() + m_textOffset;
        const uint32_t n = m_textLimit - m_textOffset;
        const uint8_t* term = static_cast<const uint8_t*>(std::memchr(piece, '\r', n));
        if (!term) term = static_cast<const uint8_t*>(std::memchr(piece, '\n', n));
        uint32_t end = term ? uint32_t(term - piece) : n;
        // A trailing lead byte is held back so that the whole character is taken after the next
        // fill.
        if (!term && isDanglingLead(piece, n) && m_position + n < m_size) --end; // completed by the next fill
        // Take characters up to the terminator or the capacity.
        uint32_t i = 0;
        // Counts characters, not bytes. With capacity 2 and bytes "A", 0xB0 0xA1, "B", LF, the
        // loop stops at i = 3 < end = 4, so the line returns early and "B" is left for the next
        // call.
        while (i < end && chars < capacity) {
            i += gbkCharLength(piece + i, end - i);
            ++chars;
        }
        line.append(reinterpret_cast<const char*>(piece), i);
        consume(i);
        if (i < end || (chars == capacity && !term)) return finish(); // buffer full
        if (!term) continue;
        // The whole line fitted: consume the terminator, and an LF after a CR
        // even when it only arrives with the next fill.
        const bool cr = piece[i] == '\r';
        consume(1);
        if (cr) {
            // The LF check needs a byte, so the buffer is filled when the CR was its last byte and
            // data remains.
            if (m_textOffset >= m_textLimit && m_position < m_size) fillText();
            if (m_textOffset < m_textLimit && m_text[m_textOffset] == '\n') consume(1);
        }
        return finish();
    }
}

// The stream is read-only: write, flush, setLength, setPath, remove, rename and save each report
// failure.
bool LzmaStream::write(const void*, uint32_t) {
    return false;
}
bool LzmaStream::seekToBegin() {
    return seek(0, SeekBegin);
}
bool LzmaStream::seekToEnd() {
    return seek(0, SeekEnd);
}
uint32_t LzmaStream::getPosition() {
    return m_position;
}
bool LzmaStream::flush() {
    return false;
}
uint32_t LzmaStream::getLength() {
    return m_size;
}
bool LzmaStream::setLength(uint32_t) {
    return false;
}
bool LzmaStream::setPath(const WChar*) {
    return false;
}
bool LzmaStream::isExist() {
    return true;
}
bool LzmaStream::isOpen() {
    return m_state == State::Ready;
}
// Reads are shortened and seeks are bounded at m_size, so the position never passes it and
// equality marks the end.
bool LzmaStream::isEof() {
    return m_position == m_size;
}
bool LzmaStream::remove() {
    return false;
}
bool LzmaStream::rename(const WChar*) {
    return false;
}
bool LzmaStream::save(const WChar*) {
    return false;
}

} // namespace kest
