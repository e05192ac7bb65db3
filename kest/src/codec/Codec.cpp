// Compression codecs of the package format: stored, LZMA and bzip2.
#include <bzlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LzmaDec.h"
#include "LzmaEnc.h"
#include "kest/base/Trace.h"
#include "kest/codec/PkgCrypt.h"

namespace kest {

namespace {

// Widens each char of the decimal text one by one into WString; the digits are ASCII, so the
// widening keeps them as they are.
WString number(uint64_t n) {
    const std::string s = std::to_string(n);
    return WString(s.begin(), s.end());
}

// A zero-size request returns nullptr instead of relying on what malloc(0) returns; lzmaFree
// passes any pointer, null included, straight to std::free.
void* lzmaAlloc(void*, size_t size) {
    return size ? std::malloc(size) : nullptr;
}
void lzmaFree(void*, void* address) {
    std::free(address);
}
// The encoder and decoder get their small allocations from here; the encoder's large blocks go
// through g_lzmaBigAlloc and the thread's cache.
ISzAlloc g_lzmaAlloc = {lzmaAlloc, lzmaFree};

// The encoder's large blocks (its match finder: over 100 MiB at level 5,
// whatever the size of the input) can be kept for the thread's next call.
// Allocating and first touching them anew for every entry costs more than
// compressing a small entry, and the page faults of threads doing so at
// once serialise in the kernel. A CompressionScratch keeps a few blocks for
// its thread. The thread's pointer to it is plain data: a thread-local
// object with a destructor is not torn down reliably on every platform.
struct BigBlockCache {
    // At most four free blocks are kept; give frees the oldest one when a fifth arrives.
    static constexpr size_t KEEP = 4;
    static constexpr size_t HEADER = 64; // the block's size, keeping the alignment of malloc
    std::vector<void*> blocks;           // free blocks, each with its header

    // Frees only the blocks held as free in the cache; blocks still lent out through take are not
    // tracked here.
    ~BigBlockCache() {
        for (void* b : blocks) std::free(b);
    }
    // Reads the size that allocate wrote at the start of the raw block; memcpy makes no alignment
    // assumption.
    static size_t sizeOf(void* block) {
        size_t n;
        std::memcpy(&n, block, sizeof n);
        return n;
    }
    // Every big block carries the header whether or not a cache exists, so release and give can
    // both step back by HEADER. For example, size 1000 mallocs 1064 bytes, stores 1000 at offset 0
    // and returns base + 64.
    static void* allocate(size_t size) {
        void* b = std::malloc(size + HEADER);
        if (!b) return nullptr;
        std::memcpy(b, &size, sizeof size);
        return static_cast<uint8_t*>(b) + HEADER;
    }
    static void release(void* address) { std::free(static_cast<uint8_t*>(address) - HEADER); }
    // Only a cached block of exactly the requested size is reused, the first match found; it
    // leaves the list until give returns it. Any other size gets a fresh block.
    void* take(size_t size) {
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (sizeOf(blocks[i]) != size) continue;
            void* b = blocks[i];
            blocks.erase(blocks.begin() + ptrdiff_t(i));
            return static_cast<uint8_t*>(b) + HEADER;
        }
        return allocate(size);
    }
    // The list keeps the most recently freed blocks: on overflow the front, the oldest, is freed
    // before the new block is appended.
    void give(void* address) {
        void* b = static_cast<uint8_t*>(address) - HEADER;
        if (blocks.size() == KEEP) {
            std::free(blocks.front());
            blocks.erase(blocks.begin());
        }
        blocks.push_back(b);
    }
};
// Null while no CompressionScratch is alive on this thread; big blocks then go straight to malloc
// and free.
thread_local BigBlockCache* t_bigBlocks = nullptr;

void* lzmaBigAlloc(void*, size_t size) {
    if (!size) return nullptr;
    return t_bigBlocks ? t_bigBlocks->take(size) : BigBlockCache::allocate(size);
}
// With a cache the block is kept for reuse instead of freed; this works for blocks from either
// path because both carry the same header.
void lzmaBigFree(void*, void* address) {
    if (!address) return;
    if (t_bigBlocks)
        t_bigBlocks->give(address);
    else
        BigBlockCache::release(address);
}
ISzAlloc g_lzmaBigAlloc = {lzmaBigAlloc, lzmaBigFree};

// Copies min(sourceLength, capacity) bytes and returns true either way. For example, source 10 and
// capacity 8 copy 8 bytes and leave *destLength at 8.
bool storedCopy(void* dest, uint32_t* destLength, const void* source, uint32_t sourceLength) {
    // The length stays the capacity: callers size the destination exactly.
    std::memcpy(dest, source, sourceLength < *destLength ? sourceLength : *destLength);
    return true;
}

// Writes the LZMA properties first and the compressed stream right after them. *destLength comes
// in as the capacity and goes out as properties plus stream.
bool lzmaCompress(void* dest, uint32_t* destLength, const void* source, uint32_t sourceLength) {
    if (*destLength < LZMA_PROPS_BYTES) {
        KEST_TRACE(TRACE_ERROR, u"compressBuffer, lzma: no room for the properties, capacity:" + number(*destLength));
        return false;
    }
    // Level 5, every other parameter at its default.
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 5;
    Byte* out = static_cast<Byte*>(dest);
    // Room left for the stream once the properties are reserved at the front.
    SizeT outLen = *destLength - LZMA_PROPS_BYTES;
    SizeT propsSize = LZMA_PROPS_BYTES;
    // Passing 0 for the end mark means no end marker is written, so the decoder has to know the
    // output size in advance; LZMA_FINISH_ANY in lzmaDecompress stops when the output is full.
    const SRes res = LzmaEncode(out + LZMA_PROPS_BYTES, &outLen, static_cast<const Byte*>(source), sourceLength, &props,
                                out, &propsSize, 0, nullptr, &g_lzmaAlloc, &g_lzmaBigAlloc);
    if (res != SZ_OK) {
        KEST_TRACE(TRACE_ERROR, u"compressBuffer, lzma error:" + number(uint32_t(res)));
        return false;
    }
    *destLength = uint32_t(outLen + LZMA_PROPS_BYTES);
    return true;
}

// The decoder reads the properties from the first LZMA_PROPS_BYTES of the source. *destLength is
// set to the bytes produced even when decoding fails.
bool lzmaDecompress(void* dest, uint32_t* destLength, const void* source, uint32_t sourceLength) {
    if (sourceLength < LZMA_PROPS_BYTES) {
        KEST_TRACE(TRACE_ERROR, u"decompressBuffer, lzma: data too short:" + number(sourceLength));
        *destLength = 0;
        return false;
    }
    const Byte* in = static_cast<const Byte*>(source);
    SizeT outLen = *destLength;
    SizeT inLen = sourceLength - LZMA_PROPS_BYTES;
    ELzmaStatus status;
    const SRes res = LzmaDecode(static_cast<Byte*>(dest), &outLen, in + LZMA_PROPS_BYTES, &inLen, in, LZMA_PROPS_BYTES,
                                LZMA_FINISH_ANY, &status, &g_lzmaAlloc);
    *destLength = uint32_t(outLen);
    if (res != SZ_OK) {
        KEST_TRACE(TRACE_ERROR, u"decompressBuffer, lzma error:" + number(uint32_t(res)));
        return false;
    }
    return true;
}

bool bzip2Compress(void* dest, uint32_t* destLength, const void* source, uint32_t sourceLength) {
    bz_stream bz;
    std::memset(&bz, 0, sizeof bz);
    // blockSize100k 9 gives the largest bzip2 blocks, verbosity 0 is silent and 30 is the
    // library's default work factor.
    const int init = BZ2_bzCompressInit(&bz, 9, 0, 30);
    if (init != BZ_OK) {
        KEST_TRACE(TRACE_ERROR, u"compressBuffer, bzip2 init error:" + number(uint32_t(init)));
        *destLength = 0;
        return false;
    }
    bz.next_in = const_cast<char*>(static_cast<const char*>(source));
    bz.avail_in = sourceLength;
    bz.next_out = static_cast<char*>(dest);
    bz.avail_out = *destLength;
    int res;
    for (;;) {
        // BZ_RUN is used while input remains, then BZ_FINISH until the library reports
        // BZ_STREAM_END.
        const int action = bz.avail_in ? BZ_RUN : BZ_FINISH;
        res = BZ2_bzCompress(&bz, action);
        // BZ_RUN_OK and BZ_FINISH_OK mean work remains; any other code ends the loop, and only
        // BZ_STREAM_END counts as success.
        if (res == BZ_STREAM_END || (res != BZ_RUN_OK && res != BZ_FINISH_OK)) break;
        if (bz.avail_out == 0) {
            res = BZ_OUTBUFF_FULL; // the stream cannot end within the capacity
            break;
        }
    }
    // Only the low 32 bits are read; the output cannot exceed the 32-bit capacity anyway.
    const uint32_t produced = bz.total_out_lo32;
    BZ2_bzCompressEnd(&bz);
    if (res != BZ_STREAM_END) {
        KEST_TRACE(TRACE_ERROR,
                   u"compressBuffer, bzip2 error:" + number(uint32_t(-res)) + u", capacity:" + number(*destLength));
        *destLength = 0;
        return false;
    }
    *destLength = produced;
    return true;
}

bool bzip2Decompress(void* dest, uint32_t* destLength, const void* source, uint32_t sourceLength) {
    bz_stream bz;
    std::memset(&bz, 0, sizeof bz);
    // small = 0 selects the faster, larger-memory decoder; verbosity 0 is silent.
    const int init = BZ2_bzDecompressInit(&bz, 0, 0);
    if (init != BZ_OK) {
        KEST_TRACE(TRACE_ERROR, u"decompressBuffer, bzip2 init error:" + number(uint32_t(-init)));
        *destLength = 0;
        return false;
    }
    bz.next_in = const_cast<char*>(static_cast<const char*>(source));
    bz.avail_in = sourceLength;
    bz.next_out = static_cast<char*>(dest);
    bz.avail_out = *destLength;
    int res;
    for (;;) {
        const unsigned inBefore = bz.avail_in;
        const unsigned outBefore = bz.avail_out;
        res = BZ2_bzDecompress(&bz);
        // BZ_OK means more work remains; BZ_STREAM_END and negative error codes both end the loop.
        if (res != BZ_OK) break;
        // One call decodes all it can: no progress means the input ended
        // early or the output does not fit.
        if (bz.avail_in == inBefore && bz.avail_out == outBefore) {
            res = (bz.avail_out == 0) ? BZ_OUTBUFF_FULL : BZ_UNEXPECTED_EOF;
            break;
        }
    }
    const uint32_t produced = bz.total_out_lo32;
    BZ2_bzDecompressEnd(&bz);
    *destLength = produced;
    if (res != BZ_STREAM_END) {
        KEST_TRACE(TRACE_ERROR, u"decompressBuffer, bzip2 error:" + number(uint32_t(-res)));
        return false;
    }
    return true;
}

using CodecFn = bool (*)(void*, uint32_t*, const void*, uint32_t);

// compressBuffer and decompressBuffer index kCodecs by the method number and never read `method`,
// so each row has to sit at the index equal to its method.
struct CodecRow {
    uint32_t method;
    CodecFn compress;
    CodecFn decompress;
};

constexpr CodecRow kCodecs[CODEC_COUNT] = {
    {CODEC_STORED, storedCopy, storedCopy},
    {CODEC_LZMA, lzmaCompress, lzmaDecompress},
    {CODEC_BZIP2, bzip2Compress, bzip2Decompress},
};

} // namespace

namespace {

// The first size asked of `reserve`: enough for typical ratios in one go.
uint32_t firstCapacity(uint32_t sourceLength, uint32_t size) {
    constexpr uint64_t kTypicalRatio = 16, kMinStart = 1u << 20;
    // The 64-bit maths keeps sourceLength * 16 from wrapping. For example, 100000 input bytes give
    // 1600000, and 1000 bytes give 16000, raised to 1 MiB; both are capped at size.
    return uint32_t(std::min<uint64_t>(size, std::max<uint64_t>(sourceLength * kTypicalRatio, kMinStart)));
}
uint32_t nextCapacity(uint32_t capacity, uint32_t size) {
    // Doubles the capacity, capped at size. For example, 1 MiB with size 3 MiB gives 2 MiB and
    // then 3 MiB.
    return uint32_t(std::min<uint64_t>(size, uint64_t(capacity) * 2));
}

// The output buffer is the decoder's dictionary, as in the SDK's one-call
// decoder; only the probability tables are allocated. When the buffer
// grows, the decoder is pointed at the new one: positions never wrap, so
// nothing else changes.
bool lzmaDecompressGrowing(const Byte* in, uint32_t inLength, uint32_t size, const ReserveFn& reserve) {
    if (inLength < LZMA_PROPS_BYTES) return false;
    CLzmaDec dec;
    LzmaDec_Construct(&dec);
    // Parses the properties and allocates only the probability tables; the dictionary is the
    // caller's buffer from reserve.
    if (LzmaDec_AllocateProbs(&dec, in, LZMA_PROPS_BYTES, &g_lzmaAlloc) != SZ_OK) return false;
    in += LZMA_PROPS_BYTES;
    inLength -= LZMA_PROPS_BYTES;
    uint32_t capacity = firstCapacity(inLength, size);
    // The loop relies on each buffer from reserve still holding the bytes already decoded, since
    // decoding resumes at dicPos and matches reach back into earlier output.
    dec.dic = reserve(capacity);
    dec.dicBufSize = capacity;
    bool ok = dec.dic != nullptr;
    if (ok) LzmaDec_Init(&dec);
    // Success means exactly size bytes were decoded; any input left after that is not examined.
    while (ok && dec.dicPos < size) {
        // The buffer grows only when the decoder has filled it completely.
        if (dec.dicPos == capacity) {
            capacity = nextCapacity(capacity, size);
            dec.dic = reserve(capacity);
            dec.dicBufSize = capacity;
            if (!dec.dic) {
                ok = false;
                break;
            }
        }
        const SizeT before = dec.dicPos;
        SizeT inUsed = inLength;
        ELzmaStatus status;
        if (LzmaDec_DecodeToDic(&dec, capacity, in, &inUsed, LZMA_FINISH_ANY, &status) != SZ_OK) ok = false;
        in += inUsed;
        inLength -= uint32_t(inUsed);
        // Neither output nor input moved, so further calls would make no progress.
        if (ok && dec.dicPos == before && inUsed == 0) ok = false; // input ended early or data ended
    }
    if (!ok) KEST_TRACE(TRACE_ERROR, u"decompressBuffer, lzma error at:" + number(uint32_t(dec.dicPos)));
    dec.dic = nullptr; // ours, not the decoder's
    LzmaDec_FreeProbs(&dec, &g_lzmaAlloc);
    return ok;
}

bool bzip2DecompressGrowing(const char* in, uint32_t inLength, uint32_t size, const ReserveFn& reserve) {
    bz_stream bz;
    std::memset(&bz, 0, sizeof bz);
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return false;
    bz.next_in = const_cast<char*>(in);
    bz.avail_in = inLength;
    uint32_t capacity = firstCapacity(inLength, size);
    uint8_t* out = reserve(capacity);
    // Once exactly size bytes are out, this single byte lets the decoder show whether more data
    // follows. Any byte written here raises total_out past size, and the next check fails with
    // BZ_OUTBUFF_FULL.
    char overflow; // catches output beyond the size
    int res = out ? BZ_OK : BZ_MEM_ERROR;
    bz.next_out = reinterpret_cast<char*>(out);
    bz.avail_out = capacity;
    while (res == BZ_OK) {
        const uint32_t produced = bz.total_out_lo32;
        // A nonzero high word means more than 4 GiB of output, which is also past size.
        if (bz.total_out_hi32 || produced > size) {
            res = BZ_OUTBUFF_FULL;
            break;
        }
        if (bz.avail_out == 0) {
            if (produced == size) {
                bz.next_out = &overflow;
                bz.avail_out = 1;
            } else {
                capacity = nextCapacity(capacity, size);
                if (!(out = reserve(capacity))) {
                    res = BZ_MEM_ERROR;
                    break;
                }
                // The buffer may have moved, so output resumes at offset produced in the buffer
                // reserve returned.
                bz.next_out = reinterpret_cast<char*>(out + produced);
                bz.avail_out = capacity - produced;
            }
        }
        const unsigned inBefore = bz.avail_in, outBefore = bz.avail_out;
        res = BZ2_bzDecompress(&bz);
        // No movement on either side while the stream has not ended means the input is truncated.
        if (res == BZ_OK && bz.avail_in == inBefore && bz.avail_out == outBefore) res = BZ_UNEXPECTED_EOF;
    }
    // A stream ending short of size fails as well: the byte count must match exactly.
    const bool ok = res == BZ_STREAM_END && bz.total_out_hi32 == 0 && bz.total_out_lo32 == size;
    if (!ok) KEST_TRACE(TRACE_ERROR, u"decompressBuffer, bzip2 error:" + number(uint32_t(-res)));
    BZ2_bzDecompressEnd(&bz);
    return ok;
}

} // namespace

// Only LZMA and bzip2 can grow the output; any other method returns false. The lock is held across
// every reserve call, so reserve must not call decompressBuffer or decompressGrowing on the same
// std::mutex, which is not recursive.
bool decompressGrowing(const void* source, uint32_t sourceLength, uint32_t size, uint32_t method,
                       const ReserveFn& reserve) {
    if (!source || sourceLength == 0 || size == 0 || !reserve) return false;
    std::lock_guard<std::mutex> guard(decompressLock());
    switch (method) {
    case CODEC_LZMA:
        return lzmaDecompressGrowing(static_cast<const Byte*>(source), sourceLength, size, reserve);
    case CODEC_BZIP2:
        return bzip2DecompressGrowing(static_cast<const char*>(source), sourceLength, size, reserve);
    default:
        return false;
    }
}

// One process-wide mutex serialises all decompression through decompressBuffer and
// decompressGrowing.
std::mutex& decompressLock() {
    // Never destroyed: decompression may still run on other threads at exit.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Compression takes no lock. Threads run at once, each with its own big-block cache when a
// CompressionScratch is alive.
bool compressBuffer(void* dest, uint32_t* destLength, const void* source, uint32_t sourceLength, uint32_t method) {
    if (!dest || !destLength || !source || sourceLength == 0 || method >= CODEC_COUNT) return false;
    const CodecFn fn = kCodecs[method].compress;
    return fn && fn(dest, destLength, source, sourceLength);
}

bool decompressBuffer(void* dest, uint32_t* destLength, const void* source, uint32_t sourceLength, uint32_t method) {
    if (!dest || !destLength || !source || sourceLength == 0 || method >= CODEC_COUNT) return false;
    const CodecFn fn = kCodecs[method].decompress;
    if (!fn) return false;
    // Every decompressor, stored copy included, runs under the shared lock.
    std::lock_guard<std::mutex> guard(decompressLock());
    return fn(dest, destLength, source, sourceLength);
}

// Installs this cache for the current thread and saves the one it replaces, so nested scratches
// restore in reverse order. A scratch has to be destroyed on the thread that made it, because the
// destructor writes that thread's pointer.
CompressionScratch::CompressionScratch() : m_blocks(new BigBlockCache), m_previous(t_bigBlocks) {
    t_bigBlocks = static_cast<BigBlockCache*>(m_blocks);
}

// The pointer is restored before the cache is deleted, so any later big free on this thread goes
// to the outer cache or to std::free.
CompressionScratch::~CompressionScratch() {
    t_bigBlocks = static_cast<BigBlockCache*>(m_previous);
    delete static_cast<BigBlockCache*>(m_blocks);
}

} // namespace kest
