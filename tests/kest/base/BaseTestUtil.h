#pragma once
// Helpers of the base library tests: a unique temporary directory per test,
// a listener that captures trace lines, and an Env that claims another
// executable path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kest/base/Env.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"

namespace kest::test {

// Gives a file the hidden attribute where the system has one (Windows); on
// POSIX a name beginning with '.' is what hides a file.
void hideFile(const std::filesystem::path& p);

inline WString hostPath(std::filesystem::path p) {
    const std::u16string s = p.make_preferred().u16string();
    return WString(s.begin(), s.end());
}

inline std::string uniqueName(const char* tag) {
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}();
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::string("kest_") + tag + "_" + std::to_string(salt) + "_" + std::to_string(now) + "_" +
           std::to_string(counter++);
}

// A fresh directory removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const char* tag = "base") : m_path(std::filesystem::temp_directory_path() / uniqueName(tag)) {
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }
    // Host paths: the relative part may use '/', which becomes the host's
    // separator.
    WString w() const { return hostPath(m_path); }
    WString w(const char* rel) const { return hostPath(m_path / rel); }
    std::string s(const char* rel) const { return (m_path / rel).string(); }
    // Writes a file, creating its folders; names beginning with '.' are
    // hidden files and folders on every platform.
    void write(const char* rel, const std::string& content) const {
        std::filesystem::create_directories((m_path / rel).parent_path());
        std::ofstream(m_path / rel, std::ios::binary) << content;
        std::filesystem::path partial = m_path;
        for (const std::filesystem::path& part : std::filesystem::path(rel)) {
            partial /= part;
            if (part.string().starts_with(".")) hideFile(partial);
        }
    }
    std::string read(const char* rel) const {
        std::ifstream f(m_path / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

private:
    std::filesystem::path m_path;
};

// Captures delivered trace lines while it lives.
class TraceCapture {
public:
    class Listener : public TraceListener {
    public:
        explicit Listener(TraceCapture* owner) : m_owner(owner) {}
        void output(WStringView line, const WString*, uint32_t level) override {
            std::lock_guard<std::mutex> g(m_owner->m_mutex);
            m_owner->m_lines.emplace_back(line);
            m_owner->m_levels.push_back(level);
        }
        TraceCapture* m_owner;
    };

    TraceCapture() {
        traceFlush();
        m_listener = new Listener(this);
        addTraceListener(m_listener);
    }
    ~TraceCapture() { removeTraceListener(m_listener); }

    std::vector<WString> lines() {
        traceFlush();
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lines;
    }
    std::vector<uint32_t> levels() {
        traceFlush();
        std::lock_guard<std::mutex> g(m_mutex);
        return m_levels;
    }
    // Lines containing the text.
    size_t count(WStringView text) {
        size_t n = 0;
        for (const WString& l : lines())
            if (l.find(text) != WString::npos) ++n;
        return n;
    }
    void clear() {
        traceFlush();
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.clear();
        m_levels.clear();
    }

private:
    friend class Listener;
    std::mutex m_mutex;
    std::vector<WString> m_lines;
    std::vector<uint32_t> m_levels;
    Listener* m_listener;
};

// An Env whose executable lives in a given directory; installed while it
// lives, with the work-directory cache reset on both ends.
class ExeDirEnv : public EnvWrapper {
public:
    explicit ExeDirEnv(const WString& dir) : EnvWrapper(Env::Platform()), m_exe(addSlash(dir) + u"program") {
        m_old = Env::setDefault(this);
        resetWorkDirCache();
    }
    ~ExeDirEnv() override {
        Env::setDefault(m_old == Env::Platform() ? nullptr : m_old);
        resetWorkDirCache();
    }
    WString executablePath() override { return m_exe; }

private:
    WString m_exe;
    Env* m_old = nullptr;
};

inline std::string narrow(WStringView s) {
    return toUtf8(s);
}

} // namespace kest::test
