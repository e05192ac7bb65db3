// Compression codecs of the package format: stored, LZMA and bzip2.
#include <bzlib.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LzmaDec.h"
#include "LzmaEnc.h"
#include "kest/base/Trace.h"
#include "kest/codec/PkgCrypt.h"

namespace kest {

namespace {

WString number(uint64_t n) {
    const std::string s = std::to_string(n);
    return WString(s.begin(), s.end());
}

void* lzmaAlloc(void*, size_t size) { return size ? std::malloc(size) : nullptr; }
void lzmaFree(void*, void* address) { std::free(address); }
ISzAlloc g_lzmaAlloc = {lzmaAlloc, lzmaFree};

bool storedCopy(void* dest, uint32_t* destLength, const void* source, uint32_t sourceLength) {
    // The length stays the capacity: callers size the destination exactly.
    std::memcpy(dest, source, sourceLength < *destLength ? sourceLength : *destLength);
    return true;
}

bool lzmaCompress(void* dest, uint32_t* destLength, const void* source, uint32_t sourceLength) {
    if (*destLength < LZMA_PROPS_BYTES) {
        KEST_TRACE(TRACE_ERROR, u"compressBuffer, lzma: no room for the properties, capacity:" +
                                    number(*destLength));
        return false;
    }
    // Level 5, every other parameter at its default.
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 5;
    Byte* out = static_cast<Byte*>(dest);
    SizeT outLen = *destLength - LZMA_PROPS_BYTES;
    SizeT propsSize = LZMA_PROPS_BYTES;
    const SRes res = LzmaEncode(out + LZMA_PROPS_BYTES, &outLen, static_cast<const Byte*>(source),
                                sourceLength, &props, out, &propsSize, 0, nullptr, &g_lzmaAlloc,
                                &g_lzmaAlloc);
    if (res != SZ_OK) {
        KEST_TRACE(TRACE_ERROR, u"compressBuffer, lzma error:" + number(uint32_t(res)));
        return false;
    }
    *destLength = uint32_t(outLen + LZMA_PROPS_BYTES);
    return true;
}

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
    const SRes res = LzmaDecode(static_cast<Byte*>(dest), &outLen, in + LZMA_PROPS_BYTES, &inLen, in,
                                LZMA_PROPS_BYTES, LZMA_FINISH_ANY, &status, &g_lzmaAlloc);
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
        const int action = bz.avail_in ? BZ_RUN : BZ_FINISH;
        res = BZ2_bzCompress(&bz, action);
        if (res == BZ_STREAM_END || (res != BZ_RUN_OK && res != BZ_FINISH_OK)) break;
        if (bz.avail_out == 0) {
            res = BZ_OUTBUFF_FULL;  // the stream cannot end within the capacity
            break;
        }
    }
    const uint32_t produced = bz.total_out_lo32;
    BZ2_bzCompressEnd(&bz);
    if (res != BZ_STREAM_END) {
        KEST_TRACE(TRACE_ERROR, u"compressBuffer, bzip2 error:" + number(uint32_t(-res)) +
                                    u", capacity:" + number(*destLength));
        *destLength = 0;
        return false;
    }
    *destLength = produced;
    return true;
}

bool bzip2Decompress(void* dest, uint32_t* destLength, const void* source, uint32_t sourceLength) {
    bz_stream bz;
    std::memset(&bz, 0, sizeof bz);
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

std::mutex& decompressLock() {
    // Never destroyed: decompression may still run on other threads at exit.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

bool compressBuffer(void* dest, uint32_t* destLength, const void* source, uint32_t sourceLength,
                    uint32_t method) {
    if (!dest || !destLength || !source || sourceLength == 0 || method >= CODEC_COUNT) return false;
    const CodecFn fn = kCodecs[method].compress;
    return fn && fn(dest, destLength, source, sourceLength);
}

bool decompressBuffer(void* dest, uint32_t* destLength, const void* source, uint32_t sourceLength,
                      uint32_t method) {
    if (!dest || !destLength || !source || sourceLength == 0 || method >= CODEC_COUNT) return false;
    const CodecFn fn = kCodecs[method].decompress;
    if (!fn) return false;
    std::lock_guard<std::mutex> guard(decompressLock());
    return fn(dest, destLength, source, sourceLength);
}

} // namespace kest
