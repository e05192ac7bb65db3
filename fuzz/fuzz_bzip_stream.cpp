// The bzip2 decoding stream and the decompressing adapter in front of it.
// Input: 4 bytes decoded size (below 1 MiB), then the coded data.
#include "FuzzCommon.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/stream/MemStream.h"
#include "kest/stream/StreamHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > (1u << 22)) return 0;
    const uint32_t decoded = fuzz::le32(data) % (1u << 20);
    std::vector<uint8_t> coded(data + 4, data + size);
    kest::StreamRef source(new kest::MemoryStream(coded.data(), uint32_t(coded.size()), 0));
    {
        kest::BZipStream s(source, decoded);
        if (s.open(kest::OpenRead)) fuzz::drainStream(s);
    }
    source->seekToBegin();
    kest::DecompressStream d(source, decoded, kest::CODEC_BZIP2);
    if (d.open(kest::OpenRead)) fuzz::drainStream(d);
    return 0;
}
