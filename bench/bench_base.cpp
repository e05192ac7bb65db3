// Costs of the base library's hot paths: trace statements (off and on),
// the single-producer queue, code-page conversions and INI lookups.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "kest/base/Api.h"
#include "kest/base/Ini.h"
#include "kest/base/Trace.h"
#include "kest/net/producer_consumer_queue.h"

using namespace kest;

// Times a KEST_TRACE_BASE statement at TRACE_INFO. The path is built once outside the loop, so
// each iteration pays only for the statement and its argument expression.
static void BM_TraceDisabledLevel(benchmark::State& state) {
    WString path = u"data/x.mpk";
    for (auto _ : state)
        KEST_TRACE_BASE(TRACE_INFO, u"FileStream::open, failed: " + path); // information is off under a name
}
BENCHMARK(BM_TraceDisabledLevel);

// Times one enabled KEST_TRACE line per iteration, with the queued lines drained outside the timed
// region.
static void BM_TraceEnabledLine(benchmark::State& state) {
    WString path = u"data/x.mpk";
    for (auto _ : state) {
        KEST_TRACE(TRACE_TRACE, u"FileStream::open, failed: " + path);
        // Once half of TRACE_PENDING_LIMIT lines are pending, they are flushed with timing paused.
        // This keeps the pending count well below the limit, and the flush cost stays out of the
        // per-line figure.
        if (tracePendingCount() >= TRACE_PENDING_LIMIT / 2) {
            state.PauseTiming();
            traceFlush();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_TraceEnabledLine);

// Each iteration pushes one line and pops it on the same thread, so the queue holds at most one
// element between iterations. This measures an uncontended round trip.
static void BM_QueuePushPop(benchmark::State& state) {
    producer_consumer_queue<WString> q;
    const WString line = u"status line of a typical length";
    WString out;
    for (auto _ : state) {
        q.push(line);
        q.try_pop(out);
    }
    // Keeps the last popped value observable so the pops are not optimised away.
    benchmark::DoNotOptimize(out);
}
BENCHMARK(BM_QueuePushPop);

// Repeats a 21-code-unit path with six CJK characters until the wide string reaches 1024 units: 48
// × 21 = 1008 is short, so 49 copies give 1029 units. It is then encoded as ANSI or UTF-8. In
// UTF-8 each copy is 15 + 6 × 3 = 33 bytes, 1617 in all.
static std::string sampleText(bool gbk) {
    const WString w = u"data\\角色\\模型\\武器_01.mpk ";
    WString all;
    while (all.size() < 1024) all += w;
    return gbk ? wstringToAnsi(all) : wstringToUtf8(all);
}

static void BM_Utf8ToWide1KiB(benchmark::State& state) {
    const std::string s = sampleText(false);
    for (auto _ : state) {
        // The length goes in by address, so it is set again each iteration and no value from the
        // previous call carries over.
        int32_t len = static_cast<int32_t>(s.size());
        benchmark::DoNotOptimize(utf8ToWide(s.data(), &len));
    }
    // Throughput counts bytes of the encoded input, not wide code units.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Utf8ToWide1KiB);

static void BM_GbkToWide1KiB(benchmark::State& state) {
    const std::string s = sampleText(true);
    for (auto _ : state) {
        int32_t len = static_cast<int32_t>(s.size());
        benchmark::DoNotOptimize(ansiToWide(s.data(), &len));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_GbkToWide1KiB);

// Writes a temporary INI with 50 keys of another section ahead of the section that is looked up.
static void BM_IniGetInt(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() / "kest_bench_base_config.ini";
    {
        std::ofstream f(path);
        f << "[Other]\n";
        for (int i = 0; i < 50; ++i) f << "key" << i << "=" << i << "\n";
        f << "[App]\ndebugBreakBox=1\n";
    }
    Ini ini(fromUtf8(path.string()));
    for (auto _ : state) benchmark::DoNotOptimize(ini.getInt(u"App", u"debugBreakBox", 0));
    // The temporary file is deleted only after the timed loop has finished.
    std::filesystem::remove(path);
}
BENCHMARK(BM_IniGetInt);

BENCHMARK_MAIN();
