// Writing packages: adding many small entries (the cost per entry must not
// grow with the number of entries), flushing the tables, and merging.
//
//   bench_pkg_write --benchmark_filter=AddSmall
//
// The whole-tree figures against tar and cp are in bench_pkg_write.sh.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kest/base/String.h"
#include "kest/pkg/IPkgOperation.h"

namespace fs = std::filesystem;
using namespace kest;

namespace {

fs::path benchDir() {
    const fs::path d = fs::temp_directory_path() / ("kest_bench_pkg_write_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
}

WString wide(const std::string& s) {
    return WString(s.begin(), s.end());
}

std::vector<uint8_t> payload(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = 0x9E3779B9u ^ seed;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return v;
}

// N entries of 1-4 KiB added one by one, one flush at the end. The time per
// entry stays flat from 10,000 to 100,000 entries.
void AddSmall(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const fs::path dir = benchDir();
    std::vector<std::vector<uint8_t>> data;
    for (unsigned i = 0; i < 64; ++i) data.push_back(payload(1024 + (i * 613) % 3072, i));
    std::vector<WString> names;
    names.reserve(n);
    for (size_t i = 0; i < n; ++i)
        names.push_back(wide("dir" + std::to_string(i % 97) + "\\file" + std::to_string(i * 2654435761u % 1000003) +
                             "_" + std::to_string(i) + ".dat"));
    uint64_t bytes = 0;
    for (auto _ : state) {
        PkgOperationPtr pkg(createPkgOperation());
        if (!pkg->createPackage(wide((dir / "small.mpk").string()))) state.SkipWithError("create failed");
        for (size_t i = 0; i < n; ++i) {
            const auto& d = data[i % data.size()];
            if (!pkg->addBuffer(names[i], d.data(), uint32_t(d.size()), false, false)) {
                state.SkipWithError("add failed");
                break;
            }
            bytes += d.size();
        }
        pkg->flushPackage();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * n));
    state.SetBytesProcessed(int64_t(bytes));
    fs::remove_all(dir);
}
BENCHMARK(AddSmall)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Merging a patch of 1,000 entries (half of them replacing entries of the
// target) into a target of 5,000 entries.
void Merge(benchmark::State& state) {
    const fs::path dir = benchDir();
    const WString target = wide((dir / "target.mpk").string());
    const WString patch = wide((dir / "patch.mpk").string());
    const WString work = wide((dir / "work.mpk").string());
    {
        PkgOperationPtr pkg(createPkgOperation());
        pkg->createPackage(target);
        for (int i = 0; i < 5000; ++i) {
            const auto d = payload(20000, unsigned(i));
            pkg->addBuffer(wide("t\\" + std::to_string(i)), d.data(), uint32_t(d.size()), false, false);
        }
        pkg->flushPackage();
        PkgOperationPtr p(createPkgOperation());
        p->createPackage(patch);
        for (int i = 0; i < 1000; ++i) {
            const auto d = payload(50000, unsigned(i + 7));
            const std::string name = i % 2 ? "t\\" + std::to_string(i * 5) : "new\\" + std::to_string(i);
            p->addBuffer(wide(name), d.data(), uint32_t(d.size()), false, false);
        }
        p->flushPackage();
    }
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(dir / "target.mpk", dir / "work.mpk", fs::copy_options::overwrite_existing);
        PkgOperationPtr pkg(createPkgOperation());
        pkg->openPackage(work);
        state.ResumeTiming();
        if (!pkg->mergePackage(patch, 1, nullptr)) state.SkipWithError("merge failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 1000 * 50000);
    fs::remove_all(dir);
}
BENCHMARK(Merge)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
