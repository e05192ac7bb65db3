// Throughput of the name hash, the table ciphers, the codecs and the
// decoding streams. The decoders run side by side with direct calls of the
// bzip2 library and the LZMA SDK on the same data.
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "LzmaDec.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/stream/LzmaStream.h"
#include "kest/stream/MemStream.h"
#include "kest/stream/StreamHelper.h"

using namespace kest;

namespace {

using Bytes = std::vector<uint8_t>;

// Text-like content with some binary stretches, 8 MiB.
const Bytes& plainData() {
    // Built once on first use with a fixed seed (42), so every run and every codec sees identical
    // bytes. About one step in 16 appends 64 random bytes; the others append one of the 12 words.
    static const Bytes data = [] {
        static const char* words[] = {"texture ", "model ",    "sound\\", "data\\", "effect_", "scene ",
                                      "0123 ",    "level\r\n", "npc ",    "item ",  "skill ",  "map_"};
        std::mt19937 rng(42);
        Bytes v;
        const size_t n = 8u << 20;
        v.reserve(n + 16);
        while (v.size() < n) {
            if (rng() % 16 == 0) {
                for (int i = 0; i < 64; ++i) v.push_back(uint8_t(rng()));
            } else {
                const char* w = words[rng() % 12];
                v.insert(v.end(), w, w + std::strlen(w));
            }
        }
        // The last append can overshoot by up to 63 bytes; resize trims the data to exactly 8 MiB.
        v.resize(n);
        return v;
    }();
    return data;
}

// Compresses the plain data once per method and caches it in a static array indexed by method, so
// method must be below CODEC_COUNT. An empty slot means "not built yet". Output is sized by
// compressCapacity, shrunk to the length compressBuffer reports, and any failure aborts because
// every decoder benchmark depends on this data.
const Bytes& packedData(uint32_t method) {
    static Bytes packed[CODEC_COUNT];
    Bytes& p = packed[method];
    if (p.empty()) {
        const Bytes& src = plainData();
        p.resize(compressCapacity(uint32_t(src.size())));
        uint32_t len = uint32_t(p.size());
        if (!compressBuffer(p.data(), &len, src.data(), uint32_t(src.size()), method)) std::abort();
        p.resize(len);
    }
    return p;
}

// The returned stream points into the caller's vector, which must outlive it. The cached static
// buffers used here do.
StreamRef memSource(const Bytes& b) {
    // A view over the caller's block: no copy.
    return StreamRef(new MemoryStream(const_cast<uint8_t*>(b.data()), uint32_t(b.size()), 0));
}

// malloc/free adapters for the LZMA SDK's ISzAlloc. The first argument, the allocator object, is
// ignored.
void* lzmaAlloc(void*, size_t size) {
    return std::malloc(size);
}
void lzmaFree(void*, void* p) {
    std::free(p);
}
ISzAlloc g_alloc = {lzmaAlloc, lzmaFree};

// Reports throughput as iterations × bytes per iteration.
void setBytes(benchmark::State& state, size_t perIteration) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(perIteration));
}

// ------------------------------------------------------------ hash, ciphers

void BM_HashName(benchmark::State& state) {
    // Builds 1000 ASCII paths and widens them char by char, which is exact for ASCII. Their summed
    // narrow length is the byte count for throughput.
    std::vector<WString> names;
    size_t bytes = 0;
    for (int i = 0; i < 1000; ++i) {
        std::string a = "Data\\Textures\\Character\\Hero_" + std::to_string(i) + "\\Body_Diffuse.dds";
        names.emplace_back(a.begin(), a.end());
        bytes += a.size();
    }
    for (auto _ : state) {
        uint32_t acc = 0;
        // XOR-accumulating every hash keeps all 1000 calls live under DoNotOptimize.
        for (const WString& n : names) acc ^= hashName(n.c_str(), 0);
        benchmark::DoNotOptimize(acc);
    }
    setBytes(state, bytes);
}
BENCHMARK(BM_HashName);

// The ciphers on a 64 MiB buffer, beyond the caches, through each path
// (0 portable, 1 AVX2, 2 AVX-512) beside the floor: a memcpy of the same
// bytes into a second buffer and a pass that XORs every 8-byte word with a
// constant in place (what any rewrite of the buffer in place costs at best).
constexpr size_t kCipherBytes = 64u << 20;

// One 64 MiB buffer with seed 9, shared by all cipher benchmarks. They transform it in place, so
// its contents change from run to run, but its size and cache behaviour do not.
Bytes& cipherBuffer() {
    static Bytes buf = [] {
        Bytes b(kCipherBytes);
        std::mt19937 rng(9);
        for (auto& x : b) x = uint8_t(rng());
        return b;
    }();
    return buf;
}

// Returns true after marking the run skipped when the processor lacks the requested path, so
// callers return before touching the buffer.
bool skipUnavailable(benchmark::State& state, CipherPath path) {
    if (cipherPathAvailable(path)) return false;
    state.SkipWithError("path not available on this processor");
    return true;
}

void BM_Keystream(benchmark::State& state) {
    // DenseRange(0, 2) supplies 0, 1 and 2, cast directly to CipherPath.
    const auto path = CipherPath(state.range(0));
    if (skipUnavailable(state, path)) return;
    Bytes& buf = cipherBuffer();
    for (auto _ : state) {
        keystreamBytes(path, buf.data(), uint32_t(buf.size()), 0x12345678);
        // Forces the in-place writes to count as done before the next iteration.
        benchmark::ClobberMemory();
    }
    setBytes(state, buf.size());
}
BENCHMARK(BM_Keystream)->DenseRange(0, 2)->ArgNames({"path"})->Unit(benchmark::kMillisecond);

void BM_InverseSubstitution(benchmark::State& state) {
    const auto path = CipherPath(state.range(0));
    if (skipUnavailable(state, path)) return;
    Bytes& buf = cipherBuffer();
    for (auto _ : state) {
        substituteBytes(path, buf.data(), uint32_t(buf.size()), substitutionInverseTable());
        benchmark::ClobberMemory();
    }
    setBytes(state, buf.size());
}
BENCHMARK(BM_InverseSubstitution)->DenseRange(0, 2)->ArgNames({"path"})->Unit(benchmark::kMillisecond);

// Takes no path argument, so it runs once, on whatever path substituteEncrypt uses.
void BM_Substitution(benchmark::State& state) {
    Bytes& buf = cipherBuffer();
    for (auto _ : state) {
        substituteEncrypt(buf.data(), uint32_t(buf.size()), 0);
        benchmark::ClobberMemory();
    }
    setBytes(state, buf.size());
}
BENCHMARK(BM_Substitution)->Unit(benchmark::kMillisecond);

void BM_Floor_Memcpy(benchmark::State& state) {
    Bytes& buf = cipherBuffer();
    // Static, so the 64 MiB destination is allocated once rather than on every call of the
    // benchmark function.
    static Bytes out(kCipherBytes);
    for (auto _ : state) {
        std::memcpy(out.data(), buf.data(), buf.size());
        benchmark::ClobberMemory();
    }
    setBytes(state, buf.size());
}
BENCHMARK(BM_Floor_Memcpy)->Unit(benchmark::kMillisecond);

void BM_Floor_XorInPlace(benchmark::State& state) {
    Bytes& buf = cipherBuffer();
    for (auto _ : state) {
        uint8_t* p = buf.data();
        // Steps eight bytes at a time through memcpy, which allows unaligned loads without
        // aliasing trouble. 64 MiB is a multiple of 8, so all 8,388,608 words are covered.
        for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            w ^= 0x5A5A5A5A5A5A5A5Aull;
            std::memcpy(p + i, &w, 8);
        }
        benchmark::ClobberMemory();
    }
    setBytes(state, buf.size());
}
BENCHMARK(BM_Floor_XorInPlace)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------ one-call decoders

void BM_Lzma_Direct(benchmark::State& state) {
    // The packed LZMA block starts with LZMA_PROPS_SIZE property bytes followed by the stream, so
    // the two are passed to LzmaDecode separately.
    const Bytes& packed = packedData(CODEC_LZMA);
    Bytes out(plainData().size());
    for (auto _ : state) {
        // Both lengths are in/out parameters, so they are reset every iteration.
        SizeT outLen = out.size();
        SizeT inLen = packed.size() - LZMA_PROPS_SIZE;
        ELzmaStatus status;
        if (LzmaDecode(out.data(), &outLen, packed.data() + LZMA_PROPS_SIZE, &inLen, packed.data(), LZMA_PROPS_SIZE,
                       LZMA_FINISH_ANY, &status, &g_alloc) != SZ_OK)
            state.SkipWithError("LzmaDecode failed");
    }
    setBytes(state, out.size());
}
BENCHMARK(BM_Lzma_Direct)->Unit(benchmark::kMillisecond);

void BM_Lzma_DecompressBuffer(benchmark::State& state) {
    const Bytes& packed = packedData(CODEC_LZMA);
    Bytes out(plainData().size());
    for (auto _ : state) {
        uint32_t len = uint32_t(out.size());
        if (!decompressBuffer(out.data(), &len, packed.data(), uint32_t(packed.size()), CODEC_LZMA))
            state.SkipWithError("decompressBuffer failed");
    }
    setBytes(state, out.size());
}
BENCHMARK(BM_Lzma_DecompressBuffer)->Unit(benchmark::kMillisecond);

void BM_BZip2_Direct(benchmark::State& state) {
    const Bytes& packed = packedData(CODEC_BZIP2);
    Bytes out(plainData().size());
    for (auto _ : state) {
        unsigned len = unsigned(out.size());
        // small = 0 and verbosity = 0: the library's default fast, quiet decoding.
        if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &len,
                                       const_cast<char*>(reinterpret_cast<const char*>(packed.data())),
                                       unsigned(packed.size()), 0, 0) != BZ_OK)
            state.SkipWithError("BZ2_bzBuffToBuffDecompress failed");
    }
    setBytes(state, out.size());
}
BENCHMARK(BM_BZip2_Direct)->Unit(benchmark::kMillisecond);

void BM_BZip2_DecompressBuffer(benchmark::State& state) {
    const Bytes& packed = packedData(CODEC_BZIP2);
    Bytes out(plainData().size());
    for (auto _ : state) {
        uint32_t len = uint32_t(out.size());
        if (!decompressBuffer(out.data(), &len, packed.data(), uint32_t(packed.size()), CODEC_BZIP2))
            state.SkipWithError("decompressBuffer failed");
    }
    setBytes(state, out.size());
}
BENCHMARK(BM_BZip2_DecompressBuffer)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------- decoding streams

// The LZMA SDK's incremental decoder fed in 16 KiB pieces into a 64 KiB
// output window: what the stream does, without the stream.
void BM_LzmaPieces_Direct(benchmark::State& state) {
    // Construct, allocate, init and free all happen inside the loop, so decoder setup is part of
    // each timed pass, as it would be for a stream.
    const Bytes& packed = packedData(CODEC_LZMA);
    const size_t total = plainData().size();
    Bytes out(65536);
    for (auto _ : state) {
        CLzmaDec dec;
        LzmaDec_Construct(&dec);
        if (LzmaDec_Allocate(&dec, packed.data(), LZMA_PROPS_SIZE, &g_alloc) != SZ_OK) {
            state.SkipWithError("allocate failed");
            break;
        }
        LzmaDec_Init(&dec);
        size_t in = LZMA_PROPS_SIZE, done = 0;
        while (done < total) {
            // Output is capped at what remains of the total, so the decoder never writes past the
            // end of the plain data. out is simply overwritten on each piece.
            SizeT outLen = std::min<size_t>(out.size(), total - done);
            SizeT inLen = std::min<size_t>(16384, packed.size() - in);
            ELzmaStatus status;
            // A call that takes no input and yields no output is treated as failure, which ends an
            // otherwise endless loop.
            if (LzmaDec_DecodeToBuf(&dec, out.data(), &outLen, packed.data() + in, &inLen, LZMA_FINISH_ANY, &status) !=
                    SZ_OK ||
                (outLen == 0 && inLen == 0)) {
                state.SkipWithError("decode failed");
                break;
            }
            in += inLen;
            done += outLen;
        }
        LzmaDec_Free(&dec, &g_alloc);
    }
    setBytes(state, total);
}
BENCHMARK(BM_LzmaPieces_Direct)->Unit(benchmark::kMillisecond);

// Reads the stream in 64 KiB pieces into a reused buffer until total bytes have been read: 128
// reads for 8 MiB. It stops at the first failed read.
void readThrough(benchmark::State& state, Stream& s, uint32_t total) {
    Bytes out(65536);
    uint32_t done = 0;
    while (done < total) {
        const uint32_t n = std::min<uint32_t>(65536, total - done);
        if (!s.read(out.data(), n)) {
            state.SkipWithError("stream read failed");
            return;
        }
        done += n;
    }
}

void BM_LzmaStream(benchmark::State& state) {
    const Bytes& packed = packedData(CODEC_LZMA);
    const uint32_t total = uint32_t(plainData().size());
    for (auto _ : state) {
        // The stream is built and opened inside the loop, so open cost is part of each measured
        // pass.
        LzmaStream s(memSource(packed), total);
        if (!s.open(OpenRead)) state.SkipWithError("open failed");
        readThrough(state, s, total);
    }
    setBytes(state, total);
}
BENCHMARK(BM_LzmaStream)->Unit(benchmark::kMillisecond);

// bzip2 incremental decoding with 64 KiB input and output buffers.
void BM_BZip2Pieces_Direct(benchmark::State& state) {
    const Bytes& packed = packedData(CODEC_BZIP2);
    const size_t total = plainData().size();
    Bytes out(65536);
    for (auto _ : state) {
        bz_stream bz;
        // Zeroing leaves bzalloc, bzfree and opaque null, which makes bzip2 use its default
        // allocator.
        std::memset(&bz, 0, sizeof bz);
        BZ2_bzDecompressInit(&bz, 0, 0);
        size_t in = 0, done = 0;
        int res = BZ_OK;
        while (res == BZ_OK && done < total) {
            // Tops the input window up to 64 KiB, bounded by what remains. For example, with 1000
            // bytes still unread, take is 64536.
            const size_t take = std::min<size_t>(65536 - bz.avail_in, packed.size() - in);
            // The window moves forward; input not taken stays in place.
            if (bz.avail_in == 0) {
                // next_in moves only when all input is consumed. Otherwise the unread bytes stay
                // where they are, and the new take follows them contiguously in the packed buffer.
                bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(packed.data() + in));
            }
            bz.avail_in += unsigned(take);
            in += take;
            bz.next_out = reinterpret_cast<char*>(out.data());
            bz.avail_out = 65536;
            res = BZ2_bzDecompress(&bz);
            // Output produced by this call is the 64 KiB window minus what bzip2 left unused.
            done += 65536 - bz.avail_out;
        }
        BZ2_bzDecompressEnd(&bz);
        // The loop also ends on BZ_STREAM_END or an error, so success is judged by having produced
        // exactly total bytes.
        if (done != total) state.SkipWithError("bzip2 decode failed");
    }
    setBytes(state, total);
}
BENCHMARK(BM_BZip2Pieces_Direct)->Unit(benchmark::kMillisecond);

void BM_BZipStream(benchmark::State& state) {
    const Bytes& packed = packedData(CODEC_BZIP2);
    const uint32_t total = uint32_t(plainData().size());
    for (auto _ : state) {
        BZipStream s(memSource(packed), total);
        if (!s.open(OpenRead)) state.SkipWithError("open failed");
        readThrough(state, s, total);
    }
    setBytes(state, total);
}
BENCHMARK(BM_BZipStream)->Unit(benchmark::kMillisecond);

// The full reading chain of an enciphered LZMA entry.
void BM_DecryptDecompressChain(benchmark::State& state) {
    // Copies the cached LZMA data once and enciphers it with key 0 and CIPHER_SUBSTITUTE. The
    // shared packed buffer stays untouched for the other benchmarks.
    static const Bytes enc = [] {
        Bytes b = packedData(CODEC_LZMA);
        encryptBuffer(b.data(), uint32_t(b.size()), 0, CIPHER_SUBSTITUTE);
        return b;
    }();
    const uint32_t total = uint32_t(plainData().size());
    for (auto _ : state) {
        // Decipher then decompress: the DecompressStream reads from a DecryptStream over the
        // memory view, rebuilt every iteration.
        StreamRef src(new DecryptStream(memSource(enc), 0, CIPHER_SUBSTITUTE));
        DecompressStream s(src, total, CODEC_LZMA);
        if (!s.open(OpenRead)) state.SkipWithError("open failed");
        readThrough(state, s, total);
    }
    setBytes(state, total);
}
BENCHMARK(BM_DecryptDecompressChain)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
