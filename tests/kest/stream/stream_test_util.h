/*
 * Gives each stream test a scratch directory, reads and writes whole files as raw bytes, and
 * collects trace lines. ScratchDir's name joins a per-process random tag, a per-construction
 * counter and the current test's name, so two directories never share a name. It empties and
 * recreates the directory on construction and removes it with its contents on destruction.
 * TraceCapture registers a listener that appends each delivered line to mutex-guarded state shared
 * with it. It flushes pending trace output before every read or clear, so a test can check lines
 * right after the call that traced them.
 */
#pragma once
// Helpers of the stream tests: a private scratch directory per test, file
// contents as bytes, and a listener that collects trace lines.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kest/base/String.h"
#include "kest/base/Trace.h"

namespace kest::test {

namespace fs = std::filesystem;

// The host path: '/' in it becomes the host's separator.
inline WString wide(fs::path p) {
    // make_preferred changes the path in place before conversion, so the UTF-16 units copied one
    // by one into the WString already use the host's separator.
    std::u16string s = p.make_preferred().u16string();
    return WString(s.begin(), s.end());
}

// Each byte is widened on its own, so only ASCII text comes through unchanged.
inline WString wideAscii(std::string_view s) {
    return WString(s.begin(), s.end());
}

// A directory of its own below the system's temporary directory, removed
// with everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        // The counter keeps two directories made in one process apart, and the random tag keeps
        // separate processes apart; outside a test the name ends in "x".
        static std::atomic<unsigned> counter{0};
        static const unsigned processTag = std::random_device{}();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "kest_stream_" + std::to_string(processTag) + "_" + std::to_string(counter++) + "_" +
                           (info ? info->name() : "x");
        // Names of value-parameterized tests contain '/', which would otherwise make a nested
        // path.
        for (char& c : name)
            if (c == '/') c = '_';
        m_dir = fs::temp_directory_path() / name;
        // Anything left under the same name is removed first so each test starts empty; these
        // overloads throw on failure, which fails the test.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    ~ScratchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& dir() const { return m_dir; }
    fs::path path(const std::string& name) const { return m_dir / name; }
    WString wpath(const std::string& name) const { return wide(path(name)); }

private:
    fs::path m_dir;
};

inline void writeBytes(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects every trace line delivered while it lives.
class TraceCapture {
public:
    // The listener holds its own shared_ptr to the state, so the state lives as long as either of
    // them does.
    TraceCapture() : m_listener(new Listener(m_state)) { addTraceListener(m_listener); }
    ~TraceCapture() { removeTraceListener(m_listener); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<WString> lines() {
        // Flushing before taking the lock lets the listener take the same mutex while queued lines
        // are delivered; a copy is returned, so callers iterate without the lock.
        traceFlush();
        std::lock_guard<std::mutex> guard(m_state->mutex);
        return m_state->lines;
    }
    // Lines that contain text.
    size_t count(WStringView text) {
        // Counts matching lines, not occurrences: a line holding text twice adds one.
        size_t n = 0;
        for (const WString& line : lines())
            if (line.find(text) != WString::npos) ++n;
        return n;
    }
    bool has(WStringView text) { return count(text) != 0; }
    void clear() {
        // Flushing first drops lines still queued before the clear instead of letting them arrive
        // afterwards.
        traceFlush();
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_state->lines.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<WString> lines;
    };
    class Listener : public TraceListener {
    public:
        explicit Listener(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        void output(WStringView line, const WString*, uint32_t) override {
            std::lock_guard<std::mutex> guard(m_state->mutex);
            m_state->lines.emplace_back(line);
        }

    private:
        std::shared_ptr<State> m_state;
    };

    // Declared before m_listener, so it already exists when the constructor hands it to the new
    // Listener.
    std::shared_ptr<State> m_state = std::make_shared<State>();
    Listener* m_listener;
};

} // namespace kest::test
