// A package opened from memory, then every entry read whole, streamed
// through the decoding chain with seeks, and raw.
#include "FuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 24)) return 0;
    // The package must stay in memory the fuzzer does not reuse meanwhile.
    std::vector<uint8_t> copy(data, data + size);
    kest::PkgOperationPtr pkg(kest::createPkgOperation());
    if (pkg->openPackage(copy.data(), uint32_t(copy.size()))) fuzz::readEveryEntry(*pkg);
    pkg->closePackage();
    return 0;
}
