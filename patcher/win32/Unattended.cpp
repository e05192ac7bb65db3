#include "Unattended.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "console/ConsoleFrontEnd.h"
#include "core/Messages.h"
#include "core/PatchApp.h"
#include "core/PatchDlg.h"
#include "core/RunLog.h"
#include "core/StatusQueue.h"
#include "core/win32/Win32Platform.h"

namespace patcher::win32 {
namespace {

bool equalsIgnoreCase(kest::WStringView a, kest::WStringView b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
        if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
        if (x != y) return false;
    }
    return true;
}

bool startsWithIgnoreCase(kest::WStringView s, kest::WStringView prefix) {
    return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// The full path of a directory given on the command line.
kest::WString fullPath(const kest::WString& dir) {
    const std::wstring native = toNative(dir);
    wchar_t buffer[32768];
    DWORD n = GetFullPathNameW(native.c_str(), 32768, buffer, nullptr);
    return n > 0 && n < 32768 ? fromNative(buffer) : dir;
}

// Where the lines of the unattended mode go: the standard output the
// patcher was given, else the console of its parent; and the log file.
class Output {
public:
    static Output& instance() {
        static Output output;
        return output;
    }

    void setLogFile(const kest::WString& path) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (path.empty() || m_log != INVALID_HANDLE_VALUE) return;
        m_log = CreateFileW(toNative(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    void line(kest::WStringView text) {
        std::lock_guard<std::mutex> guard(m_lock);
        const std::string utf8 = kest::toUtf8(text) + "\r\n";
        DWORD written = 0;
        if (m_log != INVALID_HANDLE_VALUE) WriteFile(m_log, utf8.data(), DWORD(utf8.size()), &written, nullptr);
        if (m_out == INVALID_HANDLE_VALUE || !m_out) return;
        DWORD mode = 0;
        if (GetConsoleMode(m_out, &mode)) {
            const std::wstring wide = toNative(text) + L"\r\n";
            WriteConsoleW(m_out, wide.c_str(), DWORD(wide.size()), &written, nullptr);
        } else {
            WriteFile(m_out, utf8.data(), DWORD(utf8.size()), &written, nullptr);
        }
    }

private:
    Output() {
        // A program of the window subsystem has standard handles only when
        // they were handed to it (redirected); else it borrows the parent's
        // console.
        m_out = GetStdHandle(STD_OUTPUT_HANDLE);
        if (!m_out || m_out == INVALID_HANDLE_VALUE || GetFileType(m_out) == FILE_TYPE_UNKNOWN) {
            m_out = INVALID_HANDLE_VALUE;
            if (AttachConsole(ATTACH_PARENT_PROCESS))
                m_out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        }
    }

    std::mutex m_lock;
    HANDLE m_out = INVALID_HANDLE_VALUE;
    HANDLE m_log = INVALID_HANDLE_VALUE;
};

class UnattendedPlatform : public Win32Platform {
public:
    explicit UnattendedPlatform(const CommandLine& options) : m_options(options) {}
    ~UnattendedPlatform() override { joinWorker(); }

    Answer messageBox(IPatchView*, WStringView text, WStringView caption, Buttons buttons) override {
        if (text == message(MSG_CLOSE_CLIENT)) {
            // Asked again every 32 ms while the updater or the game runs; the
            // wait for both together is bounded by --wait.
            auto now = std::chrono::steady_clock::now();
            if (!m_asked) {
                m_asked = true;
                m_firstAsked = now;
                Output::instance().line(WString(caption) + u": " + WString(text));
            }
            return now - m_firstAsked < std::chrono::seconds(m_options.waitSeconds) ? Answer::Yes : Answer::No;
        }
        Output::instance().line(WString(caption) + u": " + WString(text));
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
    void exitProcess(int) override { ExitProcess(UINT(EXIT_FAILED)); }

    bool waitWorker(uint32_t ms) {
        std::unique_lock<std::mutex> guard(m_doneLock);
        return m_doneSignal.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_done; });
    }
    void joinWorker() {
        if (m_worker.joinable()) m_worker.join();
    }

private:
    const CommandLine& m_options;
    bool m_asked = false;
    std::chrono::steady_clock::time_point m_firstAsked;
    std::thread m_worker;
    std::mutex m_doneLock;
    std::condition_variable m_doneSignal;
    bool m_done = false;
};

class UnattendedView : public IPatchView {
public:
    void setTitle(kest::WStringView) override {}
    void setItemText(int id, kest::WStringView text) override {
        if (id == IDC_STATUS && !text.empty() && text != m_lastStatus) {
            m_lastStatus = WString(text);
            Output::instance().line(text);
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

} // namespace

const char* usage() {
    return "usage: patcher                          open the patcher window\n"
           "       patcher /S /D=DIR                patch DIR without a window (also /SILENT, /VERYSILENT,\n"
           "                                        /DIR=DIR; /D= comes last and takes the rest of the line)\n"
           "       patcher --silent --dir DIR\n"
           "  /LOG=FILE       also append the messages to FILE\n"
           "  --launch        start the game launcher when the patch is applied\n"
           "  --wait SECONDS  wait at most this long for the updater and the game to close (default 0)\n"
           "exit status: 0 patched, 1 installation too old for the patch, 2 failed, 3 game or updater running,\n"
           "             4 installation newer than the patch, 5 another patcher runs\n";
}

bool parseCommandLine(const std::vector<kest::WString>& args, CommandLine& out, std::string& error) {
    out = CommandLine();
    bool haveDir = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const kest::WString& arg = args[i];
        if (equalsIgnoreCase(arg, u"/S") || equalsIgnoreCase(arg, u"/SILENT") ||
            equalsIgnoreCase(arg, u"/VERYSILENT") || arg == u"--silent") {
            out.silent = true;
        } else if (startsWithIgnoreCase(arg, u"/D=")) {
            // The rest of the command line, spaces included.
            kest::WString dir = arg.substr(3);
            for (size_t j = i + 1; j < args.size(); ++j) dir += u" " + args[j];
            out.dir = dir;
            haveDir = true;
            break;
        } else if (startsWithIgnoreCase(arg, u"/DIR=")) {
            out.dir = arg.substr(5);
            haveDir = true;
        } else if (arg == u"--dir") {
            if (i + 1 >= args.size()) {
                error = "--dir needs a directory";
                return false;
            }
            out.dir = args[++i];
            haveDir = true;
        } else if (startsWithIgnoreCase(arg, u"/LOG=")) {
            out.logFile = arg.substr(5);
        } else if (arg == u"--launch") {
            out.launch = true;
        } else if (arg == u"--wait") {
            const std::string v = i + 1 < args.size() ? kest::toUtf8(args[++i]) : std::string();
            char* end = nullptr;
            unsigned long n = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end || v[0] == '-' || n > 86400) {
                error = "--wait needs a number of seconds (at most 86400)";
                return false;
            }
            out.waitSeconds = uint32_t(n);
        } else if (arg == u"--help" || arg == u"/?" || arg == u"-h") {
            out.help = true;
        } else {
            error = "unknown argument: " + kest::toUtf8(arg);
            return false;
        }
    }
    if (haveDir && out.dir.empty()) {
        error = "the directory is empty";
        return false;
    }
    if (out.silent && !haveDir && !out.help) {
        error = "/S needs /D=DIR (or --silent --dir DIR)";
        return false;
    }
    if (haveDir) out.dir = fullPath(out.dir);
    return true;
}

void writeOutputLine(const CommandLine& options, kest::WStringView text) {
    Output::instance().setLogFile(options.logFile);
    Output::instance().line(text);
}

int runUnattended(const CommandLine& options) {
    Output::instance().setLogFile(options.logFile);
    UnattendedPlatform platform(options);
    CPatchApp app(platform);
    UnattendedView view;
    int status = EXIT_FAILED;
    AppResult result = app.initInstance([&] {
        CPatchDlg dlg(platform, view);
        if (!dlg.onInitDialog()) return;
        dlg.setInstallDir(options.dir);
        switch (dlg.onStartButton()) {
        case StartResult::Started:
            break;
        case StartResult::VersionRefused:
            status = dlg.session().verdict == VersionVerdict::TooOld   ? EXIT_TOO_OLD
                     : dlg.session().verdict == VersionVerdict::TooNew ? EXIT_TOO_NEW
                                                                       : EXIT_FAILED;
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
        if (!log.empty()) Output::instance().line(formatMessage(message(MSG_LOG_FILE), {log}, 1023));
    });
    if (result == AppResult::AnotherInstance) return EXIT_ANOTHER_PATCHER;
    return status;
}

} // namespace patcher::win32
