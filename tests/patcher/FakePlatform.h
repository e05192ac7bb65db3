#pragma once
// Scripted replacements of the platform, the window and the package archive
// for the patch logic's tests. Everything the logic does is recorded; every
// answer can be set beforehand.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "OsCodes.h"
#include "core/PatchPackage.h"
#include "core/PatchView.h"
#include "core/Platform.h"
#include "kest/base/Env.h"
#include "kest/base/String.h"

namespace patcher::testing {

namespace fs = std::filesystem;
using kest::WString;
using kest::WStringView;

inline std::string u8(WStringView s) {
    return kest::toUtf8(s);
}
inline WString w(std::string_view s) {
    return kest::fromUtf8(s);
}
inline fs::path hostPath(WStringView s) {
    return fs::path(std::u16string(s));
}
inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// The first line of a box's text: the table's message.
inline WString firstLine(WStringView text) {
    return WString(text.substr(0, text.find(u'\n')));
}
// The lines after the first: the file and the reason, the log file.
inline std::string detailLines(WStringView text) {
    const size_t cut = text.find(u'\n');
    return cut == WStringView::npos ? std::string() : u8(text.substr(cut + 1));
}

// A unique directory below the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        m_path = fs::temp_directory_path() / ("patcher_test_" + std::to_string(std::random_device{}()) + "_" +
                                              std::to_string(stamp) + "_" + std::to_string(counter++));
        fs::create_directories(m_path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }
    WString wpath() const { return m_path.u16string(); }
    // Writes a file (creating its directories) and returns its path.
    fs::path write(const fs::path& rel, std::string_view bytes) const {
        fs::path p = m_path / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return p;
    }

private:
    fs::path m_path;
};

struct Box {
    bool owned; // the window owns the box
    WString text;
    WString caption;
    Buttons buttons;
};

class FakePlatform : public IPlatform {
public:
    explicit FakePlatform(fs::path tempDir)
        : logPath((tempDir.parent_path() / "patch.log").u16string()), m_tempDir(std::move(tempDir)) {}

    // --- script -----------------------------------------------------------
    uint32_t locale = kLocaleZhCN;
    MutexCreate createResult = MutexCreate::Created;
    // Mutexes that exist, with the outcomes of successive waits (Acquired
    // once the list is used up).
    std::map<WString, std::deque<WaitResult>> mutexes;
    std::deque<Answer> answers; // answers of successive boxes; then defaults
    WString browseResult;
    bool failTempNames = false;
    bool failRegCreate = false;
    bool failThreads = false;
    uint32_t tick = 100000;
    std::map<std::pair<WString, uint16_t>, std::vector<uint8_t>> resources;
    std::set<std::pair<WString, uint16_t>> resourcesWithoutData;
    WString logPath;            // what runLogPath() gives
    bool launcherStarts = true; // shellOpen's outcome

    void setResource(WStringView type, uint16_t id, std::string_view bytes) {
        resources[{WString(type), id}] = std::vector<uint8_t>(bytes.begin(), bytes.end());
    }

    // --- records ----------------------------------------------------------
    std::vector<Box> boxes;
    std::vector<WString> createdMutexes;
    std::vector<WString> openedMutexes;
    int waits = 0;
    std::vector<std::pair<WString, WString>> shellOpens; // (file, working directory)
    std::vector<WString> deleted;
    std::vector<WString> tempNames;
    std::vector<int> exits;
    int threadsStarted = 0;
    int staleSweeps = 0;
    bool controlsInitialised = false;
    // The registry: key -> (value name -> data). Keys compare exactly.
    std::map<WString, std::map<WString, WString>> registry;
    int regWrites = 0;

    // --- IPlatform --------------------------------------------------------
    uint32_t threadLocale() override { return locale; }
    void initCommonControls() override { controlsInitialised = true; }
    // A name in `mutexes` is held by somebody else; any other is created.
    MutexCreate createMutex(WStringView name) override {
        createdMutexes.emplace_back(name);
        return mutexes.count(WString(name)) ? MutexCreate::AlreadyExists : createResult;
    }
    MutexId openMutex(WStringView name) override {
        openedMutexes.emplace_back(name);
        auto it = mutexes.find(WString(name));
        if (it == mutexes.end()) return kNoMutex;
        return MutexId(std::distance(mutexes.begin(), it));
    }
    WaitResult waitMutex(MutexId id, uint32_t ms) override {
        ++waits;
        lastWaitMs = ms;
        auto it = std::next(mutexes.begin(), id);
        if (it->second.empty()) return WaitResult::Acquired;
        WaitResult r = it->second.front();
        it->second.pop_front();
        return r;
    }
    uint32_t lastWaitMs = 0;

    Resource findResource(WStringView type, uint16_t id) override {
        Resource r;
        auto it = resources.find({WString(type), id});
        if (it == resources.end()) return r;
        r.found = true;
        r.size = uint32_t(it->second.size());
        if (!resourcesWithoutData.count({WString(type), id})) r.data = it->second.data();
        return r;
    }
    Answer messageBox(IPatchView* owner, WStringView text, WStringView caption, Buttons buttons) override {
        boxes.push_back({owner != nullptr, WString(text), WString(caption), buttons});
        if (!answers.empty()) {
            Answer a = answers.front();
            answers.pop_front();
            return a;
        }
        return buttons == Buttons::YesNo ? Answer::No : Answer::Ok;
    }
    WString appName() override { return u"patch"; }
    WString browseForFolder(WStringView) override { return browseResult; }
    WString tempFileName(WStringView prefix) override {
        if (failTempNames) return WString();
        fs::path p = m_tempDir / (u8(prefix.substr(0, 3)) + std::to_string(m_tempCounter++) + ".tmp");
        std::ofstream(p, std::ios::binary).flush();
        tempNames.push_back(p.u16string());
        return p.u16string();
    }
    void removeStaleTempFiles() override { ++staleSweeps; }
    WString runLogPath() override { return logPath; }
    RegStatus regQueryString(WStringView key, WStringView value, WString& out) override {
        auto k = registry.find(WString(key));
        if (k == registry.end()) return RegStatus::NoKey;
        auto v = k->second.find(WString(value));
        if (v == k->second.end()) return RegStatus::NoValue;
        out = v->second;
        return RegStatus::Ok;
    }
    bool regCreateKey(WStringView key) override {
        if (failRegCreate) return false;
        registry[WString(key)];
        return true;
    }
    bool regSetString(WStringView key, WStringView value, WStringView data) override {
        auto k = registry.find(WString(key));
        if (k == registry.end()) return false;
        ++regWrites;
        k->second[WString(value)] = WString(data);
        return true;
    }
    bool shellOpen(WStringView file, WStringView workDir, WString& reason) override {
        shellOpens.emplace_back(file, workDir);
        if (!launcherStarts) reason = u"Exec format error";
        return launcherStarts;
    }
    bool startThread(std::function<void()> entry) override {
        if (failThreads) return false;
        ++threadsStarted;
        entry(); // runs to its end before the caller goes on
        return true;
    }
    void deleteFile(WStringView path) override {
        deleted.emplace_back(path);
        std::error_code ec;
        fs::remove(hostPath(path), ec);
    }
    uint32_t tickCount() override { return tick; }
    bool isFile(WStringView path) override {
        std::error_code ec;
        return fs::exists(hostPath(path), ec);
    }
    void exitProcess(int code) override { exits.push_back(code); }

    // Texts of the boxes shown, in order.
    std::vector<WString> boxTexts() const {
        std::vector<WString> out;
        for (const Box& b : boxes) out.push_back(b.text);
        return out;
    }
    // Their first lines.
    std::vector<WString> boxMessages() const {
        std::vector<WString> out;
        for (const Box& b : boxes) out.push_back(firstLine(b.text));
        return out;
    }

private:
    fs::path m_tempDir;
    int m_tempCounter = 0;
};

// The window: records texts, enabled states, progress bars (clamped to
// their range like the native control) and every progress call in order.
class FakeView : public IPatchView {
public:
    std::map<int, WString> texts;
    std::map<int, bool> enabled;
    WString title;
    uint32_t timerPeriod = 0;
    bool closeRequested = false;
    std::map<int, std::pair<int, int>> ranges;
    std::map<int, int> positions;
    std::vector<std::string> progressLog; // "range 1002 0 100", "pos 1002 25", "get 1003"
    std::vector<WString> statusShown;     // every status text written, in order

    void setTitle(WStringView text) override { title = WString(text); }
    void setItemText(int id, WStringView text) override {
        texts[id] = WString(text);
        if (id == IDC_STATUS && (statusShown.empty() || statusShown.back() != text)) statusShown.emplace_back(text);
    }
    void enableItem(int id, bool enable) override { enabled[id] = enable; }
    void startTimer(uint32_t periodMs) override { timerPeriod = periodMs; }
    void setProgressRange(int id, uint16_t low, uint16_t high) override {
        ranges[id] = {low, high};
        positions[id] = low;
        progressLog.push_back("range " + std::to_string(id) + " " + std::to_string(low) + " " + std::to_string(high));
    }
    void setProgressPos(int id, int pos) override {
        auto r = ranges.count(id) ? ranges[id] : std::pair<int, int>{0, 100};
        positions[id] = std::clamp(pos, r.first, r.second);
        progressLog.push_back("pos " + std::to_string(id) + " " + std::to_string(pos));
    }
    int getProgressPos(int id) override {
        progressLog.push_back("get " + std::to_string(id));
        return positions[id];
    }
    void requestClose() override { closeRequested = true; }
    void postWorkerEnded(bool completed) override { workerEnded.push_back(completed); }
    std::vector<bool> workerEnded;
    bool isEnabled(int id) const {
        auto it = enabled.find(id);
        return it == enabled.end() || it->second;
    }
};

// Package objects of the tests. The first object made by the factory opens
// the patch package; every later one is an installed package.
// Whether the system marks the file at `path` read-only.
inline bool isReadOnly(kest::WStringView path) {
    uint32_t attributes = 0;
    return kest::Env::Platform()->getAttributes(path, attributes) && (attributes & kest::ENV_ATTR_READONLY);
}

struct PackageScript {
    std::vector<WString> list;                     // file list of the patch package
    std::set<WString> failExtract;                 // entries whose extraction fails
    std::set<WString> failOpen;                    // package paths that do not open
    std::set<WString> failMerge;                   // installed package paths whose merge fails
    bool failCreate = false;                       // no object can be made
    bool failOpenPatch = false;                    // the patch package (first object) does not open
    std::vector<uint32_t> mergeProgress;           // (done) values reported during a merge, total = size
    std::map<WString, int64_t> sizes;              // entry sizes (10 when not given)
    std::map<WString, std::string> contents;       // entry bytes ("content of NAME" when not given)
    std::function<void(const WString&)> onExtract; // called before each entry is written
    // records, in order: "open P", "close", "extractFile N -> P", "extractFileTo N -> D",
    // "merge P <- S", "release"
    std::vector<std::string> calls;

    PackageFactory factory() {
        return [this]() -> std::unique_ptr<IPatchPackage> {
            if (failCreate) return nullptr;
            return std::make_unique<Package>(*this, m_made++ == 0);
        };
    }

    bool called(const std::string& prefix) const {
        for (const auto& c : calls)
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }

private:
    int m_made = 0;

    class Package : public IPatchPackage {
    public:
        Package(PackageScript& s, bool isPatch) : m_s(s), m_isPatch(isPatch) {}
        ~Package() override { m_s.calls.push_back("release"); }
        // An installed package marked read-only does not open for writing,
        // as on Windows.
        bool openPackage(const WString& path) override {
            m_s.calls.push_back("open " + u8(path));
            m_path = path;
            if (!m_isPatch && isReadOnly(path)) {
                kest::env()->setLastError(kest::test::kErrAccessDenied);
                return false;
            }
            return !(m_isPatch && m_s.failOpenPatch) && !m_s.failOpen.count(path);
        }
        bool closePackage() override {
            m_s.calls.push_back("close");
            return true;
        }
        const std::vector<WString>& getFileList() override { return m_s.list; }
        // Writes "content of NAME" through the installed Env, so that
        // injected failures of the file system reach it.
        bool extractFile(const WString& name, const WString& path) override {
            m_s.calls.push_back("extractFile " + u8(name) + " -> " + u8(path));
            if (m_s.onExtract) m_s.onExtract(name);
            if (m_s.failExtract.count(name)) return false;
            auto file = kest::env()->openFile(path, kest::ENV_WRITE | kest::ENV_CREATE_ALWAYS);
            const auto given = m_s.contents.find(name);
            const std::string content = given != m_s.contents.end() ? given->second : "content of " + u8(name);
            return file && file->write(content.data(), content.size()) == int64_t(content.size()) && file->close();
        }
        bool extractFileTo(const WString& name, const WString& dir) override {
            m_s.calls.push_back("extractFileTo " + u8(name) + " -> " + u8(dir));
            return !m_s.failExtract.count(name);
        }
        bool mergePackage(const WString& path, int32_t flag, const MergeProgressFn& progress) override {
            m_s.calls.push_back("merge " + u8(m_path) + " <- " + u8(path) + " flag " + std::to_string(flag));
            for (uint32_t done : m_s.mergeProgress) progress(u"x", done, uint32_t(m_s.mergeProgress.size()));
            return !m_s.failMerge.count(m_path);
        }
        bool removeEntry(const WString& name) override {
            m_s.calls.push_back("remove " + u8(m_path) + " : " + u8(name));
            return true;
        }
        int64_t entrySize(const WString& name) override {
            auto it = m_s.sizes.find(name);
            return it == m_s.sizes.end() ? 10 : it->second;
        }
        WString errorText() override { return WString(); }

    private:
        PackageScript& m_s;
        bool m_isPatch;
        WString m_path;
    };
};

} // namespace patcher::testing
