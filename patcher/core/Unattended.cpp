/*
 * Drives a patch run without a window. UnattendedView stands in for the dialog's controls and
 * UnattendedAnswers for its message boxes. runUnattended replays the dialog's steps (init, install
 * directory, start) and then plays the timer by waiting on the WorkerThread. WorkerThread's done
 * flag, set under its mutex, is what wait() watches; join() comes before the status queue is
 * drained. The exit status comes from how the start was refused or, after the worker ends, from
 * whether the dialog asked to close.
 */
#include "Unattended.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "Messages.h"
#include "PatchApp.h"
#include "PatchDlg.h"
#include "PatchView.h"
#include "RunLog.h"
#include "StatusQueue.h"

namespace patcher {

// strtoul accepts a sign, so '-' is refused by hand, and *end catches trailing text. For example,
// "90" gives 90, while "", "90s" and "86401" fail. An overflowing number returns ULONG_MAX and
// fails the limit.
bool parseWaitSeconds(const std::string& value, uint32_t& seconds, std::string& error) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end || value[0] == '-' || n > 86400) {
        error = "--wait needs a number of seconds (at most 86400)";
        return false;
    }
    seconds = uint32_t(n);
    return true;
}

namespace {

// The dialog's view without a window: the status line is printed when it
// changes, the bars only keep their values.
class UnattendedView : public IPatchView {
public:
    explicit UnattendedView(IUnattendedOutput& output) : m_output(output) {}

    void setTitle(WStringView) override {}
    // Empty texts and repeats are dropped, so the same status set again prints only once.
    void setItemText(int id, WStringView text) override {
        if (id == IDC_STATUS && !text.empty() && text != m_lastStatus) {
            m_lastStatus = WString(text);
            m_output.statusLine(text);
        }
    }
    void enableItem(int, bool) override {}
    void startTimer(uint32_t) override {}
    // A new range puts the bar back at its low end.
    void setProgressRange(int id, uint16_t low, uint16_t high) override {
        bar(id).low = low;
        bar(id).high = high;
        bar(id).pos = low;
    }
    void setProgressPos(int id, int pos) override {
        Bar& b = bar(id);
        // The position is kept inside the range: with a range of 0 to 100, a position of 130 is
        // stored as 100.
        b.pos = std::clamp(pos, int(b.low), int(b.high));
    }
    int getProgressPos(int id) override { return bar(id).pos; }
    void requestClose() override { m_closed = true; }
    void postWorkerEnded(bool) override {}
    bool closed() const { return m_closed; }

private:
    struct Bar {
        // The fields are atomic so that setting a bar on one thread and reading it on another is
        // defined.
        std::atomic<int> low{0}, high{100}, pos{0};
    };
    // Every id other than the total bar maps to the file bar.
    Bar& bar(int id) { return id == IDC_TOTAL_PROGRESS ? m_total : m_file; }

    IUnattendedOutput& m_output;
    WString m_lastStatus;
    Bar m_file, m_total;
    std::atomic<bool> m_closed{false};
};

// Verdicts other than the two refusal kinds count as a failure.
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

// What a start that did not start the worker means for the run.
int startStatus(StartResult result, CPatchDlg& dlg) {
    switch (result) {
    case StartResult::VersionRefused:
        return refusalStatus(dlg.session().verdict);
    case StartResult::ClientRunning:
        return EXIT_CLIENT_RUNNING;
    default:
        return EXIT_FAILED;
    }
}

} // namespace

Answer UnattendedAnswers::answer(WStringView text, WStringView caption, Buttons buttons) {
    if (text == message(MSG_CLOSE_CLIENT)) {
        // Asked again every 32 ms while the updater or the game runs; the
        // wait for both together is bounded.
        const auto now = std::chrono::steady_clock::now();
        // Only the first ask prints the line and starts the clock; later asks are measured against
        // it. With waitSeconds 0 the first ask already answers No.
        if (!m_asked) {
            m_asked = true;
            m_firstAsked = now;
            m_output.messageLine(WString(caption) + u": " + WString(text));
        }
        return now - m_firstAsked < std::chrono::seconds(m_options.waitSeconds) ? Answer::Yes : Answer::No;
    }
    m_output.messageLine(WString(caption) + u": " + WString(text));
    // The closing prompt answers Ok when the launcher is wanted, Cancel otherwise.
    if (text == message(MSG_PATCH_DONE)) return m_options.launch ? Answer::Ok : Answer::Cancel;
    // Everything else answers No to a yes/no question and Ok otherwise.
    return buttons == Buttons::YesNo ? Answer::No : Answer::Ok;
}

bool WorkerThread::start(std::function<void()> entry) {
    // A thread not yet joined, finished or not, refuses a new start.
    if (m_thread.joinable()) return false;
    try {
        // Constructing std::thread throws when no thread can be made, and that becomes false.
        m_thread = std::thread([this, entry = std::move(entry)] {
            entry();
            // m_done is set under the lock before notifying, so a waiter cannot miss the wake-up.
            std::lock_guard<std::mutex> guard(m_doneLock);
            m_done = true;
            m_doneSignal.notify_all();
        });
    } catch (...) {
        return false;
    }
    return true;
}

bool WorkerThread::wait(uint32_t ms) {
    std::unique_lock<std::mutex> guard(m_doneLock);
    // The predicate form returns true at once when the worker is already done and re-checks after
    // spurious wake-ups.
    return m_doneSignal.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_done; });
}

void WorkerThread::join() {
    if (m_thread.joinable()) m_thread.join();
}

int runUnattended(IPlatform& platform, WorkerThread& worker, const UnattendedOptions& options,
                  IUnattendedOutput& output) {
    CPatchApp app(platform);
    UnattendedView view(output);
    int status = EXIT_FAILED;
    // If this lambda does not run, status keeps EXIT_FAILED; only AnotherInstance maps to its own
    // status below.
    const AppResult result = app.initInstance([&] {
        CPatchDlg dlg(platform, view);
        if (!dlg.onInitDialog()) return;
        dlg.setInstallDir(options.dir);
        const StartResult started = dlg.onStartButton();
        if (started != StartResult::Started) {
            status = startStatus(started, dlg);
            return;
        }
        // The window's timer: one status line per 100 ms tick.
        while (!worker.wait(kTimerPeriodMs)) dlg.onTimer();
        // After the worker ends, the lines it queued last are still drained tick by tick.
        worker.join();
        while (statusQueue().size() > 0) dlg.onTimer();
        // Success is judged by whether the dialog asked to close, which the view records in
        // requestClose.
        status = view.closed() ? EXIT_PATCHED : EXIT_FAILED;
        const WString log = runLog().lastPath();
        // lastPath outlives close, so the log's name is printed even after the log has ended.
        if (!log.empty()) output.statusLine(formatMessage(message(MSG_LOG_FILE), {log}, 1023));
    });
    if (result == AppResult::AnotherInstance) return EXIT_ANOTHER_PATCHER;
    return status;
}

} // namespace patcher
