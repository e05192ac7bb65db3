/*
 * Collects trace lines from any thread into a queue. A background dispatcher thread passes each
 * line to the registered listeners whose mask matches its level; one listener writes to stdout and
 * another writes coloured lines into HTML files split into numbered parts. A single Tracer is
 * created on first use and registers a stop at program exit. Producers and the dispatcher share
 * m_lock over the double buffer m_front/m_back, and separate mutexes guard the listener list, the
 * wake-up event and flush progress. traceOutput filters by the global and module masks, echoes to
 * an attached debugger and queues the line; traceFlush waits until what was queued has been
 * delivered.
 */
#include "kest/base/Trace.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "kest/base/Env.h"
#include "kest/base/Ini.h"
#include "kest/base/Lock.h"
#include "kest/base/Path.h"

namespace kest {

namespace {

// One queued line with its level. deliver reads time to build the prefix.
struct Message {
    WString line;
    int64_t time = 0; // seconds since 1970, 0 for none
    uint32_t level = 0;
};

// Name and level mask for one module index. Every slot starts as "common" with all levels on, and
// the functions here only read the slots.
struct ModuleSlot {
    WString name = u"common"; // at most 29 characters
    uint32_t mask = TRACE_ALL;
};

// Owns the queue, the listeners and the dispatcher thread. Its members are public so the free
// functions below can use them.
class Tracer {
public:
    Tracer() : m_slots(TRACE_MODULE_COUNT) {}

    // Starts the dispatcher. A failure to create the thread returns false instead of throwing, so
    // tracer() can discard the object.
    bool start() {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (...) {
            return false;
        }
        return true;
    }

    // Passes false, so there is no time limit: the destructor joins the dispatcher however long
    // that takes.
    ~Tracer() { stop(false); }

    // Ends the dispatcher thread, then delivers what is pending on the
    // calling thread and deletes the listeners; later messages are queued up
    // to the limit and never delivered. At the end of the program it waits
    // ten seconds at most, as long as a queued line may wait for delivery: a
    // dispatcher that has not ended by then is left running rather than hang
    // the exit. Called from the dispatcher itself (a listener ending the
    // program), it does nothing: that thread cannot wait for itself.
    void stop(bool atExit) {
        if (m_thread.get_id() == std::this_thread::get_id()) return;
        m_stop.store(true);
        signal();
        if (atExit && !waitForDispatcherEnd(std::chrono::seconds(10))) return;
        if (m_thread.joinable()) m_thread.join();
        {
            AutoLock guard(m_lock, __FILE__, __LINE__);
            // Picks up the lines producers queued after the dispatcher's last swap; they are
            // delivered below on this thread.
            m_front.swap(m_back);
            m_hold = false;
        }
        {
            std::lock_guard<std::mutex> d(m_dispatchMutex);
            deliver(m_back);
            m_back.clear();
            // The tracer owns its listeners. Each one is deleted under the dispatch mutex, so no
            // delivery can be running inside it.
            for (TraceListener* l : m_listeners) delete l;
            m_listeners.clear();
        }
    }

    // Returns true once run() has set m_dispatcherEnded, or false if the patience runs out first.
    bool waitForDispatcherEnd(std::chrono::milliseconds patience) {
        std::unique_lock<std::mutex> g(m_flushMutex);
        return m_flushCv.wait_for(g, patience, [this] { return m_dispatcherEnded; });
    }

    // The flag is set under m_eventMutex before notifying. If a signal arrives while the
    // dispatcher is busy delivering, it is not lost: the next wait returns at once.
    void signal() {
        {
            std::lock_guard<std::mutex> g(m_eventMutex);
            m_signaled = true;
        }
        m_eventCv.notify_one();
    }

    // Returns whether the message was queued.
    bool append(const WString& line, uint32_t level) {
        bool appended = false;
        {
            AutoLock guard(m_lock, __FILE__, __LINE__);
            // Beyond TRACE_PENDING_LIMIT queued lines, the message is dropped and m_queued is not
            // raised, so flush does not wait for it.
            if (m_front.size() < TRACE_PENDING_LIMIT) {
                // The timestamp is taken when the line is queued, not when it is delivered.
                m_front.push_back(Message{line, m_timeStamping ? static_cast<int64_t>(std::time(nullptr)) : 0, level});
                // m_queued counts every line ever queued; flush compares it with m_delivered.
                ++m_queued;
                appended = true;
            }
        }
        if (appended) signal();
        return appended;
    }

    // Marks the end only after dispatch returns. This wakes both the exit wait in stop and any
    // flush still waiting.
    void run() {
        dispatch();
        {
            std::lock_guard<std::mutex> g(m_flushMutex);
            m_dispatcherEnded = true;
        }
        m_flushCv.notify_all();
    }

    // Wakes on a signal or every ten seconds, swaps the buffers under m_lock and delivers the back
    // buffer outside that lock, so producers are blocked only for the swap.
    void dispatch() {
        while (!m_stop.load()) {
            {
                std::unique_lock<std::mutex> g(m_eventMutex);
                m_eventCv.wait_for(g, std::chrono::milliseconds(10000), [this] { return m_signaled; });
                m_signaled = false;
            }
            if (m_stop.load()) break;
            uint64_t swapped;
            {
                AutoLock guard(m_lock, __FILE__, __LINE__);
                // While held, lines stay in m_front. The continue also skips the pause, so the
                // loop waits for the next signal or timeout.
                if (m_hold) continue;
                m_front.swap(m_back);
                // Read in the same lock as the swap, so every line this count includes is now in
                // m_back.
                swapped = m_queued;
            }
            {
                std::lock_guard<std::mutex> d(m_dispatchMutex);
                deliver(m_back);
            }
            m_back.clear();
            {
                std::lock_guard<std::mutex> g(m_flushMutex);
                // Progress is published only after delivery, so a flush succeeds only once the
                // listeners have seen its lines.
                m_delivered = swapped;
            }
            m_flushCv.notify_all();
            // Lines traced during this pause gather into the next batch.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Caller holds m_dispatchMutex.
    void deliver(const std::vector<Message>& messages) {
        for (const Message& m : messages) {
            WString prefix;
            // The time prefix is formatted once per message and shared by all listeners; a
            // listener receives null when the message carries no time.
            if (m.time) prefix = traceTimePrefix(m.time);
            for (TraceListener* l : m_listeners)
                if (l->m_mask & m.level) l->output(m.line, m.time ? &prefix : nullptr, m.level);
        }
    }

    bool flush(uint32_t timeoutMs) {
        uint64_t target;
        {
            AutoLock guard(m_lock, __FILE__, __LINE__);
            target = m_queued;
        }
        signal();
        std::unique_lock<std::mutex> g(m_flushMutex);
        // Once the dispatcher has ended (the program is ending) nothing more
        // is delivered: waiting would only run out the time.
        return m_flushCv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            // The check after the wait turns an ended dispatcher into failure, unless every
            // targeted line had already been delivered.
            return m_delivered >= target || m_dispatcherEnded;
        }) && m_delivered >= target;
    }

    // Guards m_front, m_hold, m_queued and m_timeStamping. Producers and the dispatcher take it
    // only briefly.
    CriticalSection m_lock;
    std::mutex m_dispatchMutex; // the listener list and deliveries
    std::vector<TraceListener*> m_listeners;
    // A level passes only if both this mask and the module's mask have it set.
    uint32_t m_globalMask = TRACE_ALL;
    std::vector<ModuleSlot> m_slots;
    // Producers append to m_front. The dispatcher swaps it with m_back and delivers m_back, so
    // producers never wait on listeners.
    std::vector<Message> m_front, m_back;
    bool m_timeStamping = true;
    bool m_echoWithSource = true;
    bool m_hold = false;
    uint64_t m_queued = 0;
    // Atomic because stop sets it while dispatch reads it without a lock.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;

    std::mutex m_eventMutex;
    std::condition_variable m_eventCv;
    // Lets a notify sent before the dispatcher starts waiting still wake it.
    bool m_signaled = false;

    std::mutex m_flushMutex;
    std::condition_variable m_flushCv;
    // The value of m_queued at the last completed delivery.
    uint64_t m_delivered = 0;
    bool m_dispatcherEnded = false;
};

// Read without a lock by existingTracer and written only under g_createMutex. The release store
// and acquire load ensure a reader sees a fully started tracer.
std::atomic<Tracer*> g_tracer{nullptr};
std::mutex g_createMutex;

Tracer* existingTracer() {
    return g_tracer.load(std::memory_order_acquire);
}

// The dispatcher must not outlive main. When the program ends, the system
// ends every other thread wherever it is: a dispatcher ended inside the heap
// with its lock held leaves the heap half-updated for the frees that follow
// (seen as a crash at exit on Windows), and what it had not delivered yet
// (the last lines of a log) is lost. The tracer itself stays: threads the
// program did not end may still trace while it exits.
void stopAtExit() {
    if (Tracer* t = existingTracer()) t->stop(true);
}

// Double-checked creation: the first read skips the mutex, and the second check under the mutex
// stops two racing callers from both creating a tracer. Returns null if allocation or the thread
// start fails, and each later call tries again.
Tracer* tracer() {
    Tracer* t = existingTracer();
    if (t) return t;
    std::lock_guard<std::mutex> g(g_createMutex);
    t = existingTracer();
    if (t) return t;
    auto* created = new (std::nothrow) Tracer();
    if (!created) return nullptr;
    if (!created->start()) {
        delete created;
        return nullptr;
    }
    // Registered once per program, even if the tracer is shut down and recreated; stopAtExit acts
    // on whichever tracer exists at exit.
    static const bool stopsAtExit = std::atexit(stopAtExit) == 0;
    (void)stopsAtExit;
    g_tracer.store(created, std::memory_order_release);
    return created;
}

// Does nothing unless a debugger is attached. With withSource, the line gets a "file(line): "
// prefix, for example "a.cpp(12): ".
void echoToDebugger(const WString& line, const char* file, int lineNo, bool withSource) {
    Env* e = Env::Default();
    if (!e->debuggerAttached()) return;
    if (withSource)
        e->debuggerOutput(fromUtf8(file) + u"(" + toWString(lineNo) + u"): " + line);
    else
        e->debuggerOutput(line);
}

// While this is null, no box is shown.
AssertionBox g_assertionBox = nullptr;
// Holds -1 until config.ini has been read; after that, 1 if App/debugBreakBox is nonzero, else 0.
std::atomic<int> g_debugBreakBox{-1};
// Once the box returns ASSERT_ABORT, later assertions are only traced until resetAssertionState is
// called.
bool g_assertAborted = false;

} // namespace

// Only a single level bit has a name; a combined mask gives the empty string.
const char16_t* traceLevelName(uint32_t level) {
    switch (level) {
    case TRACE_INFO:
        return u"INFO";
    case TRACE_TRACE:
        return u"TRACE";
    case TRACE_WARNING:
        return u"WARNING";
    case TRACE_ERROR:
        return u"ERROR";
    case TRACE_EMPHASIS:
        return u"EMPHASIS";
    default:
        return u"";
    }
}

namespace {
// The C library's local time is shared. Not a static of the function: the
// runtime would register its destructor on first use, which the dispatcher
// thread cannot do while the program ends (on Windows the runtime holds its
// exit lock while it waits for the dispatcher).
std::mutex g_localTimeMutex;
} // namespace

// Formats "[MMDD hh:mm:ss] " in local time, with the month made 1-based by the +1. The result is
// copied before the lock is released, and an empty string is returned if localtime fails.
WString traceTimePrefix(int64_t seconds) {
    std::tm tmv{};
    {
        std::lock_guard<std::mutex> g(g_localTimeMutex);
        const std::time_t t = static_cast<std::time_t>(seconds);
        const std::tm* p = std::localtime(&t);
        if (!p) return {};
        tmv = *p;
    }
    char buf[32];
    std::snprintf(buf, sizeof(buf), "[%02d%02d %02d:%02d:%02d] ", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min,
                  tmv.tm_sec);
    return fromUtf8(buf);
}

// Creates the tracer if needed; returns 0 when it cannot be created.
uint32_t traceLevel() {
    Tracer* t = tracer();
    return t ? t->m_globalMask : 0;
}

// An out-of-range module index reports 0, the same as having no tracer.
uint32_t moduleTraceLevel(int module) {
    Tracer* t = tracer();
    if (!t || module < 0 || module >= TRACE_MODULE_COUNT) return 0;
    return t->m_slots[module].mask;
}

// Ignores the name: every module reports all levels except TRACE_INFO.
uint32_t moduleTraceLevelByName(WStringView /*name*/) {
    Tracer* t = tracer();
    return t ? TRACE_ALL & ~TRACE_INFO : 0;
}

WString moduleTraceName(int module) {
    Tracer* t = tracer();
    if (!t || module < 0 || module >= TRACE_MODULE_COUNT) return {};
    return t->m_slots[module].name;
}

// Never creates the tracer. Until one exists, a line is only echoed to the debugger with its
// source position. Once one exists, a line rejected by a mask is not echoed either.
void traceOutput(int module, const WString* line, uint32_t level, const char* file, int lineNo) {
    // Gives the echo prefix an empty name instead of a null pointer.
    if (!file) file = "";
    Tracer* t = existingTracer();
    if (!t) {
        if (line) echoToDebugger(*line, file, lineNo, true);
        return;
    }
    if (!line || module < 0 || module >= TRACE_MODULE_COUNT) return;
    if (!(t->m_globalMask & level) || !(t->m_slots[module].mask & level)) return;
    // Echoes before queueing, so the debugger sees the line even when the queue is full and append
    // drops it.
    echoToDebugger(*line, file, lineNo, t->m_echoWithSource);
    t->append(*line, level);
}

// Takes ownership: the listener is deleted here if no tracer can be created, and otherwise later
// by removeTraceListener or stop.
void addTraceListener(TraceListener* listener) {
    Tracer* t = tracer();
    if (!listener) return;
    if (!t) {
        delete listener;
        return;
    }
    // Held so the list never changes during a delivery.
    std::lock_guard<std::mutex> d(t->m_dispatchMutex);
    t->m_listeners.push_back(listener);
}

// Deletes the listener only if it is registered; an unknown pointer is left untouched.
void removeTraceListener(TraceListener* listener) {
    Tracer* t = existingTracer();
    if (!t || !listener) return;
    std::lock_guard<std::mutex> d(t->m_dispatchMutex);
    for (auto it = t->m_listeners.begin(); it != t->m_listeners.end(); ++it) {
        if (*it == listener) {
            t->m_listeners.erase(it);
            delete listener;
            return;
        }
    }
}

TraceListener* createTraceConsole(uint32_t mask, bool timePrefix) {
    auto* l = new TraceConsole();
    l->m_mask = mask;
    l->m_timePrefix = timePrefix;
    addTraceListener(l);
    return l;
}

// Without a path, opens log.html in the working directory. If the file cannot be opened, the
// listener is deleted before it is registered, and null is returned.
TraceHtmlFile* createTraceHtmlFile(const WString* path, uint32_t mask, bool timePrefix) {
    const WString name = path ? *path : addSlash(getWorkDir()) + u"log.html";
    auto* l = new TraceHtmlFile();
    if (!l->open(name, true)) {
        delete l;
        return nullptr;
    }
    l->m_mask = mask;
    l->m_timePrefix = timePrefix;
    addTraceListener(l);
    return l;
}

// Releasing the hold signals the dispatcher, so lines kept while held go out without waiting for
// the ten-second timeout.
void traceHoldDispatcher(bool hold) {
    Tracer* t = tracer();
    if (!t) return;
    {
        AutoLock guard(t->m_lock, __FILE__, __LINE__);
        t->m_hold = hold;
    }
    if (!hold) t->signal();
}

// With no tracer there is nothing to deliver, so it reports success.
bool traceFlush(uint32_t timeoutMs) {
    Tracer* t = tracer();
    return t ? t->flush(timeoutMs) : true;
}

// Counts only lines not yet taken by the dispatcher, not the batch currently being delivered.
size_t tracePendingCount() {
    Tracer* t = tracer();
    if (!t) return 0;
    AutoLock guard(t->m_lock, __FILE__, __LINE__);
    return t->m_front.size();
}

// Affects only lines queued afterwards.
void traceSetTimeStamping(bool on) {
    Tracer* t = tracer();
    if (!t) return;
    AutoLock guard(t->m_lock, __FILE__, __LINE__);
    t->m_timeStamping = on;
}

// Clears the global pointer first, so later traceOutput calls only echo. Deleting the tracer then
// joins the dispatcher and delivers what is pending. A later tracer() call creates a new one.
void traceShutdown() {
    std::lock_guard<std::mutex> g(g_createMutex);
    Tracer* t = g_tracer.exchange(nullptr);
    delete t;
}

// Returns the previous box so a caller can restore it.
AssertionBox setAssertionBox(AssertionBox box) {
    AssertionBox old = g_assertionBox;
    g_assertionBox = box;
    return old;
}

// The next assertion reads config.ini again, and boxes are shown again after an abort.
void resetAssertionState() {
    g_debugBreakBox.store(-1);
    g_assertAborted = false;
}

// Always traces the failure as an error on module 0. A box is shown only if debugBreakBox is set,
// no earlier assertion chose abort, this site was not ignored and a box function is installed.
void reportAssertion(WStringView expression, const char* file, int line, bool& ignoreFlag) {
    if (!file) file = "";
    const WString wfile = fromUtf8(file);
    const WString lineText = toWString(line);
    traceOutput(0, u"Assertion failed:" + WString(expression) + u" file:" + wfile + u" line:" + lineText + u"\n",
                TRACE_ERROR, file, line);
    int box = g_debugBreakBox.load();
    if (box < 0) {
        // Read once and cached in g_debugBreakBox; a missing key counts as 0.
        box = Ini(u"config.ini").getInt(u"App", u"debugBreakBox", 0) != 0 ? 1 : 0;
        g_debugBreakBox.store(box);
    }
    if (!box || g_assertAborted || ignoreFlag || !g_assertionBox) return;
    const WString text =
        u"Program occurred an error\nExpr:" + WString(expression) + u"\nFile:" + wfile + u"\nLine:" + lineText + u"\n";
    // Abort stops further boxes, retry breaks into the debugger, and ignore sets the caller's flag
    // so this site shows no box again. Any other result does nothing.
    switch (g_assertionBox(text, u"Error")) {
    case ASSERT_ABORT:
        g_assertAborted = true;
        break;
    case ASSERT_RETRY:
        Env::Default()->debugBreak();
        break;
    case ASSERT_IGNORE:
        ignoreFlag = true;
        break;
    }
}

namespace detail {

// Builds "[module]LEVEL: message\n"; for example, "net", TRACE_WARNING and "lost" give
// "[net]WARNING: lost\n". The 16 extra reserved units cover the brackets, the longest level name
// and the separators.
WString traceLine(WStringView module, uint32_t level, const WString& message) {
    WString s;
    s.reserve(module.size() + message.size() + 16);
    s += u"[";
    s += module;
    s += u"]";
    s += traceLevelName(level);
    s += u": ";
    s += message;
    s += u"\n";
    return s;
}

// Traces two lines: first an ASSERT line under module 0's name, then the "Assertion failed" line
// through reportAssertion.
void traceAssert(const char* expression, const char* file, int line, bool& ignoreFlag) {
    const WString expr = fromUtf8(expression);
    traceOutput(0, u"[" + moduleTraceName(0) + u"]ASSERT: " + expr + u"\n", TRACE_ERROR, file, line);
    reportAssertion(expr, file, line, ignoreFlag);
}

} // namespace detail

// Console listener.

void TraceConsole::output(WStringView line, const WString* timePrefix, uint32_t /*level*/) {
    std::string s;
    // The prefix is written only when the message carries a time and this console has time
    // prefixes on.
    if (timePrefix && m_timePrefix) s = toUtf8(*timePrefix);
    s += toUtf8(line);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// HTML listener.

namespace {

// Written at the start of every part file, with kHtmlTail written when the file closes, so each
// part is a complete page.
const char* const kHtmlHead =
    "<html>\r\n<head>\r\n<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">\r\n"
    "<title>Html Output</title>\r\n</head>\r\n<body>\r\n<font face=\"Fixedsys\" size=\"2\" color=\"#0000FF\">\r\n";
const char* const kHtmlTail = "</font>\r\n</body>\r\n</html>";

// Opens a font tag coloured by level, which output closes after the line. A combined mask gets a
// plain font tag.
const char* levelTag(uint32_t level) {
    switch (level) {
    case TRACE_INFO:
        return "<font color=\"#000000\">";
    case TRACE_TRACE:
        return "<font color=\"#0000FF\">";
    case TRACE_WARNING:
        return "<font color=\"#FF00FF\">";
    case TRACE_ERROR:
        return "<font color=\"#FF0000\">";
    case TRACE_EMPHASIS:
        return "<font color=\"#FFFF00\" style =\"background-color:#6a3905;\">";
    default:
        return "<font>";
    }
}

// Position of the file name within a path (after the last separator).
size_t fileNameStart(WStringView path) {
    // Both separators count; "logs\a.html" and "logs/a.html" both give 5.
    const size_t p = path.find_last_of(u"/\\");
    return p == WStringView::npos ? 0 : p + 1;
}

// Pads to at least three digits: 7 gives "007", while 1234 stays "1234".
WString number3(uint32_t n) {
    WString s = toWString(n);
    while (s.size() < 3) s.insert(s.begin(), u'0');
    return s;
}

} // namespace

TraceHtmlFile::TraceHtmlFile() = default;

TraceHtmlFile::~TraceHtmlFile() {
    closeFile();
}

// Writes the tail before closing, so the file ends as a finished page.
void TraceHtmlFile::closeFile() {
    if (m_file) {
        writeBytes(kHtmlTail);
        m_file->close();
        m_file.reset();
    }
}

// True only if a file is open and every byte was written.
bool TraceHtmlFile::writeBytes(const std::string& bytes) {
    return m_file && m_file->write(bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size());
}

// Picks the name from m_part. Part 0 uses the base name, or, if that file exists and has an
// extension, the first free name with a number before the extension, such as log001.html. Later
// parts insert "_NNN" before ".html" or the extension, such as log_002.html.
bool TraceHtmlFile::open(WStringView baseName, bool truncate) {
    closeFile();
    Env* e = Env::Default();
    m_baseName = WString(baseName);
    m_truncate = truncate;
    WString name;
    const size_t nameAt = fileNameStart(m_baseName);
    if (m_part > 0) {
        const WString upper = asciiUpper(m_baseName);
        // Searched case-insensitively and only within the file name, so ".html" in a directory
        // name is not matched.
        const size_t html = upper.find(u".HTML", nameAt);
        if (html != WString::npos) {
            name = m_baseName.substr(0, html) + u"_" + number3(m_part) + u".html";
        } else {
            // Number the part before the extension so that the current file
            // is never reopened and truncated.
            const size_t dot = m_baseName.rfind(u'.');
            if (dot != WString::npos && dot >= nameAt)
                name = m_baseName.substr(0, dot) + u"_" + number3(m_part) + m_baseName.substr(dot);
            else
                name = m_baseName + u"_" + number3(m_part);
        }
    } else {
        const size_t dot = m_baseName.rfind(u'.');
        if (e->exists(m_baseName) && dot != WString::npos && dot >= nameAt) {
            const WString stem = m_baseName.substr(0, dot), ext = m_baseName.substr(dot);
            // If every number up to 99999 is taken, the base name is kept.
            for (uint32_t n = 1; n < 100000; ++n) {
                WString candidate = stem + number3(n) + ext;
                if (!e->exists(candidate)) {
                    // Later parts are numbered from this name, so they follow the file actually
                    // opened.
                    m_baseName = candidate;
                    break;
                }
            }
        }
        name = m_baseName;
    }
    // The count restarts for each file, so each part gets its own TRACE_HTML_PART_LIMIT.
    m_chars = 0;
    m_currentFile = name;
    const uint32_t flags = ENV_WRITE | ENV_SHARE_READ | (truncate ? ENV_CREATE_ALWAYS : ENV_OPEN_ALWAYS);
    m_file = e->openFile(name, flags);
    if (!m_file) return false;
    // When appending, the file is positioned at its end; if that seek fails, the file is dropped
    // and open fails.
    if (!truncate && m_file->seek(0, ENV_SEEK_END) < 0) {
        m_file.reset();
        return false;
    }
    // Written even when appending, so an appended file holds one page head per opening.
    return writeBytes(kHtmlHead);
}

void TraceHtmlFile::output(WStringView line, const WString* timePrefix, uint32_t level) {
    // A new part starts once the previous output reached the limit, so a part can exceed the limit
    // by one line.
    if (m_chars >= TRACE_HTML_PART_LIMIT) {
        ++m_part;
        // If the next part cannot be opened, this line and the following ones are dropped while
        // m_file stays null.
        if (!open(m_baseName, m_truncate)) m_file.reset();
    }
    if (!m_file) return;
    const char* tag = levelTag(level);
    std::string out = tag;
    // chars counts the markup bytes plus the UTF-16 units of the text, not the UTF-8 bytes
    // written.
    uint64_t chars = out.size();
    if (timePrefix && m_timePrefix) {
        out += toUtf8(*timePrefix);
        chars += timePrefix->size();
    }
    chars += line.size();
    size_t start = 0;
    for (;;) {
        // Each newline becomes <br>, so a line ending in \n ends with <br> followed by an empty
        // last piece.
        const size_t lf = line.find(u'\n', start);
        out += toUtf8(line.substr(start, lf == WStringView::npos ? WStringView::npos : lf - start));
        if (lf == WStringView::npos) break;
        out += "<br>";
        chars += 4;
        start = lf + 1;
    }
    out += "</font>\r\n";
    chars += 8;
    m_chars += chars;
    writeBytes(out);
}

} // namespace kest
