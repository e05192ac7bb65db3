// Builds the fixture of bench_patch.sh: an installed package of about
// INSTALLED_MB megabytes and a patch of about 9 MB in 1,000 entries (an
// inner package that updates the installed one, loose files, the scheme).
//
//   bench_patch_fixture WORKDIR [INSTALLED_MB]
//
// WORKDIR/game       the installation (data.mpk, UPDATESCHEME.XML)
// WORKDIR/content    the patch's files
// WORKDIR/patch.mpk  the patch package made of WORKDIR/content
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kest/base/String.h"
#include "kest/pkg/IPkgOperation.h"

namespace fs = std::filesystem;

namespace {

// Incompressible bytes, quickly.
void fill(std::string& s, uint64_t& state) {
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (int b = 0; b < 8; ++b) s[i + size_t(b)] = char(state >> (8 * b));
    }
}

void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

std::string scheme(uint32_t version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update><client name=\"内测版\"><local_version ver=\"" +
           std::to_string(version) + "\"/></client></update>\n";
}

bool package(const fs::path& path, int count, size_t size, int firstIndex, uint64_t& state) {
    kest::PkgOperationPtr op(kest::createPkgOperation());
    if (!op->createPackage(path.u16string())) return false;
    std::string data(size, '\0');
    for (int i = 0; i < count; ++i) {
        fill(data, state);
        kest::WString name = u"data\\entry" + kest::toWString(firstIndex + i) + u".bin";
        if (!op->addBuffer(name, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(size), true, false))
            return false;
    }
    bool ok = op->flushPackage();
    op->closePackage();
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_patch_fixture WORKDIR [INSTALLED_MB]\n");
        return 2;
    }
    const fs::path work = fs::absolute(argv[1]);
    const uint64_t installedMb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
    fs::create_directories(work / "game");
    fs::create_directories(work / "content");
    uint64_t state = 0x9E3779B97F4A7C15ull;

    // The installed package: entries of 32 KiB.
    const size_t entrySize = 32 * 1024;
    const int installedEntries = int(installedMb * 1024 * 1024 / entrySize);
    if (!package(work / "game" / "data.mpk", installedEntries, entrySize, 0, state)) {
        std::fprintf(stderr, "cannot write the installed package\n");
        return 1;
    }
    writeFile(work / "game" / "UPDATESCHEME.XML", scheme(19050611));

    // The patch: an inner package of 500 entries of 16 KiB (half replace
    // installed entries, half are new), 998 loose files of 1 KiB, the scheme.
    if (!package(work / "content" / "data.mpk", 500, 16 * 1024, installedEntries - 250, state)) {
        std::fprintf(stderr, "cannot write the inner package\n");
        return 1;
    }
    std::string loose(1024, '\0');
    for (int i = 0; i < 998; ++i) {
        fill(loose, state);
        writeFile(work / "content" / "loose" / ("file" + std::to_string(i) + ".dat"), loose);
    }
    writeFile(work / "content" / "UPDATESCHEME.XML", scheme(19050711));

    kest::PkgOperationPtr op(kest::createPkgOperation());
    if (!op->createPackage((work / "content").u16string().c_str(), (work / "patch.mpk").u16string(), 0, 0)) {
        std::fprintf(stderr, "cannot write the patch package\n");
        return 1;
    }
    op->closePackage();
    std::printf("installed package: %d entries, patch package: 1000 entries\n", installedEntries);
    return 0;
}
