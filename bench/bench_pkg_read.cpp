// Reading packages: opening a package of 100,000 entries, findFile on it,
// extraction throughput per codec against the codec libraries and a plain
// file copy doing the same work, and the memory of a streamed entry.
//
// Side-by-side pairs (compare bytes_per_second):
//   Extract/stored    vs CopyFiles           (80 % at least)
//   Extract/lzma      vs DirectDecode/lzma   (90 % at least)
//   Extract/bzip2     vs DirectDecode/bzip2  (90 % at least)
// StreamedEntryMemory reports the peak resident growth while a 1 GiB stored
// entry and a 64 MiB LZMA entry are extracted (under 32 MiB each).
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include "LzmaDec.h"
}

#include "../tests/kest/pkg/fixture_writer.h"
#include "kest/base/String.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/pkg/IPkgOperation.h"

namespace fs = std::filesystem;
using namespace kest;

namespace {

// A scratch directory of this run, removed at exit.
const fs::path& workDir() {
    struct Dir {
        fs::path path;
        Dir() : path(fs::temp_directory_path() / ("kest_bench_pkg_read_" + std::to_string(std::random_device{}()))) {
            fs::create_directories(path);
        }
        ~Dir() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return dir.path;
}

WString W(const fs::path& p) {
    return fromUtf8(p.string());
}

// ---- 100,000 entries ----------------------------------------------------------

struct Big {
    fs::path path;
    std::vector<WString> names;
};

const Big& bigPackage() {
    static const Big big = [] {
        Big b;
        std::vector<fixture::Entry> entries;
        entries.reserve(100000);
        for (int i = 0; i < 100000; ++i) {
            std::string n = "data\\dir" + std::to_string(i % 97) + "\\file_" + std::to_string(i) + ".dat";
            fixture::Entry e(std::u16string(n.begin(), n.end()), std::to_string(i));
            b.names.push_back(e.name);
            entries.push_back(std::move(e));
        }
        auto built = fixture::build(entries);
        b.path = workDir() / "big.mpk";
        fixture::writeFile(b.path, built.bytes);
        return b;
    }();
    return big;
}

void OpenPackage100k(benchmark::State& state) {
    const Big& big = bigPackage();
    PkgOperationPtr pkg(createPkgOperation());
    for (auto _ : state) {
        if (!pkg->openPackage(W(big.path))) state.SkipWithError("open failed");
        pkg->closePackage();
    }
}
BENCHMARK(OpenPackage100k)->Unit(benchmark::kMillisecond);

void FindFile100k(benchmark::State& state) {
    const Big& big = bigPackage();
    PkgOperationPtr pkg(createPkgOperation());
    if (!pkg->openPackage(W(big.path))) state.SkipWithError("open failed");
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pkg->findFile(big.names[i]));
        i = (i + 7919) % big.names.size();
    }
}
BENCHMARK(FindFile100k)->Unit(benchmark::kNanosecond);

// ---- mixed extraction -----------------------------------------------------------

constexpr int kSmall = 200; // small entries per codec
constexpr size_t kSmallSize = 16 * 1024;
constexpr size_t kLargeSize = 12u * 1024 * 1024; // above the in-memory limit

std::string content(size_t n, uint32_t seed) {
    // Text with some variety so that the codecs do real work.
    std::string s = fixture::text(n);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; i += 37) s[i] = char('a' + rng() % 26);
    return s;
}

struct Mixed {
    fs::path path;
    std::vector<std::vector<fixture::Entry>> byMethod{3};
    fixture::Built built;
};

const Mixed& mixedPackage() {
    static const Mixed m = [] {
        Mixed x;
        std::vector<fixture::Entry> all;
        for (uint32_t method = 0; method < 3; ++method) {
            for (int i = 0; i <= kSmall; ++i) {
                const size_t n = i == kSmall ? kLargeSize : kSmallSize;
                std::string name = "m" + std::to_string(method) + "\\f" + std::to_string(i);
                fixture::Entry e(std::u16string(name.begin(), name.end()), content(n, method * 1000 + i), method, 0);
                x.byMethod[method].push_back(e);
                all.push_back(std::move(e));
            }
        }
        x.built = fixture::build(all);
        x.path = workDir() / "mixed.mpk";
        fixture::writeFile(x.path, x.built.bytes);
        return x;
    }();
    return m;
}

int64_t totalBytes(const std::vector<fixture::Entry>& v) {
    int64_t n = 0;
    for (const auto& e : v) n += int64_t(e.data.size());
    return n;
}

void Extract(benchmark::State& state) {
    const uint32_t method = uint32_t(state.range(0));
    const Mixed& m = mixedPackage();
    PkgOperationPtr pkg(createPkgOperation());
    if (!pkg->openPackage(W(m.path))) state.SkipWithError("open failed");
    const fs::path out = workDir() / ("out_pkg" + std::to_string(method));
    fs::create_directories(out / ("m" + std::to_string(method)));
    const WString outW = W(out);
    for (auto _ : state) {
        for (const auto& e : m.byMethod[method])
            if (!pkg->extractFileTo(e.name, outW.c_str(), 0, 0)) state.SkipWithError("extract failed");
    }
    state.SetBytesProcessed(state.iterations() * totalBytes(m.byMethod[method]));
}
BENCHMARK(Extract)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"method"})->Unit(benchmark::kMillisecond)->UseRealTime();

bool writeWhole(const fs::path& p, const void* data, size_t n) {
    std::FILE* f = std::fopen(p.string().c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

void* lzmaAlloc(void*, size_t n) {
    return n ? std::malloc(n) : nullptr;
}
void lzmaFree(void*, void* p) {
    std::free(p);
}
ISzAlloc kLzmaAlloc = {lzmaAlloc, lzmaFree};

// The same work done straight with the libraries: read the packed bytes of
// each entry from the package file, decode, write the file.
void DirectDecode(benchmark::State& state) {
    const uint32_t method = uint32_t(state.range(0));
    const Mixed& m = mixedPackage();
    const fs::path out = workDir() / ("out_direct" + std::to_string(method));
    fs::create_directories(out);
    std::vector<std::pair<uint32_t, uint32_t>> where; // offset of packed data, cSize
    for (size_t i = 1; i < m.built.blocks.size(); ++i)
        if (m.built.blocks[i].compressMethod() == method)
            where.emplace_back(m.built.blocks[i].fOffset + 12, m.built.blocks[i].cSize);
    std::vector<uint8_t> packed, plain;
    for (auto _ : state) {
        std::FILE* pf = std::fopen(m.path.string().c_str(), "rb");
        size_t k = 0;
        for (const auto& e : m.byMethod[method]) {
            const auto [off, csize] = where[k];
            packed.resize(csize);
            plain.resize(e.data.size());
            std::fseek(pf, long(off), SEEK_SET);
            if (std::fread(packed.data(), 1, csize, pf) != csize) state.SkipWithError("read failed");
            if (method == 1) {
                SizeT outLen = plain.size(), inLen = csize - LZMA_PROPS_SIZE;
                ELzmaStatus status;
                if (LzmaDecode(plain.data(), &outLen, packed.data() + LZMA_PROPS_SIZE, &inLen, packed.data(),
                               LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &kLzmaAlloc) != SZ_OK)
                    state.SkipWithError("lzma failed");
            } else {
                unsigned int outLen = unsigned(plain.size());
                if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(plain.data()), &outLen,
                                               reinterpret_cast<char*>(packed.data()), csize, 0, 0) != BZ_OK)
                    state.SkipWithError("bzip2 failed");
            }
            if (!writeWhole(out / ("f" + std::to_string(k)), plain.data(), plain.size()))
                state.SkipWithError("write failed");
            ++k;
        }
        std::fclose(pf);
    }
    state.SetBytesProcessed(state.iterations() * totalBytes(m.byMethod[method]));
}
BENCHMARK(DirectDecode)->Arg(1)->Arg(2)->ArgNames({"method"})->Unit(benchmark::kMillisecond)->UseRealTime();

// cp of the same bytes: every stored entry's content as a file of its own,
// copied to another file.
void CopyFiles(benchmark::State& state) {
    const Mixed& m = mixedPackage();
    const fs::path src = workDir() / "cp_src", dst = workDir() / "cp_dst";
    fs::create_directories(src);
    fs::create_directories(dst);
    size_t k = 0;
    for (const auto& e : m.byMethod[0]) writeWhole(src / std::to_string(k++), e.data.data(), e.data.size());
    for (auto _ : state) {
        for (size_t i = 0; i < k; ++i)
            fs::copy_file(src / std::to_string(i), dst / std::to_string(i), fs::copy_options::overwrite_existing);
    }
    state.SetBytesProcessed(state.iterations() * totalBytes(m.byMethod[0]));
}
BENCHMARK(CopyFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- memory of a streamed entry -----------------------------------------------

// Resident set figures of this process in KiB ("VmHWM", "VmRSS"), Linux only;
// -1 elsewhere.
long statusKiB(const std::string& field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// Resets the high-water mark of the resident set (Linux 4.0 and later).
void resetPeak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

// Writes a package whose single entry is `size` bytes of stored data
// without holding them in memory.
fs::path writeHugeStoredPackage(uint64_t size) {
    const fs::path path = workDir() / "huge.mpk";
    // The entry's data, then a list file and tables built by the fixture
    // writer for an entry of the same shape.
    fixture::Entry e(u"huge.bin", "");
    auto small = fixture::build({e});
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    PkgHeader h = small.header;
    const uint32_t dataStart = PKG_HEADER_SIZE;
    const uint32_t dataEnd = uint32_t(dataStart + 12 + size);
    std::vector<char> piece(1 << 20);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = char(i * 31 + (i >> 9));
    f.seekp(dataStart);
    const BlockInfo bi{uint32_t(size + 12), 0, 0};
    f.write(reinterpret_cast<const char*>(&bi), 12);
    for (uint64_t done = 0; done < size; done += piece.size())
        f.write(piece.data(), std::streamsize(std::min<uint64_t>(piece.size(), size - done)));
    // Tail: the list-file chunk and the tables of the small package. The
    // tables are enciphered independently of where they lie, so they are
    // written in the small package's bytes and only the header moves.
    const uint32_t shift = dataEnd - small.header.dataEnd;
    fixture::Built moved = small;
    moved.blocks[0].fOffset += shift;
    moved.blocks[1].fOffset = dataStart;
    moved.blocks[1].fSize = moved.blocks[1].cSize = uint32_t(size);
    fixture::writeTables(moved);
    f.write(reinterpret_cast<const char*>(moved.bytes.data() + small.header.dataEnd),
            std::streamsize(small.header.archiveSize - small.header.dataEnd));
    h.dataEnd += shift;
    h.blockTableOffset += shift;
    h.hashTableOffset += shift;
    h.archiveSize += shift;
    f.seekp(0);
    f.write(reinterpret_cast<const char*>(&h), sizeof h);
    return path;
}

void StreamedEntryMemory(benchmark::State& state) {
    const bool lzma = state.range(0) == 1;
    fs::path path;
    WString name;
    if (lzma) {
        auto built = fixture::build({fixture::Entry(u"big.txt", content(64u << 20, 5), 1, 0)});
        path = workDir() / "lzma64.mpk";
        fixture::writeFile(path, built.bytes);
        name = u"big.txt";
    } else {
        path = writeHugeStoredPackage(1ull << 30);
        name = u"huge.bin";
    }
    const fs::path out = workDir() / "huge_out";
    fs::create_directories(out);
    PkgOperationPtr pkg(createPkgOperation());
    if (!pkg->openPackage(W(path))) {
        state.SkipWithError(("open failed: " + toUtf8(pkg->getErrorText())).c_str());
        return;
    }
    long growth = 0;
    for (auto _ : state) {
        resetPeak();
        const long base = statusKiB("VmRSS");
        if (!pkg->extractFileTo(name, W(out).c_str(), 0, 0)) state.SkipWithError("extract failed");
        growth = std::max(growth, statusKiB("VmHWM") - base);
    }
    state.counters["peakGrowthMiB"] = double(growth) / 1024.0;
    state.SetBytesProcessed(state.iterations() * int64_t(pkg->getBlockEntry(name)->fSize));
    pkg->closePackage();
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove_all(out, ec);
}
BENCHMARK(StreamedEntryMemory)->Arg(0)->Arg(1)->ArgNames({"lzma"})->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
