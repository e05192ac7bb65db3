// The encoded file stream over a file of arbitrary bytes (EFSH or plain).
#include "FuzzCommon.h"
#include "kest/stream/EncodeFileStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 24)) return 0;
    const std::filesystem::path path = fuzz::scratchDir() / "input.efsh";
    if (!fuzz::writeFile(path, data, size)) return 0;
    kest::EncodeFileStream s{kest::WString(path.u16string())};
    if (s.open(kest::OpenRead | kest::ShareRead | kest::OpenExisting)) fuzz::drainStream(s);
    s.close();
    return 0;
}
