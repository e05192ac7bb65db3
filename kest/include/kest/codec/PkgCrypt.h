#pragma once
// Name hashing, ciphers and codecs of the package format.
//
// The crypt table is built once per process on first use (thread-safe).
// All decompression of the process is serialised by one lock
// (decompressLock); compression takes no lock.
#include <cstdint>
#include <functional>
#include <mutex>

#include "kest/base/String.h"
#include "kest/pkg/PkgStruct.h"

namespace kest {

// ---------------------------------------------------------------- hashing

constexpr uint32_t CRYPT_TABLE_SIZE = 1280; // five rows of 256

// The crypt table (1280 entries), built on first use.
const uint32_t* cryptTable();

// Name hash of type 0 to 4 over the UTF-16 code units of a null-terminated
// name: each unit feeds its low byte, then its high byte when that is not
// zero; ASCII letters are folded to lower case byte by byte. A null name
// hashes like the empty one. Types outside 0..4 are clamped to 4.
uint32_t hashName(const char16_t* name, uint32_t type);
inline uint32_t hashName(const WString& name, uint32_t type) {
    return hashName(name.c_str(), type);
}

// The hash key of an entry name: its name hashes of types 0, 1 and 2,
// computed in one pass over the name.
tagPkgHashKey hashNameKey(const char16_t* name);
inline tagPkgHashKey hashNameKey(const WString& name) {
    return hashNameKey(name.c_str());
}

// ---------------------------------------------------------------- ciphers

// Cipher mask bits (4 bits of the block flags).
constexpr uint32_t CIPHER_SUBSTITUTE = 0x2; // byte substitution
constexpr uint32_t CIPHER_KEYSTREAM = 0x4;  // keystream cipher

// Byte substitution: every byte b becomes P[b] (encipher) or Q[b]
// (decipher), Q being the inverse of P. The permutation is part of the
// file format. The key is not used. Always true.
bool substituteEncrypt(void* buffer, uint32_t length, uint32_t key);
bool substituteDecrypt(void* buffer, uint32_t length, uint32_t key);
// The permutation P and its inverse Q (256 entries each).
const uint8_t* substitutionTable();
const uint8_t* substitutionInverseTable();

// Keystream cipher: XORs the buffer with a keystream derived from the key
// and the crypt table; its own inverse. Always true.
bool keystreamCipher(void* buffer, uint32_t length, uint32_t key);

// The keystream cipher over one enciphered unit of `total` bytes given in
// consecutive pieces: the same bytes as keystreamCipher over the whole unit,
// provided every piece but the last is a multiple of 8 bytes long.
class KeystreamPieces {
public:
    KeystreamPieces(uint32_t key, uint32_t total);
    void apply(void* piece, uint32_t length);

private:
    uint64_t m_K, m_S;
    uint32_t m_left;
};

// The two ciphers run through one of several implementations that give the
// same bytes: the portable one, which follows the cipher's definition word
// by word and byte by byte, and vector ones chosen at run time for the
// processor (x86-64 with AVX2, or with AVX-512 VBMI). The functions above
// use the fastest available; tests hold each one against the portable one.
enum class CipherPath { Portable, Avx2, Avx512 };
// Whether the path can run on this processor (the portable one always can).
bool cipherPathAvailable(CipherPath path);
// The fastest path available, the one the cipher functions use.
CipherPath fastestCipherPath();
// Replaces every byte b of p[0..n) by table[b]. An unavailable path runs
// the portable one.
void substituteBytes(CipherPath path, uint8_t* p, uint32_t n, const uint8_t* table);
// The same from src[0..n) into dst[0..n), which are the same bytes or do
// not overlap.
void substituteBytes(CipherPath path, uint8_t* dst, const uint8_t* src, uint32_t n, const uint8_t* table);
// The keystream cipher over p[0..n) with the given path. The vector paths
// run eight interleaved copies of the keystream's sum (a linear recurrence
// that can step eight words at once) and take the key schedule, which
// settles into a cycle of 64 words, from a table: short buffers and a key
// schedule that does not settle run the portable path.
void keystreamBytes(CipherPath path, uint8_t* p, uint32_t n, uint32_t key);

// Applies every cipher whose bit is in mask, in ascending bit order.
// False for a null buffer or a length of 0, true without change for mask
// 0, false when the mask holds no bit of a known cipher (e.g. 0x1, 0x8).
bool encryptBuffer(void* buffer, uint32_t length, uint32_t key, uint32_t mask);
bool decryptBuffer(void* buffer, uint32_t length, uint32_t key, uint32_t mask);
// Deciphers `length` bytes of source into dest (apart from each other): the
// bytes and the result decryptBuffer gives on a copy of the source. The
// source is left alone, and the byte substitution alone reads it once on
// its way to dest, which saves the copy; other masks copy first.
bool decryptCopy(void* dest, const void* source, uint32_t length, uint32_t key, uint32_t mask);

// ---------------------------------------------------------------- codecs

// Compression methods (4 bits of the block flags).
constexpr uint32_t CODEC_STORED = 0;
constexpr uint32_t CODEC_LZMA = 1;
constexpr uint32_t CODEC_BZIP2 = 2;
constexpr uint32_t CODEC_COUNT = 3;

constexpr uint32_t LZMA_PROPS_BYTES = 5;

// The output capacity callers give compressBuffer for n source bytes.
constexpr uint64_t compressCapacity(uint32_t n) {
    return 2 * uint64_t(n) + 1024;
}

// Compresses sourceLength bytes with the codec of `method` into dest.
// destLength is the capacity on entry and the output length on success.
// False for null pointers, a source length of 0, an unknown method, or a
// failure of the codec (including output that does not fit).
// Stored copies min(sourceLength, capacity) bytes and leaves destLength.
// LZMA writes the 5 property bytes first (level 5, other settings default).
// bzip2 uses block size 9 and work factor 30.
bool compressBuffer(void* dest, uint32_t* destLength, const void* source, uint32_t sourceLength, uint32_t method);

// While one lives, the LZMA encoder of the calling thread keeps its large
// work blocks between compressions instead of allocating and first touching
// them for every entry; they are freed when it ends. A thread that packs
// many entries makes one around its loop. Scopes nest; each belongs to the
// thread that made it.
class CompressionScratch {
public:
    CompressionScratch();
    ~CompressionScratch();
    CompressionScratch(const CompressionScratch&) = delete;
    CompressionScratch& operator=(const CompressionScratch&) = delete;

private:
    void* m_blocks;
    void* m_previous;
};

// Decompresses into dest, never writing more than its capacity; damaged or
// truncated input yields false. destLength becomes the number of bytes
// produced. LZMA streams carry no length: their output stops at the
// capacity. A bzip2 stream that does not end within the capacity fails.
// Holds decompressLock().
bool decompressBuffer(void* dest, uint32_t* destLength, const void* source, uint32_t sourceLength, uint32_t method);

// Decompresses exactly `size` bytes into memory obtained from `reserve`,
// which is asked for at least n bytes that keep the output produced so far
// and returns their address (null: failure). The memory asked for grows with
// the output (from what the packed bytes plausibly give, doubling), so a
// damaged size field costs no more memory than the data really decodes to.
// True when the codec produced `size` bytes (a bzip2 stream must also end
// there). Holds decompressLock().
using ReserveFn = std::function<uint8_t*(uint32_t)>;
bool decompressGrowing(const void* source, uint32_t sourceLength, uint32_t size, uint32_t method,
                       const ReserveFn& reserve);

// The one process-wide decompression lock.
std::mutex& decompressLock();

} // namespace kest
