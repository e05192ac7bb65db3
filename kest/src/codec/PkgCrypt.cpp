// Crypt table, name hash and the two table ciphers of the package format.
#include <algorithm>
#include "kest/codec/PkgCrypt.h"

#include <cstring>

namespace kest {

namespace {

// Five rows of 256 entries; row t starts at 256 * t.
struct CryptTables {
    uint32_t crypt[CRYPT_TABLE_SIZE];

    CryptTables() {
        uint32_t seed = 0x00100001;
        // Each entry takes two steps of the seed recurrence, its upper 16 bits from the first and
        // its lower 16 bits from the second. The outer loop runs over the byte value, so column c
        // is filled across all five rows before c + 1; changing this order changes every entry and
        // every stored hash.
        for (uint32_t c = 0; c < 256; ++c) {
            for (uint32_t t = 0; t < 5; ++t) {
                seed = (seed * 125 + 3) % 0x2AAAAB;
                const uint32_t high = seed & 0xFFFF;
                seed = (seed * 125 + 3) % 0x2AAAAB;
                const uint32_t low = seed & 0xFFFF;
                crypt[256 * t + c] = (high << 16) | low;
            }
        }
    }
};

// Built once; the initialisation of a function-local static is thread-safe.
const CryptTables& tables() {
    static const CryptTables t;
    return t;
}

// The byte substitution P. Derived once by this procedure and fixed
// forever, since stored packages depend on it: start from the identity
// 0..255, x = 0x4D504B31; for i from 255 down to 1:
// x = x * 1664525 + 1013904223 (mod 2^32), j = (x >> 16) mod (i + 1),
// swap P[i] and P[j].
constexpr uint8_t kSubst[256] = {
    0x7A, 0x4C, 0x7B, 0x24, 0xBF, 0xC4, 0x81, 0x0D, 0x89, 0x29, 0x84, 0xF2, 0x4E, 0x16, 0x99, 0x7D, 0xD6, 0xE2, 0xFD,
    0x3E, 0x6A, 0x01, 0xCF, 0x23, 0xB7, 0xDE, 0xC9, 0xAB, 0x3F, 0x7F, 0x6E, 0x88, 0xFF, 0x1C, 0xDD, 0x95, 0x37, 0x50,
    0x07, 0x5F, 0xD4, 0x0E, 0xF4, 0xA8, 0x35, 0xCA, 0xBD, 0x2C, 0xF7, 0xEB, 0x97, 0x00, 0xB6, 0x38, 0x8F, 0x53, 0x14,
    0xE0, 0xCB, 0xA7, 0x68, 0x1B, 0x57, 0x51, 0x21, 0x08, 0xF5, 0x6D, 0x63, 0x9F, 0xFC, 0x92, 0x62, 0x67, 0xBA, 0xC3,
    0xDC, 0x4D, 0x18, 0xC8, 0x59, 0x34, 0x7C, 0x54, 0x71, 0x9E, 0xA9, 0x0A, 0x44, 0x17, 0xC7, 0xBC, 0x82, 0x70, 0x12,
    0xE6, 0x79, 0xD8, 0x2E, 0xD2, 0x80, 0xCE, 0x75, 0x8D, 0x2A, 0x60, 0x22, 0xB1, 0x96, 0x78, 0xF1, 0x6B, 0x4B, 0x5B,
    0x76, 0xF0, 0x03, 0xC2, 0xE8, 0x86, 0xEA, 0x3C, 0x4A, 0xFB, 0xE9, 0xD1, 0x3B, 0x32, 0xAD, 0xE1, 0x06, 0xEE, 0x3A,
    0x90, 0xEC, 0xBB, 0xAC, 0x47, 0x8B, 0xC1, 0x0B, 0xAA, 0x1D, 0x4F, 0x09, 0x40, 0xA6, 0x30, 0x36, 0xF3, 0x65, 0xF9,
    0x8C, 0xED, 0x66, 0x9B, 0x02, 0xA2, 0x9A, 0xBE, 0x55, 0x61, 0xB4, 0xC0, 0xD9, 0x85, 0xAF, 0xAE, 0x91, 0x5C, 0xEF,
    0x13, 0x83, 0x77, 0x45, 0xD0, 0x72, 0x39, 0x73, 0x93, 0xE5, 0x49, 0x1E, 0x64, 0xA4, 0x0F, 0xB0, 0xCD, 0xD3, 0x10,
    0x6F, 0xA1, 0x1A, 0x33, 0x2D, 0xD5, 0x69, 0x87, 0x5D, 0x19, 0x48, 0x5A, 0xB5, 0x94, 0xE4, 0x8A, 0x8E, 0xB9, 0x6C,
    0xC6, 0x42, 0x11, 0x2F, 0xF8, 0x26, 0xDB, 0x98, 0xCC, 0x20, 0xD7, 0xE7, 0xFE, 0xB3, 0x1F, 0x27, 0x05, 0xDF, 0x74,
    0x58, 0x52, 0xB2, 0xB8, 0x0C, 0x2B, 0x9C, 0x5E, 0x9D, 0x43, 0x04, 0x7E, 0x31, 0xC5, 0xA3, 0x56, 0x25, 0xE3, 0x28,
    0xA0, 0xF6, 0xDA, 0x46, 0xA5, 0xFA, 0x3D, 0x15, 0x41,
};

// Built at compile time as q[kSubst[b]] = b, so q undoes kSubst; this holds only while kSubst
// stays a permutation.
struct InverseSubst {
    uint8_t q[256];
    constexpr InverseSubst() : q() {
        for (unsigned b = 0; b < 256; ++b) q[kSubst[b]] = uint8_t(b);
    }
};
constexpr InverseSubst kInverse;

// 'A'..'Z' to 'a'..'z'; every other byte stays.
inline uint32_t foldByte(uint32_t b) {
    // The unsigned subtraction wraps bytes below 'A' to large values, so one comparison checks the
    // range. For example, 'C' (0x43) gives 2 and becomes 'c'; '0' (0x30) wraps and stays.
    return (b - 'A' < 26u) ? (b | 0x20) : b;
}

using CipherFn = bool (*)(void*, uint32_t, uint32_t);

// maskBit is the bit of the caller's mask that selects this row; a row with 0 never matches.
struct CipherRow {
    uint32_t maskBit;
    CipherFn encrypt;
    CipherFn decrypt;
};

// Row 0 is never looked at; rows 3 to 7 are free.
constexpr CipherRow kCiphers[8] = {
    {0, nullptr, nullptr},
    {CIPHER_SUBSTITUTE, substituteEncrypt, substituteDecrypt},
    {CIPHER_KEYSTREAM, keystreamCipher, keystreamCipher},
    {0, nullptr, nullptr},
    {0, nullptr, nullptr},
    {0, nullptr, nullptr},
    {0, nullptr, nullptr},
    {0, nullptr, nullptr},
};

} // namespace

// Points into the function-local static, so it stays valid for the rest of the program.
const uint32_t* cryptTable() {
    return tables().crypt;
}

// A type above 4 is clamped to row 4. A null name returns the starting seed1, the same as an empty
// name. Each UTF-16 unit feeds its low byte, then its high byte only when nonzero, so ASCII text
// hashes like its 8-bit bytes. Folding is applied per byte, so a high byte in 'A'..'Z' is folded
// too.
uint32_t hashName(const char16_t* name, uint32_t type) {
    if (type > 4) type = 4;
    const uint32_t* row = tables().crypt + 256 * type;
    uint32_t seed1 = 0x7FED7FED;
    uint32_t seed2 = 0xEEEEEEEE;
    if (!name) return seed1;
    auto feed = [&](uint32_t b) {
        const uint32_t ch = foldByte(b);
        seed1 = row[ch] ^ (seed1 + seed2);
        seed2 = ch + seed1 + seed2 + (seed2 << 5) + 3;
    };
    for (; *name; ++name) {
        const uint32_t u = *name;
        feed(u & 0xFF);
        if (u >> 8) feed(u >> 8);
    }
    return seed1;
}

// Each chain matches hashName with types 0, 1 and 2, null name included, so the result equals
// makePkgHashKey; any change to hashName has to be made here as well.
tagPkgHashKey hashNameKey(const char16_t* name) {
    // The three hashes are independent chains, so interleaving them costs
    // little more than one.
    const uint32_t* crypt = tables().crypt;
    uint32_t a1 = 0x7FED7FED, b1 = 0x7FED7FED, c1 = 0x7FED7FED;
    uint32_t a2 = 0xEEEEEEEE, b2 = 0xEEEEEEEE, c2 = 0xEEEEEEEE;
    auto feed = [&](uint32_t b) {
        const uint32_t ch = foldByte(b);
        a1 = crypt[ch] ^ (a1 + a2);
        b1 = crypt[256 + ch] ^ (b1 + b2);
        c1 = crypt[512 + ch] ^ (c1 + c2);
        a2 = ch + a1 + a2 + (a2 << 5) + 3;
        b2 = ch + b1 + b2 + (b2 << 5) + 3;
        c2 = ch + c1 + c2 + (c2 << 5) + 3;
    };
    for (; name && *name; ++name) {
        const uint32_t u = *name;
        feed(u & 0xFF);
        if (u >> 8) feed(u >> 8);
    }
    return tagPkgHashKey{a1, b1, c1};
}

const uint8_t* substitutionTable() {
    return kSubst;
}
const uint8_t* substitutionInverseTable() {
    return kInverse.q;
}

// The key is ignored.
bool substituteEncrypt(void* buffer, uint32_t length, uint32_t) {
    substituteBytes(fastestCipherPath(), static_cast<uint8_t*>(buffer), length, kSubst);
    return true;
}

bool substituteDecrypt(void* buffer, uint32_t length, uint32_t) {
    substituteBytes(fastestCipherPath(), static_cast<uint8_t*>(buffer), length, kInverse.q);
    return true;
}

// kCiphers lists this one function for both directions.
bool keystreamCipher(void* buffer, uint32_t length, uint32_t key) {
    keystreamBytes(fastestCipherPath(), static_cast<uint8_t*>(buffer), length, key);
    return true;
}

namespace {

// Returns false for a null or empty buffer, and for a nonzero mask that selects no row; a zero
// mask succeeds without touching the data.
bool runCiphers(void* buffer, uint32_t length, uint32_t key, uint32_t mask, bool encrypt) {
    if (!buffer || length == 0) return false;
    if (mask == 0) return true;
    bool matched = false;
    // Enciphering runs the rows upwards and deciphering downwards, so that
    // a mask naming several ciphers deciphers what it enciphered.
    for (int i = 1; i < 8; ++i) {
        // With i = 1 enciphering uses row 1 and deciphering row 7. A mask of CIPHER_SUBSTITUTE |
        // CIPHER_KEYSTREAM therefore enciphers by substitution then keystream, and deciphers by
        // keystream then the inverse substitution.
        const CipherRow& row = kCiphers[encrypt ? i : 8 - i];
        if (!(mask & row.maskBit)) continue;
        matched = true;
        const CipherFn fn = encrypt ? row.encrypt : row.decrypt;
        if (fn && !fn(buffer, length, key)) return false;
    }
    return matched;
}

} // namespace

bool encryptBuffer(void* buffer, uint32_t length, uint32_t key, uint32_t mask) {
    return runCiphers(buffer, length, key, mask, true);
}

bool decryptBuffer(void* buffer, uint32_t length, uint32_t key, uint32_t mask) {
    return runCiphers(buffer, length, key, mask, false);
}

bool decryptCopy(void* dest, const void* source, uint32_t length, uint32_t key, uint32_t mask) {
    if (!dest || !source || length == 0) return false;
    // A substitution-only mask takes the one-pass copy-and-substitute path instead of copying
    // first; every other mask copies and then deciphers in place. memcpy requires that dest and
    // source do not overlap.
    if (mask == CIPHER_SUBSTITUTE) {
        substituteBytes(fastestCipherPath(), static_cast<uint8_t*>(dest), static_cast<const uint8_t*>(source), length,
                        kInverse.q);
        return true;
    }
    std::memcpy(dest, source, length);
    return decryptBuffer(dest, length, key, mask);
}

} // namespace kest
