// The implementations of the byte substitution and the keystream cipher:
// the portable ones, which follow the definitions, and the vector ones for
// x86-64 processors, chosen at run time. Every path gives the same bytes.
#include <algorithm>
#include <cstring>

#include "kest/codec/PkgCrypt.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define KEST_X86_KERNELS 1
#include <immintrin.h>
#endif

namespace kest {

namespace {

// ------------------------------------------------------------ portable

// The substitutions write dst[i] = table[src[i]]; dst and src are the same
// bytes or apart.
void substitutePortable(uint8_t* dst, const uint8_t* src, uint32_t n, const uint8_t* table) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = table[src[i]];
}

// The keystream's table T: row 4 of the crypt table read as 128 64-bit
// values, entry 1024 + 2j the low half of T[j] and entry 1025 + 2j the high.
struct StreamTable {
    uint64_t t[128];
    StreamTable() {
        const uint32_t* crypt = cryptTable();
        for (uint32_t j = 0; j < 128; ++j) t[j] = uint64_t(crypt[1024 + 2 * j]) | (uint64_t(crypt[1025 + 2 * j]) << 32);
    }
};

const uint64_t* streamTable() {
    static const StreamTable table;
    return table.t;
}

uint64_t nextKey(uint64_t K) {
    return ((~K << 42) + 0x1111111111111111ull) | (K >> 22);
}

// The cipher's state between words: the key schedule K and the sum S.
struct KeystreamState {
    uint64_t K;
    uint64_t S;

    explicit KeystreamState(uint32_t key)
        : K((uint64_t(0xFFFFFFFFu) << 32) | uint32_t(~(key ^ 0xEEEEEEEEu))), S(0xEEEEEEEEEEEEEEEEull) {}

    // Enciphers `words` 8-byte words at p, word by word.
    void run(uint8_t* p, uint64_t words, const uint64_t* T) {
        for (uint64_t i = 0; i < words; ++i, p += 8) {
            S += T[K & 0x7F];
            uint64_t w;
            std::memcpy(&w, p, 8);
            w ^= K + S;
            std::memcpy(p, &w, 8);
            K = nextKey(K);
            S = S + (S << 10) + 3;
        }
    }
};

// The last n mod 8 bytes: byte i of the remainder is XORed with byte
// r - 1 - i of the key left by the last word.
void keystreamRemainder(uint8_t* p, uint32_t r, uint64_t K) {
    for (uint32_t i = 0; i < r; ++i) p[i] ^= uint8_t(K >> (8 * (r - 1 - i)));
}

void keystreamPortable(uint8_t* p, uint32_t n, uint32_t key) {
    const uint64_t* T = streamTable();
    KeystreamState st(key);
    st.run(p, n / 8, T);
    keystreamRemainder(p + (n & ~7u), n % 8, st.K);
}

// ------------------------------------------------------ interleaved keystream

// With U_n = S_n + T[K_n], the word n is XORed with K_n + U_n and
// U_{n+1} = 1025 U_n + 3 + T[K_{n+1}]. Eight steps of that recurrence are
// U_{n+8} = 1025^8 U_n + c_n, c_n a sum over the eight table values that
// follow. The key schedule K does not depend on the sum; it enters a cycle
// of 64 words within a few words of the start, so once it has, K_n and c_n
// repeat every 64 words and come from two tables. Eight lanes then carry
// U for eight consecutive words, each stepping eight words at a time.
constexpr uint32_t KS_LANES = 8;
constexpr uint32_t KS_CYCLE = 64;
constexpr uint32_t KS_SETTLE = 8;      // words run one by one before the cycle is taken
constexpr uint32_t KS_MIN_WORDS = 512; // below this, building the tables costs more than it saves

constexpr uint64_t power1025(int e) {
    uint64_t r = 1;
    for (int i = 0; i < e; ++i) r *= 1025;
    return r;
}

struct KeystreamPlan {
    uint64_t k[KS_CYCLE]; // K of the word (PRE + j) mod 64 past the settling words
    uint64_t c[KS_CYCLE]; // c of that word
    uint64_t u[KS_LANES]; // U of the first eight words past the settling words

    // False when the key schedule has not entered the cycle of 64 by then.
    bool build(const KeystreamState& st, const uint64_t* T) {
        uint64_t K = st.K;
        uint64_t t[KS_CYCLE];
        for (uint32_t j = 0; j < KS_CYCLE; ++j) {
            k[j] = K;
            t[j] = T[K & 0x7F];
            K = nextKey(K);
        }
        if (K != k[0]) return false;
        for (uint32_t j = 0; j < KS_CYCLE; ++j) {
            uint64_t sum = 0;
            for (uint32_t m = 1; m <= KS_LANES; ++m) sum = sum * 1025 + 3 + t[(j + m) % KS_CYCLE];
            c[j] = sum;
        }
        u[0] = st.S + t[0];
        for (uint32_t l = 1; l < KS_LANES; ++l) u[l] = u[l - 1] * 1025 + 3 + t[l];
        return true;
    }
};

// The lanes' loop, compiled once per instruction set by its callers.
[[gnu::always_inline]] inline void keystreamLanesBody(uint8_t* p, uint64_t words, KeystreamPlan& plan) {
    constexpr uint64_t step = power1025(KS_LANES);
    uint64_t u[KS_LANES];
    std::memcpy(u, plan.u, sizeof u);
    uint32_t j = 0;
    uint64_t n = 0;
    for (; n + KS_LANES <= words; n += KS_LANES, p += 8 * KS_LANES) {
        uint64_t w[KS_LANES];
        std::memcpy(w, p, sizeof w);
        for (uint32_t l = 0; l < KS_LANES; ++l) {
            w[l] ^= plan.k[j + l] + u[l];
            u[l] = u[l] * step + plan.c[j + l];
        }
        std::memcpy(p, w, sizeof w);
        j = (j + KS_LANES) % KS_CYCLE;
    }
    for (uint32_t l = 0; n < words; ++n, ++l, p += 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        w ^= plan.k[j + l] + u[l];
        std::memcpy(p, &w, 8);
    }
}

void keystreamLanesGeneric(uint8_t* p, uint64_t words, KeystreamPlan& plan) {
    keystreamLanesBody(p, words, plan);
}

#if KEST_X86_KERNELS
[[gnu::target("avx2")]] void keystreamLanesAvx2(uint8_t* p, uint64_t words, KeystreamPlan& plan) {
    keystreamLanesBody(p, words, plan);
}
[[gnu::target("avx512f,avx512dq,avx512bw,avx512vl")]] void keystreamLanesAvx512(uint8_t* p, uint64_t words,
                                                                                KeystreamPlan& plan) {
    keystreamLanesBody(p, words, plan);
}
#endif

void keystreamInterleaved(CipherPath path, uint8_t* p, uint32_t n, uint32_t key) {
    const uint64_t* T = streamTable();
    const uint32_t words = n / 8;
    if (words < KS_MIN_WORDS) return keystreamPortable(p, n, key);
    KeystreamState st(key);
    st.run(p, KS_SETTLE, T);
    KeystreamPlan plan;
    if (!plan.build(st, T)) {
        st.run(p + 8 * KS_SETTLE, words - KS_SETTLE, T);
        return keystreamRemainder(p + 8 * words, n % 8, st.K);
    }
    uint8_t* q = p + 8 * KS_SETTLE;
    const uint64_t rest = words - KS_SETTLE;
#if KEST_X86_KERNELS
    if (path == CipherPath::Avx512)
        keystreamLanesAvx512(q, rest, plan);
    else if (path == CipherPath::Avx2)
        keystreamLanesAvx2(q, rest, plan);
    else
#endif
        keystreamLanesGeneric(q, rest, plan);
    keystreamRemainder(p + 8 * words, n % 8, plan.k[rest % KS_CYCLE]);
}

// ------------------------------------------------------ vector substitution

#if KEST_X86_KERNELS

// AVX2 has a 16-entry byte lookup (vpshufb) that gives 0 for an index with
// its top bit set. The table is cut into sixteen rows of 16; a byte v below
// 128 is looked up in rows 0..7 with the index v - 16k (signed, saturating),
// which keeps v's low nibble and stays non-negative exactly for the rows
// k <= v / 16. Storing each row XORed with the row before it makes the XOR
// of those lookups the entry of row v / 16. Bytes from 128 up do the same
// with v - 128 in rows 8..15; the other half's index stays negative.
[[gnu::target("avx2")]] void substituteAvx2(uint8_t* dst, const uint8_t* src, uint32_t n, const uint8_t* table) {
    __m256i rows[16];
    for (int i = 0; i < 16; ++i) {
        __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * i));
        if (i % 8) row = _mm_xor_si128(row, _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * (i - 1))));
        rows[i] = _mm256_broadcastsi128_si256(row);
    }
    const __m256i sixteen = _mm256_set1_epi8(16);
    const __m256i flip = _mm256_set1_epi8(char(0x80));
    // Two vectors per step, so that their lookups overlap.
    uint32_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
        __m256i lo0 = x0, lo1 = x1;
        __m256i hi0 = _mm256_xor_si256(x0, flip), hi1 = _mm256_xor_si256(x1, flip);
        __m256i a0 = _mm256_shuffle_epi8(rows[0], lo0), a1 = _mm256_shuffle_epi8(rows[0], lo1);
        __m256i b0 = _mm256_shuffle_epi8(rows[8], hi0), b1 = _mm256_shuffle_epi8(rows[8], hi1);
        for (int k = 1; k < 8; ++k) {
            lo0 = _mm256_subs_epi8(lo0, sixteen);
            lo1 = _mm256_subs_epi8(lo1, sixteen);
            hi0 = _mm256_subs_epi8(hi0, sixteen);
            hi1 = _mm256_subs_epi8(hi1, sixteen);
            a0 = _mm256_xor_si256(a0, _mm256_shuffle_epi8(rows[k], lo0));
            a1 = _mm256_xor_si256(a1, _mm256_shuffle_epi8(rows[k], lo1));
            b0 = _mm256_xor_si256(b0, _mm256_shuffle_epi8(rows[8 + k], hi0));
            b1 = _mm256_xor_si256(b1, _mm256_shuffle_epi8(rows[8 + k], hi1));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a0, b0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), _mm256_xor_si256(a1, b1));
    }
    substitutePortable(dst + i, src + i, n - i, table);
}

// AVX-512 VBMI looks bytes up in a 128-entry table held in two registers
// (vpermi2b, the index's top bit ignored): one lookup in each half of the
// table, the byte's top bit choosing between them.
[[gnu::target("avx512f,avx512bw,avx512vbmi")]] void substituteAvx512(uint8_t* dst, const uint8_t* src, uint32_t n,
                                                                     const uint8_t* table) {
    const __m512i t0 = _mm512_loadu_si512(table);
    const __m512i t1 = _mm512_loadu_si512(table + 64);
    const __m512i t2 = _mm512_loadu_si512(table + 128);
    const __m512i t3 = _mm512_loadu_si512(table + 192);
    uint32_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i x = _mm512_loadu_si512(src + i);
        const __m512i low = _mm512_permutex2var_epi8(t0, x, t1);
        const __m512i high = _mm512_permutex2var_epi8(t2, x, t3);
        const __mmask64 top = _mm512_movepi8_mask(x);
        _mm512_storeu_si512(dst + i, _mm512_mask_blend_epi8(top, low, high));
    }
    if (i < n) {
        // The tail through a masked load and store of the same lookups.
        const __mmask64 m = (1ull << (n - i)) - 1;
        const __m512i x = _mm512_maskz_loadu_epi8(m, src + i);
        const __m512i low = _mm512_permutex2var_epi8(t0, x, t1);
        const __m512i high = _mm512_permutex2var_epi8(t2, x, t3);
        const __mmask64 top = _mm512_movepi8_mask(x);
        _mm512_mask_storeu_epi8(dst + i, m, _mm512_mask_blend_epi8(top, low, high));
    }
}

bool cpuHas(CipherPath path) {
    __builtin_cpu_init();
    if (path == CipherPath::Avx2) return __builtin_cpu_supports("avx2");
    if (path == CipherPath::Avx512)
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512vbmi");
    return true;
}

#else

bool cpuHas(CipherPath path) {
    return path == CipherPath::Portable;
}

#endif

} // namespace

bool cipherPathAvailable(CipherPath path) {
    static const bool avx2 = cpuHas(CipherPath::Avx2);
    static const bool avx512 = cpuHas(CipherPath::Avx512);
    switch (path) {
    case CipherPath::Portable:
        return true;
    case CipherPath::Avx2:
        return avx2;
    case CipherPath::Avx512:
        return avx512;
    }
    return false;
}

CipherPath fastestCipherPath() {
    static const CipherPath best = cipherPathAvailable(CipherPath::Avx512) ? CipherPath::Avx512
                                   : cipherPathAvailable(CipherPath::Avx2) ? CipherPath::Avx2
                                                                           : CipherPath::Portable;
    return best;
}

void substituteBytes(CipherPath path, uint8_t* dst, const uint8_t* src, uint32_t n, const uint8_t* table) {
#if KEST_X86_KERNELS
    if (path == CipherPath::Avx512 && cipherPathAvailable(path)) return substituteAvx512(dst, src, n, table);
    if (path == CipherPath::Avx2 && cipherPathAvailable(path)) return substituteAvx2(dst, src, n, table);
#endif
    substitutePortable(dst, src, n, table);
}

void substituteBytes(CipherPath path, uint8_t* p, uint32_t n, const uint8_t* table) {
    substituteBytes(path, p, p, n, table);
}

void keystreamBytes(CipherPath path, uint8_t* p, uint32_t n, uint32_t key) {
    if (path == CipherPath::Portable || !cipherPathAvailable(path)) return keystreamPortable(p, n, key);
    keystreamInterleaved(path, p, n, key);
}

KeystreamPieces::KeystreamPieces(uint32_t key, uint32_t total) : m_K(0), m_S(0), m_left(total) {
    const KeystreamState st(key);
    m_K = st.K;
    m_S = st.S;
}

void KeystreamPieces::apply(void* piece, uint32_t length) {
    uint8_t* p = static_cast<uint8_t*>(piece);
    length = std::min(length, m_left);
    m_left -= length;
    KeystreamState st(0);
    st.K = m_K;
    st.S = m_S;
    st.run(p, length / 8, streamTable());
    m_K = st.K;
    m_S = st.S;
    // Only the unit's last piece has a remainder.
    keystreamRemainder(p + (length & ~7u), length % 8, m_K);
}

} // namespace kest
