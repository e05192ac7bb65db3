#pragma once
// Keyed rotate-and-XOR ciphers for message buffers.
//
// A caller registers a 4-byte key with addKey, receives a handle to the key
// record and passes that handle with every buffer. Results are written to a
// work buffer owned by the cipher object and stay valid until the next call
// on the same object. An object is used by one thread at a time.
#include <cstdint>
#include <cstddef>
#include <map>

namespace kest {

class IEncryption {
public:
    IEncryption() = default;
    IEncryption(const IEncryption&) = delete;
    IEncryption& operator=(const IEncryption&) = delete;

    // False when len < 4. Otherwise registers the first 4 bytes of data as a
    // key under a new id and sets handle to its record and recordSize to
    // the record's size.
    virtual bool addKey(const void* data, uint32_t len, void*& handle, uint32_t& recordSize) = 0;
    // False when no record with the handle's id is registered.
    virtual bool removeKey(void* handle) = 0;
    // out points into the work buffer, outLen = len.
    virtual bool encrypt(const void* src, uint32_t len, const uint8_t*& out, uint32_t& outLen, void* handle) = 0;
    virtual bool decrypt(const void* src, uint32_t len, const uint8_t*& out, uint32_t& outLen, void* handle) = 0;
    // Destroys the object (made with new).
    virtual void release() = 0;
    virtual ~IEncryption() = default;
};

// Size of the work buffer for a buffer of len bytes: the next multiple of
// 256 above len + 4.
constexpr uint32_t encryptionWorkSize(uint32_t len) {
    return 256 * ((len + 4) / 256 + 1);
}

// Work buffer shared by both ciphers: grown with the C allocator, never
// shrunk.
class EncryptionWorkBuffer {
public:
    EncryptionWorkBuffer() = default;
    ~EncryptionWorkBuffer();
    EncryptionWorkBuffer(const EncryptionWorkBuffer&) = delete;
    EncryptionWorkBuffer& operator=(const EncryptionWorkBuffer&) = delete;
    // A buffer of at least len + 4 bytes, or null when memory runs out.
    uint8_t* ensure(uint32_t len);
    uint32_t size() const { return m_size; }

private:
    uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
};

// Whole 32-bit words: word i becomes ROR(w, k[i mod 4] mod 32) XOR K32,
// where K32 is the key read little-endian; the last len mod 4 bytes are
// copied unchanged. No state between calls.
class encryption_rotate : public IEncryption {
public:
    struct KeyRecord {
        uint32_t id;
        uint8_t key[4];
    };

    encryption_rotate() = default;
    ~encryption_rotate() override = default;

    bool addKey(const void* data, uint32_t len, void*& handle, uint32_t& recordSize) override;
    bool removeKey(void* handle) override;
    bool encrypt(const void* src, uint32_t len, const uint8_t*& out, uint32_t& outLen, void* handle) override;
    bool decrypt(const void* src, uint32_t len, const uint8_t*& out, uint32_t& outLen, void* handle) override;
    void release() override;

    uint32_t workBufferSize() const { return m_work.size(); }
    size_t keyCount() const { return m_keys.size(); }

private:
    std::map<uint32_t, KeyRecord> m_keys;
    EncryptionWorkBuffer m_work;
};

// Byte keystream with a phase carried between calls, so that a message cut
// into pieces anywhere scrambles like the whole: byte b under key byte k
// becomes ROL8(b, k mod 8) XOR k, the key byte index advancing mod 4.
// Encrypt and decrypt keep separate phases.
class encryption_rotate_stream : public IEncryption {
public:
    struct KeyRecord {
        uint32_t id;
        uint8_t key[4];
        uint32_t decryptPhase;
        uint32_t encryptPhase;
    };

    encryption_rotate_stream() = default;
    ~encryption_rotate_stream() override = default;

    bool addKey(const void* data, uint32_t len, void*& handle, uint32_t& recordSize) override;
    bool removeKey(void* handle) override;
    bool encrypt(const void* src, uint32_t len, const uint8_t*& out, uint32_t& outLen, void* handle) override;
    bool decrypt(const void* src, uint32_t len, const uint8_t*& out, uint32_t& outLen, void* handle) override;
    void release() override;

    uint32_t workBufferSize() const { return m_work.size(); }
    size_t keyCount() const { return m_keys.size(); }

private:
    std::map<uint32_t, KeyRecord> m_keys;
    EncryptionWorkBuffer m_work;
};

static_assert(sizeof(encryption_rotate::KeyRecord) == 8);
static_assert(sizeof(encryption_rotate_stream::KeyRecord) == 16);

} // namespace kest
