#include "ConsoleFrontEnd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/Messages.h"
#include "core/PatchApp.h"
#include "core/PatchDlg.h"
#include "core/PatchView.h"
#include "core/RunLog.h"
#include "core/StatusQueue.h"
#include "core/posix/PosixPlatform.h"

namespace patcher {
namespace {

void printLine(std::FILE* to, kest::WStringView text) {
    std::string line = kest::toUtf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), to);
    std::fflush(to);
}

class ConsolePlatform : public PosixPlatform {
public:
    explicit ConsolePlatform(const ConsoleOptions& options) : m_options(options) {}
    ~ConsolePlatform() override { joinWorker(); }

    Answer messageBox(IPatchView*, WStringView text, WStringView caption, Buttons buttons) override {
        if (text == message(MSG_CLOSE_CLIENT)) {
            // Asked again every 32 ms while the updater or the game runs; the
            // wait for both together is bounded by --wait.
            auto now = std::chrono::steady_clock::now();
            if (!m_asked) {
                m_asked = true;
                m_firstAsked = now;
                printLine(stderr, WString(caption) + u": " + WString(text));
            }
            return now - m_firstAsked < std::chrono::seconds(m_options.waitSeconds) ? Answer::Yes : Answer::No;
        }
        printLine(stderr, WString(caption) + u": " + WString(text));
        if (text == message(MSG_PATCH_DONE)) return m_options.launch ? Answer::Ok : Answer::Cancel;
        return buttons == Buttons::YesNo ? Answer::No : Answer::Ok;
    }

    bool startThread(std::function<void()> entry) override {
        if (m_worker.joinable()) return false;
        try {
            m_worker = std::thread([this, entry = std::move(entry)] {
                entry();
                std::lock_guard<std::mutex> guard(m_doneLock);
                m_done = true;
                m_doneSignal.notify_all();
            });
        } catch (...) {
            return false;
        }
        return true;
    }

    // The patch description is unusable: the run failed.
    void exitProcess(int) override {
        std::fflush(nullptr);
        std::exit(EXIT_FAILED);
    }

    // Waits at most `ms` for the worker to end; true when it has ended.
    bool waitWorker(uint32_t ms) {
        std::unique_lock<std::mutex> guard(m_doneLock);
        return m_doneSignal.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_done; });
    }
    void joinWorker() {
        if (m_worker.joinable()) m_worker.join();
    }

private:
    const ConsoleOptions& m_options;
    bool m_asked = false;
    std::chrono::steady_clock::time_point m_firstAsked;
    std::thread m_worker;
    std::mutex m_doneLock;
    std::condition_variable m_doneSignal;
    bool m_done = false;
};

class ConsoleView : public IPatchView {
public:
    void setTitle(kest::WStringView) override {}
    void setItemText(int id, kest::WStringView text) override {
        if (id == IDC_STATUS && !text.empty() && text != m_lastStatus) {
            m_lastStatus = WString(text);
            printLine(stdout, text);
        }
    }
    void enableItem(int, bool) override {}
    void startTimer(uint32_t) override {}
    void setProgressRange(int id, uint16_t low, uint16_t high) override {
        bar(id).low = low;
        bar(id).high = high;
        bar(id).pos = low;
    }
    void setProgressPos(int id, int pos) override {
        Bar& b = bar(id);
        b.pos = std::clamp(pos, int(b.low), int(b.high));
    }
    int getProgressPos(int id) override { return bar(id).pos; }
    void requestClose() override { m_closed = true; }
    void postWorkerEnded(bool) override {}
    bool closed() const { return m_closed; }

private:
    struct Bar {
        std::atomic<int> low{0}, high{100}, pos{0};
    };
    Bar& bar(int id) { return id == IDC_TOTAL_PROGRESS ? m_total : m_file; }

    WString m_lastStatus;
    Bar m_file, m_total;
    std::atomic<bool> m_closed{false};
};

int refusalStatus(VersionVerdict verdict) {
    switch (verdict) {
    case VersionVerdict::TooOld:
        return EXIT_TOO_OLD;
    case VersionVerdict::TooNew:
        return EXIT_TOO_NEW;
    default:
        return EXIT_FAILED;
    }
}

} // namespace

const char* consoleUsage() {
    return "usage: patcher                     open the patcher window\n"
           "       patcher --silent --dir DIR [--launch] [--wait SECONDS]\n"
           "  --silent        apply the patch without a window\n"
           "  --dir DIR       the game's installation directory\n"
           "  --launch        start the game launcher when the patch is applied\n"
           "  --wait SECONDS  wait at most this long for the updater and the game to close (default 0)\n"
           "exit status:\n"
           "  0  patched: the installation is at the patch's version\n"
           "  1  the installation is older than the patch accepts: apply an earlier patch first\n"
           "  2  the run failed (the message and the log file say why), or the directory is no installation\n"
           "  3  the updater or the game kept running\n"
           "  4  the installation is newer than the patch: nothing to do\n"
           "  5  another patcher runs: try again later\n";
}

bool parseConsoleOptions(int argc, char** argv, ConsoleOptions& out, std::string& error) {
    out = ConsoleOptions();
    bool haveDir = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& v) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            v = argv[++i];
            return true;
        };
        if (arg == "--silent") {
            out.silent = true;
        } else if (arg == "--launch") {
            out.launch = true;
        } else if (arg == "--help" || arg == "-h") {
            out.help = true;
        } else if (arg == "--dir") {
            std::string dir;
            if (!value(dir)) return false;
            if (dir.empty()) {
                error = "--dir needs a directory";
                return false;
            }
            std::error_code ec;
            std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(dir), ec);
            out.dir = ec ? kest::fromUtf8(dir) : kest::fromUtf8(abs.string());
            haveDir = true;
        } else if (arg == "--wait") {
            std::string v;
            if (!value(v)) return false;
            char* end = nullptr;
            unsigned long n = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end || v[0] == '-' || n > 86400) {
                error = "--wait needs a number of seconds (at most 86400)";
                return false;
            }
            out.waitSeconds = uint32_t(n);
        } else if (arg == "--trace-window" || arg == "--dump-geometry") {
            // Debug options of the window front-end; runWindow() reads them.
        } else {
            error = "unknown argument: " + arg;
            return false;
        }
    }
    if (out.silent && !haveDir && !out.help) {
        error = "--silent needs --dir DIR";
        return false;
    }
    return true;
}

int runSilent(const ConsoleOptions& options) {
    ConsolePlatform platform(options);
    CPatchApp app(platform);
    ConsoleView view;
    int status = EXIT_FAILED;
    AppResult result = app.initInstance([&] {
        CPatchDlg dlg(platform, view);
        if (!dlg.onInitDialog()) return;
        dlg.setInstallDir(options.dir);
        switch (dlg.onStartButton()) {
        case StartResult::Started:
            break;
        case StartResult::VersionRefused:
            status = refusalStatus(dlg.session().verdict);
            return;
        case StartResult::NoDirectory:
        case StartResult::Busy:
            status = EXIT_FAILED;
            return;
        case StartResult::ClientRunning:
            status = EXIT_CLIENT_RUNNING;
            return;
        case StartResult::ThreadFailed:
            status = EXIT_FAILED;
            return;
        }
        // The window's timer: one status line per 100 ms tick.
        while (!platform.waitWorker(kTimerPeriodMs)) dlg.onTimer();
        platform.joinWorker();
        while (statusQueue().size() > 0) dlg.onTimer();
        status = view.closed() ? EXIT_PATCHED : EXIT_FAILED;
        const WString log = runLog().lastPath();
        if (!log.empty()) printLine(stdout, formatMessage(message(MSG_LOG_FILE), {log}, 1023));
    });
    if (result == AppResult::AnotherInstance) return EXIT_ANOTHER_PATCHER;
    return status;
}

} // namespace patcher
