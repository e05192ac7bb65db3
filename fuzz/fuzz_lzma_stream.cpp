// The LZMA decoding stream. Input: 4 bytes decoded size (below 1 MiB),
// 1 byte choosing the input piece size, then the coded data with its
// property bytes.
#include "FuzzCommon.h"
#include "kest/stream/LzmaStream.h"
#include "kest/stream/MemStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5 || size > (1u << 22)) return 0;
    const uint32_t decoded = fuzz::le32(data) % (1u << 20);
    static const uint32_t pieces[] = {1, 5, 17, 4096, kest::LzmaStream::BUFFER_SIZE, 100, 13, 1000};
    const uint32_t piece = pieces[data[4] % 8];
    std::vector<uint8_t> coded(data + 5, data + size);
    kest::StreamRef source(new kest::MemoryStream(coded.data(), uint32_t(coded.size()), 0));
    kest::LzmaStream s(source, decoded, piece);
    if (s.open(kest::OpenRead)) fuzz::drainStream(s);
    s.close();
    return 0;
}
