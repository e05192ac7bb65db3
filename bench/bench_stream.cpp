// Sequential 64 KiB reads and writes through FileStream against the plain
// operating-system calls on the same file, and line reading from a memory
// stream. FileStream has no buffer of its own, so the file figures should
// stay within a few per cent of the plain calls.
//
//   bench_stream --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kest/base/Env.h"
#include "kest/stream/FileStream.h"
#include "kest/stream/MemStream.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using kest::WString;

// Every read and write call moves one block of this size, and every byte figure below is
// iterations × kBlock × kBlocks; 512 × 65,536 gives 33,554,432 bytes per pass.
constexpr uint32_t kBlock = 64 * 1024;
constexpr uint32_t kBlocks = 512; // 32 MiB per pass: stays in the page cache

// One test file shared by all four file benchmarks, filled to full length when built so that the
// read benchmarks find kBlocks blocks even when they run before any write benchmark.
struct BenchFile {
    BenchFile() {
        path = fs::temp_directory_path() / ("kest_bench_stream_" + std::to_string(std::random_device{}()));
        std::u16string w = path.u16string();
        wpath.assign(w.begin(), w.end());
        block.resize(kBlock);
        // The byte is the low 8 bits of i × 31 + 7: i = 0 gives 7, and i = 9 gives 286, stored as
        // 30.
        for (uint32_t i = 0; i < kBlock; ++i) block[i] = uint8_t(i * 31 + 7);
        kest::FileStream f(wpath);
        f.open(kest::OpenWrite | kest::CreateAlways);
        for (uint32_t i = 0; i < kBlocks; ++i) f.write(block.data(), kBlock);
    }
    // The error_code overload keeps a failed removal from throwing while statics are destroyed at
    // exit.
    ~BenchFile() {
        std::error_code ec;
        fs::remove(path, ec);
    }
    fs::path path;
    WString wpath;
    std::vector<uint8_t> block;
};

// A function-local static, built by whichever benchmark first asks for it, then shared by the rest
// and removed at program exit.
BenchFile& benchFile() {
    static BenchFile file;
    return file;
}

void BM_FileStreamWrite(benchmark::State& state) {
    BenchFile& bf = benchFile();
    for (auto _ : state) {
        kest::FileStream f(bf.wpath);
        // CreateAlways truncates the file on each pass, so every pass writes all blocks anew, as
        // O_TRUNC does in BM_RawWrite.
        if (!f.open(kest::OpenWrite | kest::CreateAlways)) {
            state.SkipWithError("open failed");
            break;
        }
        for (uint32_t i = 0; i < kBlocks; ++i) f.write(bf.block.data(), kBlock);
        f.close();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock * kBlocks);
}

void BM_FileStreamRead(benchmark::State& state) {
    BenchFile& bf = benchFile();
    // The buffer is allocated before the loop so that its allocation is not timed.
    std::vector<uint8_t> buffer(kBlock);
    for (auto _ : state) {
        kest::FileStream f(bf.wpath);
        if (!f.open(kest::OpenRead | kest::ShareRead | kest::OpenExisting)) {
            state.SkipWithError("open failed");
            break;
        }
        for (uint32_t i = 0; i < kBlocks; ++i) f.read(buffer.data(), kBlock);
        benchmark::DoNotOptimize(buffer.data());
        f.close();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock * kBlocks);
}

#if !defined(_WIN32)
void BM_RawWrite(benchmark::State& state) {
    BenchFile& bf = benchFile();
    const std::string p = bf.path.string();
    for (auto _ : state) {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        for (uint32_t i = 0; i < kBlocks; ++i) benchmark::DoNotOptimize(::write(fd, bf.block.data(), kBlock));
        ::close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock * kBlocks);
}

void BM_RawRead(benchmark::State& state) {
    BenchFile& bf = benchFile();
    const std::string p = bf.path.string();
    std::vector<uint8_t> buffer(kBlock);
    for (auto _ : state) {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        for (uint32_t i = 0; i < kBlocks; ++i) benchmark::DoNotOptimize(::read(fd, buffer.data(), kBlock));
        benchmark::DoNotOptimize(buffer.data());
        ::close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock * kBlocks);
}
// Wall-clock time is used for the raw and the FileStream variants alike, so their figures compare
// directly.
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

BENCHMARK(BM_FileStreamWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileStreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Lines of 80 characters from a 4 MiB memory stream: the cost per byte must
// not depend on the size of the stream.
void BM_MemoryReadLine(benchmark::State& state) {
    const uint32_t size = uint32_t(state.range(0));
    std::string text;
    while (text.size() < size) text += std::string(78, 'x') + "\r\n";
    // The resize cuts the last line short: for 65,536 bytes, 819 lines of 80 fill 65,520, leaving
    // 16 'x' with no CR LF, so the final line ends at the stream's end.
    text.resize(size);
    kest::MemoryStream m(1024u);
    m.setLength(size);
    // The text is written once, outside the loop; each pass only rewinds and reads lines.
    m.write(text.data(), size);
    kest::WChar line[256];
    for (auto _ : state) {
        m.seekToBegin();
        // readLine writes back into count, so count is reset to 256, the buffer's capacity, before
        // every call.
        uint32_t count = 256;
        while (m.readLine(line, count)) count = 256;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
// The two sizes are 64 times apart, so a per-byte cost that grows with the stream shows as a gap
// between them.
BENCHMARK(BM_MemoryReadLine)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
