#pragma once
// The unattended run that the front-ends without a window share (the console
// patcher, the Windows patcher's /S mode): every message box becomes the
// line "caption: text" and takes its default answer, status lines are printed
// as they change, and the window's 100 ms timer becomes a loop that waits for
// the worker thread.
//
// Default answers: OK; the closing prompt answers Cancel unless the launcher
// is wanted; the question whether the updater or the game has been closed
// answers Yes for at most the given wait (counted from the first time it is
// asked), then No.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Platform.h"

namespace patcher {

// What a launcher script needs to tell apart.
enum ExitStatus : int {
    EXIT_PATCHED = 0,        // the installation is at the patch's version
    EXIT_TOO_OLD = 1,        // installation older than the patch accepts: an earlier patch is needed
    EXIT_FAILED = 2,         // the run failed (or the patcher or the directory is unusable)
    EXIT_CLIENT_RUNNING = 3, // the updater or the game kept running
    EXIT_TOO_NEW = 4,        // installation newer than the patch: nothing to do
    EXIT_ANOTHER_PATCHER = 5 // another patcher runs: retry later
};

struct UnattendedOptions {
    WString dir;              // the installation directory (absolute)
    bool launch = false;      // start the launcher at the end
    uint32_t waitSeconds = 0; // how long the updater and the game may take to close
};

// The value of --wait: a decimal number of seconds, at most a day. False
// (with the usage text in error) for anything else.
bool parseWaitSeconds(const std::string& value, uint32_t& seconds, std::string& error);

// Where the lines of an unattended run go.
class IUnattendedOutput {
public:
    virtual ~IUnattendedOutput() = default;
    // A message box, as "caption: text".
    virtual void messageLine(WStringView text) = 0;
    // A status line, or the line naming the run's log file.
    virtual void statusLine(WStringView text) = 0;
};

// The default answers of the message boxes (see above).
class UnattendedAnswers {
public:
    UnattendedAnswers(const UnattendedOptions& options, IUnattendedOutput& output)
        : m_options(options), m_output(output) {}
    Answer answer(WStringView text, WStringView caption, Buttons buttons);

private:
    const UnattendedOptions& m_options;
    IUnattendedOutput& m_output;
    bool m_asked = false;
    std::chrono::steady_clock::time_point m_firstAsked;
};

// The one worker thread of a run, which the run's loop waits on.
class WorkerThread {
public:
    ~WorkerThread() { join(); }
    // False when a worker was started already or no thread can be made.
    bool start(std::function<void()> entry);
    // Waits at most `ms` for the worker to end; true when it has ended.
    bool wait(uint32_t ms);
    void join();

private:
    std::thread m_thread;
    std::mutex m_doneLock;
    std::condition_variable m_doneSignal;
    bool m_done = false;
};

// A front-end's platform operations with the unattended message boxes and
// worker thread.
template <class Base>
class UnattendedPlatform : public Base {
public:
    UnattendedPlatform(const UnattendedOptions& options, IUnattendedOutput& output) : m_answers(options, output) {}
    // The worker uses the platform until it ends.
    ~UnattendedPlatform() override { m_worker.join(); }

    Answer messageBox(IPatchView*, WStringView text, WStringView caption, Buttons buttons) override {
        return m_answers.answer(text, caption, buttons);
    }
    bool startThread(std::function<void()> entry) override { return m_worker.start(std::move(entry)); }
    WorkerThread& worker() { return m_worker; }

private:
    UnattendedAnswers m_answers;
    WorkerThread m_worker;
};

// Applies the patch to options.dir without a window; returns the ExitStatus.
int runUnattended(IPlatform& platform, WorkerThread& worker, const UnattendedOptions& options,
                  IUnattendedOutput& output);

} // namespace patcher
