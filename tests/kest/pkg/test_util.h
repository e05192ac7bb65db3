#pragma once
// Helpers shared by the package tests: a unique temporary directory per
// test, and conversions between std::filesystem paths and library text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <random>

#include "kest/base/String.h"

namespace pkgtest {

namespace fs = std::filesystem;

// A host path: '/' in it becomes the host's separator.
inline kest::WString W(fs::path p) {
    const std::u16string s = p.make_preferred().u16string();
    return kest::WString(s.begin(), s.end());
}
inline kest::WString W(const std::string& s) {
    return kest::fromUtf8(s);
}

// A directory of its own for one test, removed with everything in it.
class TempDir {
public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "kest_pkg_";
        if (info) name += std::string(info->test_suite_name()) + "_" + info->name() + "_";
        for (char& c : name)
            if (c == '/') c = '_';
        name += std::to_string(std::random_device{}()) + "_" + std::to_string(counter++) + "_" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        m_path = fs::temp_directory_path() / name;
        fs::create_directories(m_path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& rel) const { return m_path / rel; }

private:
    fs::path m_path;
};

} // namespace pkgtest

#include <memory>
#include <mutex>

#include "kest/base/Env.h"

namespace pkgtest {

// While it lives, every file the library opens shares reading, so that a
// test can look at a package the library holds (Windows keeps everyone out
// of a file held unshared).
class ShareReadingEnv : public kest::EnvWrapper {
public:
    ShareReadingEnv() : EnvWrapper(kest::Env::Platform()) { m_old = kest::Env::setDefault(this); }
    ~ShareReadingEnv() override { kest::Env::setDefault(m_old == kest::Env::Platform() ? nullptr : m_old); }
    std::unique_ptr<kest::EnvFile> openFile(kest::WStringView p, uint32_t f) override {
        return EnvWrapper::openFile(p, f | kest::ENV_SHARE_READ);
    }

private:
    kest::Env* m_old;
};

} // namespace pkgtest

#include "kest/base/Trace.h"

namespace pkgtest {

// Collects the trace lines delivered while it lives.
class TraceCapture {
public:
    TraceCapture() : m_listener(new Listener(m_state)) { kest::addTraceListener(m_listener); }
    ~TraceCapture() { kest::removeTraceListener(m_listener); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Everything traced so far, one line after the other.
    std::string text() {
        kest::traceFlush(5000);
        std::lock_guard<std::mutex> g(m_state->mutex);
        return m_state->text;
    }
    bool contains(const std::string& utf8) { return text().find(utf8) != std::string::npos; }

private:
    struct State {
        std::mutex mutex;
        std::string text;
    };
    struct Listener : kest::TraceListener {
        explicit Listener(std::shared_ptr<State> s) : state(std::move(s)) {}
        void output(kest::WStringView line, const kest::WString*, uint32_t) override {
            std::lock_guard<std::mutex> g(state->mutex);
            state->text += kest::toUtf8(line);
        }
        std::shared_ptr<State> state;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    Listener* m_listener;
};

} // namespace pkgtest
