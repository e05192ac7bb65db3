// The decoding reader chain over an entry: packed bytes, deciphered, then
// decompressed, without holding the entry in memory.
#include <algorithm>
#include <cstring>
#include <new>

#include "PkgOperation.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/pkg/PkgStream.h"
#include "kest/stream/StreamHelper.h"

namespace kest {

namespace {

// Deciphers the keystream cipher over a stream read in pieces of any size.
// The keystream depends on the position of every byte within the whole
// enciphered unit (the entry's packed data) and on its length (the last
// length % 8 bytes are treated apart), so the state is carried across reads
// and recomputed after a seek. Enciphering and deciphering are the same
// operation.
class KeystreamStream : public Stream {
public:
    KeystreamStream(StreamRef source, uint32_t key) : m_source(std::move(source)), m_key(key) { restart(); }

    bool open(uint32_t) override { return m_source.get() != nullptr; }
    bool read(void* buffer, uint32_t size) override {
        if (!m_source || !buffer || size == 0) return false;
        const uint64_t pos = m_source->getPosition();
        if (!m_source->read(buffer, size)) return false;
        apply(static_cast<uint8_t*>(buffer), pos, size);
        return true;
    }
    bool readLine(WChar* buffer, uint32_t& count) override {
        if (!m_source) return false;
        return readTextLine(buffer, count, false);
    }
    bool seek(int32_t offset, int from) override { return m_source && m_source->seek(offset, from); }
    bool seekToBegin() override { return m_source && m_source->seekToBegin(); }
    bool seekToEnd() override { return m_source && m_source->seekToEnd(); }
    uint32_t getPosition() override { return m_source ? m_source->getPosition() : 0; }
    uint32_t getLength() override { return m_source ? m_source->getLength() : 0; }
    bool isOpen() override { return true; }
    bool isEof() override { return m_source && m_source->isEof(); }
    bool save(const WChar* path) override { return saveStreamRest(*this, path, u"DecryptStream"); }

private:
    static uint64_t table(uint64_t i) {
        const uint32_t* t = cryptTable();
        return uint64_t(t[1024 + 2 * i]) | (uint64_t(t[1025 + 2 * i]) << 32);
    }
    void restart() {
        const uint32_t a = m_key ^ 0xEEEEEEEEu;
        m_K = (uint64_t(0xFFFFFFFFu) << 32) | uint32_t(~a);
        m_S = 0xEEEEEEEEEEEEEEEEull;
        m_word = 0;
    }
    // The state before word w.
    void moveTo(uint64_t w) {
        if (w < m_word) restart();
        while (m_word < w) {
            const uint64_t s1 = m_S + table(m_K & 0x7F);
            m_K = ((~m_K << 42) + 0x1111111111111111ull) | (m_K >> 22);
            m_S = s1 + (s1 << 10) + 3;
            ++m_word;
        }
    }
    void apply(uint8_t* p, uint64_t pos, uint32_t size) {
        const uint64_t total = m_source->getLength();
        const uint64_t wordBytes = total / 8 * 8;
        const uint64_t end = pos + size;
        while (pos < end && pos < wordBytes) {
            moveTo(pos / 8);
            const uint64_t ks = m_K + (m_S + table(m_K & 0x7F));
            if (pos % 8 == 0 && end - pos >= 8) {
                // A whole word.
                uint64_t w;
                std::memcpy(&w, p, 8);
                w ^= ks;
                std::memcpy(p, &w, 8);
                pos += 8;
                p += 8;
                continue;
            }
            const uint64_t stop = std::min(end, (pos / 8 + 1) * 8);
            for (; pos < stop; ++pos, ++p) *p ^= uint8_t(ks >> (8 * (pos % 8)));
        }
        if (pos < end) {
            moveTo(total / 8);
            const uint64_t r = total % 8;
            for (; pos < end && pos < total; ++pos, ++p) *p ^= uint8_t(m_K >> (8 * (r - 1 - (pos - wordBytes))));
        }
    }

    StreamRef m_source;
    uint32_t m_key;
    uint64_t m_K = 0, m_S = 0, m_word = 0;
};

} // namespace

StreamRef makeDecodingChain(Stream* pkg, const PkgBlockEntry& block) {
    if (!pkg || block.compressMethod() >= CODEC_COUNT) return StreamRef();
    StreamRef s(new (std::nothrow) PkgReader(pkg, block));
    if (!s) return s;
    const uint32_t mask = block.encryptMask();
    // Deciphering runs the keystream before the byte substitution. The
    // keystream is applied with its state carried across reads; the other
    // ciphers do not depend on the position.
    if (mask & CIPHER_KEYSTREAM) s = StreamRef(new (std::nothrow) KeystreamStream(s, block.key));
    // Beside a known cipher, bits of no known cipher are ignored, as the
    // whole-entry load ignores them; alone they make every read fail there
    // and here.
    constexpr uint32_t known = CIPHER_SUBSTITUTE | CIPHER_KEYSTREAM;
    const uint32_t others = mask & ~CIPHER_KEYSTREAM;
    const uint32_t rest = (mask & known) ? (others & known) : others;
    if (s && rest) s = StreamRef(new (std::nothrow) DecryptStream(s, block.key, rest));
    if (s && block.compressMethod() != 0)
        s = StreamRef(new (std::nothrow) DecompressStream(s, block.fSize, block.compressMethod()));
    return s;
}

WString streamClassName(Stream* stream) {
    if (dynamic_cast<DecompressStream*>(stream)) return u"DecompressStream";
    if (dynamic_cast<DecryptStream*>(stream) || dynamic_cast<KeystreamStream*>(stream)) return u"DecryptStream";
    if (dynamic_cast<PkgReader*>(stream)) return u"PkgReader";
    return u"Stream";
}

} // namespace kest
