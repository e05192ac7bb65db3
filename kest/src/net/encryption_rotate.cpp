// Rotate-and-XOR message ciphers.
#include "kest/net/encryption_rotate.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace kest {

namespace {

// Ids are numbered per class across the process, the first being 1.
std::atomic<uint32_t> g_rotateIds{0};
std::atomic<uint32_t> g_rotateStreamIds{0};

// memcpy allows unaligned reads; the word is in host byte order, so the word ciphers depend on it.
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

// The handle has to come from this object's addKey and not yet be removed; after the erase it no
// longer points at a record. An unknown id returns false.
template <class Record>
bool removeRecord(std::map<uint32_t, Record>& keys, void* handle) {
    if (!handle) return false;
    return keys.erase(static_cast<Record*>(handle)->id) != 0;
}

// A key is its first four bytes; the record lives in the map, so its address
// is the handle until the key is removed.
template <class Record>
bool addRecord(std::map<uint32_t, Record>& keys, std::atomic<uint32_t>& ids, const void* data, uint32_t len,
               void*& handle, uint32_t& recordSize) {
    // Only the first four bytes of the key are kept; the rest are ignored. A std::map node keeps
    // its address through other inserts and erases, which is what makes the handle stable.
    if (!data || len < 4) return false;
    Record rec{};
    rec.id = ++ids;
    std::memcpy(rec.key, data, 4);
    auto it = keys.insert_or_assign(rec.id, rec).first;
    handle = &it->second;
    recordSize = sizeof(Record);
    return true;
}

// Shared argument checks; on success out/outLen describe the result area.
inline uint8_t* prepare(EncryptionWorkBuffer& work, const void* src, uint32_t len, const uint8_t*& out,
                        uint32_t& outLen, void* handle) {
    // A null src is accepted only when len is 0. out points into the work buffer, so the result
    // stays valid only until the next call that uses this buffer.
    if (!handle || (len && !src)) return nullptr;
    uint8_t* dst = work.ensure(len);
    if (!dst) return nullptr;
    out = dst;
    outLen = len;
    return dst;
}

} // namespace

EncryptionWorkBuffer::~EncryptionWorkBuffer() {
    std::free(m_data);
}

// Grows the buffer when it cannot hold len + 4 bytes, rounding to the next multiple of 256
// strictly above that. For example, len 300 gives 512 and len 252 also gives 512. Old contents are
// not kept, and on failure the buffer is left empty.
uint8_t* EncryptionWorkBuffer::ensure(uint32_t len) {
    if (!m_data || uint64_t(m_size) < uint64_t(len) + 4) {
        const uint64_t want = 256 * ((uint64_t(len) + 4) / 256 + 1);
        std::free(m_data);
        m_data = nullptr;
        m_size = 0;
        if (want > 0xFFFFFFFFu) return nullptr;
        m_data = static_cast<uint8_t*>(std::malloc(size_t(want)));
        if (!m_data) return nullptr;
        m_size = uint32_t(want);
    }
    return m_data;
}

// ------------------------------------------------------- encryption_rotate

bool encryption_rotate::addKey(const void* data, uint32_t len, void*& handle, uint32_t& recordSize) {
    return addRecord(m_keys, g_rotateIds, data, len, handle, recordSize);
}

bool encryption_rotate::removeKey(void* handle) {
    return removeRecord(m_keys, handle);
}

bool encryption_rotate::encrypt(const void* src, uint32_t len, const uint8_t*& out, uint32_t& outLen, void* handle) {
    uint8_t* dst = prepare(m_work, src, len, out, outLen, handle);
    if (!dst) return false;
    const KeyRecord& rec = *static_cast<const KeyRecord*>(handle);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    const uint32_t k32 = load32(rec.key);
    const uint32_t words = len / 4;
    // Each whole word is rotated right by the low five bits of key byte i mod 4, then XORed with
    // the whole key read as a word. For example, key[0] = 0x25 rotates words 0, 4, 8 and so on by
    // 5.
    for (uint32_t i = 0; i < words; ++i) store32(dst + 4 * i, std::rotr(load32(s + 4 * i), rec.key[i & 3] & 31) ^ k32);
    // The last 1 to 3 bytes are copied unchanged.
    if (len % 4) std::memmove(dst + 4 * words, s + 4 * words, len % 4);
    return true;
}

bool encryption_rotate::decrypt(const void* src, uint32_t len, const uint8_t*& out, uint32_t& outLen, void* handle) {
    uint8_t* dst = prepare(m_work, src, len, out, outLen, handle);
    if (!dst) return false;
    const KeyRecord& rec = *static_cast<const KeyRecord*>(handle);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    const uint32_t k32 = load32(rec.key);
    const uint32_t words = len / 4;
    // Undoes encrypt in reverse order: XOR with the key word first, then rotate left by the same
    // amount.
    for (uint32_t i = 0; i < words; ++i) store32(dst + 4 * i, std::rotl(load32(s + 4 * i) ^ k32, rec.key[i & 3] & 31));
    if (len % 4) std::memmove(dst + 4 * words, s + 4 * words, len % 4);
    return true;
}

// The object has to have been made with new, and must not be used after this call.
void encryption_rotate::release() {
    delete this;
}

// ------------------------------------------------ encryption_rotate_stream

bool encryption_rotate_stream::addKey(const void* data, uint32_t len, void*& handle, uint32_t& recordSize) {
    return addRecord(m_keys, g_rotateStreamIds, data, len, handle, recordSize);
}

bool encryption_rotate_stream::removeKey(void* handle) {
    return removeRecord(m_keys, handle);
}

bool encryption_rotate_stream::encrypt(const void* src, uint32_t len, const uint8_t*& out, uint32_t& outLen,
                                       void* handle) {
    uint8_t* dst = prepare(m_work, src, len, out, outLen, handle);
    if (!dst) return false;
    KeyRecord& rec = *static_cast<KeyRecord*>(handle);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    const uint8_t* k = rec.key;
    // The phase lives in the key record, one for each direction, so a message split across several
    // calls enciphers the same as in one call: each byte uses key byte (phase) mod 4.
    uint32_t p = rec.encryptPhase & 3;
    uint32_t i = 0;
    while (i < len) {
        if (p == 0) {
            // Whole words while the phase is at the first key byte.
            for (; len - i > 4; i += 4) {
                dst[i] = uint8_t(std::rotl(s[i], k[0] & 7) ^ k[0]);
                dst[i + 1] = uint8_t(std::rotl(s[i + 1], k[1] & 7) ^ k[1]);
                dst[i + 2] = uint8_t(std::rotl(s[i + 2], k[2] & 7) ^ k[2]);
                dst[i + 3] = uint8_t(std::rotl(s[i + 3], k[3] & 7) ^ k[3]);
            }
        }
        // Each byte is rotated left by the low three bits of its key byte, then XORed with that
        // key byte.
        dst[i] = uint8_t(std::rotl(s[i], k[p] & 7) ^ k[p]);
        p = (p + 1) & 3;
        ++i;
    }
    rec.encryptPhase = p;
    return true;
}

bool encryption_rotate_stream::decrypt(const void* src, uint32_t len, const uint8_t*& out, uint32_t& outLen,
                                       void* handle) {
    uint8_t* dst = prepare(m_work, src, len, out, outLen, handle);
    if (!dst) return false;
    KeyRecord& rec = *static_cast<KeyRecord*>(handle);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    const uint8_t* k = rec.key;
    uint32_t p = rec.decryptPhase & 3;
    uint32_t i = 0;
    while (i < len) {
        if (p == 0) {
            for (; len - i > 4; i += 4) {
                // Inverse of encrypt: XOR first, then rotate right by the same amount.
                dst[i] = std::rotr(uint8_t(s[i] ^ k[0]), k[0] & 7);
                dst[i + 1] = std::rotr(uint8_t(s[i + 1] ^ k[1]), k[1] & 7);
                dst[i + 2] = std::rotr(uint8_t(s[i + 2] ^ k[2]), k[2] & 7);
                dst[i + 3] = std::rotr(uint8_t(s[i + 3] ^ k[3]), k[3] & 7);
            }
        }
        dst[i] = std::rotr(uint8_t(s[i] ^ k[p]), k[p] & 7);
        p = (p + 1) & 3;
        ++i;
    }
    // Saved so the next decrypt on this key continues at the right key byte.
    rec.decryptPhase = p;
    return true;
}

void encryption_rotate_stream::release() {
    delete this;
}

} // namespace kest
