#pragma once
// The trace log: one process-wide tracer with 512 module slots, a global
// level mask, a pending list of at most 1024 messages and a dispatcher
// thread that hands queued lines to the attached listeners.
//
// Trace statements take one message expression (anything a WString can be
// built from), evaluated only when the level is enabled:
//
//     KEST_TRACE(kest::TRACE_WARNING, u"FileStream::read, end of file: " + path);
//     KEST_TRACE_BASE(kest::TRACE_ERROR, u"LzmaStream::read, data error: " + name);
//     KEST_TRACE_MODULE(u"UnknownModule", kest::TRACE_EMPHASIS, u"patch done");
//     KEST_ASSERT(index < count);
//
// Every line has the shape "[" module "]" level-name ": " message "\n".
// An assertion that fails traces "[" module "]ASSERT: " expression "\n" at
// level 8, calls reportAssertion and execution goes on.
#include <cstdint>
#include <memory>
#include <utility>

#include "kest/base/String.h"

namespace kest {

class EnvFile;

enum TraceLevel : uint32_t {
    TRACE_INFO = 1,
    TRACE_TRACE = 2,
    TRACE_WARNING = 4,
    TRACE_ERROR = 8,
    TRACE_EMPHASIS = 16,
    TRACE_ALL = 31,
};

constexpr int TRACE_MODULE_COUNT = 512;
constexpr size_t TRACE_PENDING_LIMIT = 1024;
constexpr uint32_t TRACE_HTML_PART_LIMIT = 0x1400000; // characters per HTML file

// "INFO", "TRACE", "WARNING", "ERROR", "EMPHASIS"; "" for anything else.
const char16_t* traceLevelName(uint32_t level);

// Base of every listener. output() runs on the dispatcher thread only.
class TraceListener {
public:
    TraceListener() = default;
    TraceListener(const TraceListener&) = delete;
    TraceListener& operator=(const TraceListener&) = delete;
    virtual ~TraceListener() = default;
    // timePrefix is null for a message without a time.
    virtual void output(WStringView /*line*/, const WString* /*timePrefix*/, uint32_t /*level*/) {}

    uint32_t m_mask = TRACE_ALL;
    bool m_timePrefix = false;
};

// Writes to the process's standard output (UTF-8 on POSIX).
class TraceConsole : public TraceListener {
public:
    void output(WStringView line, const WString* timePrefix, uint32_t level) override;
};

// Writes an HTML file of UTF-8 lines with CR LF line ends, in parts of about
// 20 MiB (log.html, log_001.html, ...). A base name without ".html" gets its
// part number before its extension (trace.txt, trace_001.txt, ...).
class TraceHtmlFile : public TraceListener {
public:
    TraceHtmlFile();
    ~TraceHtmlFile() override;
    // Opens (or reopens at a part change) the file; false when it cannot.
    bool open(WStringView baseName, bool truncate);
    void output(WStringView line, const WString* timePrefix, uint32_t level) override;
    // The file now written (for tests and the demo).
    const WString& currentFile() const { return m_currentFile; }
    const WString& baseName() const { return m_baseName; }
    uint32_t partNumber() const { return m_part; }
    // Characters counted for the current file.
    uint64_t charCount() const { return m_chars; }
    void setCharCountForTest(uint64_t n) { m_chars = n; }

private:
    void closeFile();
    bool writeBytes(const std::string& bytes);

    std::unique_ptr<EnvFile> m_file;
    uint32_t m_part = 0;
    WString m_baseName;
    WString m_currentFile;
    uint64_t m_chars = 0;
    bool m_truncate = true;
};

// Global mask (0 when the tracer cannot be created).
uint32_t traceLevel();
// Mask of a module slot; 0 outside 0..511.
uint32_t moduleTraceLevel(int module);
// Mask of a module asked for by name: every level but information.
uint32_t moduleTraceLevelByName(WStringView name);
// Name of a module slot ("common" by default); empty outside 0..511.
WString moduleTraceName(int module);
// Hands one formed line to the tracer. line may be null (ignored).
void traceOutput(int module, const WString* line, uint32_t level, const char* file, int lineNo);
inline void traceOutput(int module, const WString& line, uint32_t level, const char* file, int lineNo) {
    traceOutput(module, &line, level, file, lineNo);
}
// The tracer takes ownership.
void addTraceListener(TraceListener* listener);
// Detaches and deletes a listener (waits for a delivery in progress).
void removeTraceListener(TraceListener* listener);
TraceListener* createTraceConsole(uint32_t mask, bool timePrefix);
// path null: "log.html" in the executable's directory. Null when the file
// cannot be opened.
TraceHtmlFile* createTraceHtmlFile(const WString* path, uint32_t mask, bool timePrefix);
// Listener writing into a rich-text control of the window front-end; the
// front-end that has such a control provides it.
TraceListener* createTraceRichEdit(void* control, uint32_t mask, bool timePrefix);

// Reports a failed assertion (trace line, then the box when configured).
// ignoreFlag belongs to the call site.
void reportAssertion(WStringView expression, const char* file, int line, bool& ignoreFlag);

// Assertion box answers.
enum AssertionAnswer { ASSERT_ABORT = 0, ASSERT_RETRY = 1, ASSERT_IGNORE = 2 };
// Shows a box with the given text and caption and returns the answer.
using AssertionBox = AssertionAnswer (*)(const WString& text, const WString& caption);
// Installs the box of a front-end that has a dialog service; returns the
// previous one. Without a box, reportAssertion only traces.
AssertionBox setAssertionBox(AssertionBox box);
// Forgets the cached debugBreakBox setting and the Abort answer (tests).
void resetAssertionState();

// Time prefix "[MMDD HH:MM:SS] " of a time in seconds since 1970 (local time).
WString traceTimePrefix(int64_t seconds);

// Testing and shutdown helpers.
// Holds (true) or releases (false) the dispatcher: while held, messages stay
// in the pending list.
void traceHoldDispatcher(bool hold);
// Waits until every message queued before the call was delivered (returns
// false after timeoutMs, e.g. while the dispatcher is held).
bool traceFlush(uint32_t timeoutMs = 10000);
// Messages waiting in the pending list.
size_t tracePendingCount();
// Turns the time stamps on or off (on by default).
void traceSetTimeStamping(bool on);
// Stops the dispatcher, delivers what is pending on the calling thread and
// deletes the listeners (closing HTML files properly). Call it when no other
// thread traces any more; a later trace call creates a new tracer. A program
// that ends without it gets the same at exit, except that the tracer stays
// for threads still tracing and what they trace then is not delivered.
void traceShutdown();

namespace detail {
inline bool traceEnabled(uint32_t level) {
    return (traceLevel() & level) && (moduleTraceLevel(0) & level);
}
inline bool traceEnabledByName(WStringView name, uint32_t level) {
    return (traceLevel() & level) && (moduleTraceLevelByName(name) & level);
}
inline WString traceMessage(const WString& s) {
    return s;
}
inline WString traceMessage(WString&& s) {
    return std::move(s);
}
inline WString traceMessage(WStringView s) {
    return WString(s);
}
inline WString traceMessage(const WChar* s) {
    return s ? WString(s) : WString();
}
WString traceLine(WStringView module, uint32_t level, const WString& message);
void traceAssert(const char* expression, const char* file, int line, bool& ignoreFlag);
} // namespace detail

} // namespace kest

// Trace as module 0 (its name in the line).
#define KEST_TRACE(level, ...)                                                                                         \
    do {                                                                                                               \
        const uint32_t kest_lv_ = (level);                                                                             \
        if (::kest::detail::traceEnabled(kest_lv_))                                                                    \
            ::kest::traceOutput(0,                                                                                     \
                                ::kest::detail::traceLine(::kest::moduleTraceName(0), kest_lv_,                        \
                                                          ::kest::detail::traceMessage(__VA_ARGS__)),                  \
                                kest_lv_, __FILE__, __LINE__);                                                         \
    } while (0)

// Trace under a module name (handed over as module 0).
#define KEST_TRACE_MODULE(modname, level, ...)                                                                         \
    do {                                                                                                               \
        const uint32_t kest_lv_ = (level);                                                                             \
        if (::kest::detail::traceEnabledByName((modname), kest_lv_))                                                   \
            ::kest::traceOutput(                                                                                       \
                0, ::kest::detail::traceLine((modname), kest_lv_, ::kest::detail::traceMessage(__VA_ARGS__)),          \
                kest_lv_, __FILE__, __LINE__);                                                                         \
    } while (0)

// Trace under the name "Base".
#define KEST_TRACE_BASE(level, ...) KEST_TRACE_MODULE(u"Base", level, __VA_ARGS__)

// Traces and reports a false condition; execution goes on.
#define KEST_ASSERT(expr)                                                                                              \
    do {                                                                                                               \
        if (!(expr)) {                                                                                                 \
            static bool kest_assert_ignore_ = false;                                                                   \
            ::kest::detail::traceAssert(#expr, __FILE__, __LINE__, kest_assert_ignore_);                               \
        }                                                                                                              \
    } while (0)
