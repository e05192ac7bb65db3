// Opening a package whose header says an update was under way: the tables
// come from the backup beside it. Input: 4 bytes package length n (taken
// modulo the input size), n package bytes, then the backup bytes.
#include "FuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > (1u << 24)) return 0;
    const size_t rest = size - 4;
    const size_t n = rest ? fuzz::le32(data) % (rest + 1) : 0;
    const std::filesystem::path pkgPath = fuzz::scratchDir() / "restore.mpk";
    std::filesystem::path bakPath = pkgPath;
    bakPath += ".bak";
    if (!fuzz::writeFile(pkgPath, data + 4, n) || !fuzz::writeFile(bakPath, data + 4 + n, rest - n)) return 0;
    kest::PkgOperationPtr pkg(kest::createPkgOperation());
    if (pkg->openPackage(kest::WString(pkgPath.u16string()))) fuzz::readEveryEntry(*pkg);
    pkg->closePackage();
    return 0;
}
