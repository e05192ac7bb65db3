/*
 * Tests the tracing facility from the macros to the listeners. It checks that messages are formed
 * only when a module's level allows them, that out-of-range modules and levels are rejected, and
 * that the pending queue has a limit and is drained by a dispatcher. It also covers listener
 * masks, the debugger echo through Env, the console and HTML file listeners with their file
 * numbering and size-based parts, assertion reporting with its optional box, and shutdown.
 * TraceCapture collects the lines and levels delivered while it lives, and tests call traceFlush
 * before reading a log so that pending messages have arrived. The assertion tests replace the box
 * with setAssertionBox and reset the shared assertion state before and after.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "BaseTestUtil.h"
#include "RunProgram.h"
#include "kest/base/Env.h"
#include "kest/base/Trace.h"

using namespace kest;
using kest::test::TempDir;
using kest::test::TraceCapture;

namespace {

// Every HTML log starts with kHead and ends with kTail byte for byte, with one font line per
// message between them.
const std::string kHead =
    "<html>\r\n<head>\r\n<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">\r\n"
    "<title>Html Output</title>\r\n</head>\r\n<body>\r\n<font face=\"Fixedsys\" size=\"2\" color=\"#0000FF\">\r\n";
const std::string kTail = "</font>\r\n</body>\r\n</html>";

} // namespace

TEST(Trace, StatementsFormLinesOnlyWhenEnabled) {
    enum Kind { MODULE0, BASE, PATCHER };
    struct Case {
        Kind kind;
        uint32_t level;
        const char16_t* line; // null: not formed
    } cases[] = {
        {MODULE0, TRACE_INFO, u"[common]INFO: m\n"},
        {MODULE0, TRACE_WARNING, u"[common]WARNING: m\n"},
        {BASE, TRACE_INFO, nullptr},
        {BASE, TRACE_ERROR, u"[Base]ERROR: m\n"},
        {PATCHER, TRACE_INFO, nullptr},
        {PATCHER, TRACE_TRACE, u"[UnknownModule]TRACE: m\n"},
        {PATCHER, TRACE_EMPHASIS, u"[UnknownModule]EMPHASIS: m\n"},
    };
    // A fresh TraceCapture for each case keeps the lines of one case out of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " level " << c.level);
        TraceCapture cap;
        int formed = 0;
        // The lambda counts its calls: a disabled level must not evaluate the message expression
        // at all, rather than build it and throw it away.
        auto message = [&] {
            ++formed;
            return WString(u"m");
        };
        switch (c.kind) {
        case MODULE0:
            KEST_TRACE(c.level, message());
            break;
        case BASE:
            KEST_TRACE_BASE(c.level, message());
            break;
        case PATCHER:
            KEST_TRACE_MODULE(u"UnknownModule", c.level, message());
            break;
        }
        EXPECT_EQ(formed, c.line ? 1 : 0);
        const auto lines = cap.lines();
        if (c.line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.line);
            EXPECT_EQ(cap.levels()[0], c.level);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(Trace, ModuleSlotsAndRanges) {
    // Slots 0 to 511 exist; 512 and -1 fall outside, read as level 0 and an empty name, and do not
    // fail.
    EXPECT_EQ(traceLevel(), 31u);
    EXPECT_EQ(moduleTraceLevel(0), 31u);
    EXPECT_EQ(moduleTraceLevel(511), 31u);
    EXPECT_EQ(moduleTraceLevel(512), 0u);
    EXPECT_EQ(moduleTraceLevel(-1), 0u);
    EXPECT_EQ(moduleTraceName(0), u"common");
    EXPECT_EQ(moduleTraceName(512), u"");
    EXPECT_EQ(moduleTraceLevelByName(u"Base"), 30u);
    EXPECT_STREQ(reinterpret_cast<const char*>(traceLevelName(3)), "");

    TraceCapture cap;
    // Calls for a module out of range, with a null text, or with level 32 are dropped, so only
    // "kept\n" arrives; the text is delivered without a module prefix.
    traceOutput(600, u"dropped\n", TRACE_ERROR, __FILE__, __LINE__);
    traceOutput(-1, u"dropped\n", TRACE_ERROR, __FILE__, __LINE__);
    traceOutput(0, nullptr, TRACE_ERROR, __FILE__, __LINE__);
    traceOutput(0, u"kept\n", TRACE_ERROR, __FILE__, __LINE__);
    traceOutput(0, u"no such level\n", 32, __FILE__, __LINE__);
    EXPECT_EQ(cap.lines(), std::vector<WString>{u"kept\n"});
}

TEST(Trace, PendingLimitDropsThe1025thMessage) {
    TraceCapture cap;
    // While the dispatcher is held, nothing is delivered, so the limit is reached every time; the
    // 1025th message is dropped and the caller does not block.
    traceHoldDispatcher(true);
    for (int i = 0; i < 1025; ++i) traceOutput(0, toWString(i), TRACE_TRACE, __FILE__, __LINE__);
    EXPECT_EQ(tracePendingCount(), TRACE_PENDING_LIMIT);
    // With a 50 ms timeout traceFlush gives up and returns false, because a held dispatcher
    // delivers nothing.
    EXPECT_FALSE(traceFlush(50)); // held
    // Releasing the dispatcher delivers the 1024 kept messages in order, "0" to "1023", without
    // the dropped last one.
    traceHoldDispatcher(false);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1024u);
    EXPECT_EQ(lines.front(), u"0");
    EXPECT_EQ(lines.back(), u"1023");
    // Room again once delivered.
    traceOutput(0, u"after", TRACE_TRACE, __FILE__, __LINE__);
    EXPECT_EQ(cap.lines().back(), u"after");
}

TEST(Trace, ListenerMasksAndDebuggerEcho) {
    struct DebuggerEnv : EnvWrapper {
        DebuggerEnv() : EnvWrapper(Env::Platform()) {}
        bool debuggerAttached() override { return true; }
        void debuggerOutput(WStringView t) override { echoed.emplace_back(t); }
        std::vector<WString> echoed;
    } dbg;
    TraceCapture all;
    auto* errorsOnly = new TraceCapture::Listener(&all); // a second listener into the same capture
    // This mask lets only the error through, so "e\n" arrives twice (through both listeners) and
    // "w\n" once.
    errorsOnly->m_mask = TRACE_ERROR;
    addTraceListener(errorsOnly);
    // The Env reports a debugger, and both traceOutput calls run while it is the default, so each
    // message is echoed with its file and line in front.
    Env::setDefault(&dbg);
    traceOutput(0, u"w\n", TRACE_WARNING, "src/x.cpp", 7);
    traceOutput(0, u"e\n", TRACE_ERROR, "src/x.cpp", 8);
    Env::setDefault(nullptr);
    traceFlush();
    removeTraceListener(errorsOnly);
    EXPECT_EQ(all.lines(), (std::vector<WString>{u"w\n", u"e\n", u"e\n"}));
    EXPECT_EQ(dbg.echoed, (std::vector<WString>{u"src/x.cpp(7): w\n", u"src/x.cpp(8): e\n"}));
}

TEST(Trace, ConsoleListenerWithTimePrefix) {
    const WString prefix = traceTimePrefix(1700000000);
    // "[MMDD HH:MM:SS] "
    const std::string p = toUtf8(prefix), shape = "[dddd dd:dd:dd] ";
    ASSERT_EQ(p.size(), shape.size());
    for (size_t i = 0; i < p.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(p[i])) != 0 : p[i] == shape[i]) << p;
    TraceConsole console;
    testing::internal::CaptureStdout();
    // The console writes the prefix only when m_timePrefix is set and a prefix is given; the three
    // calls cover off, on, and on with a null prefix.
    console.output(u"plain\n", &prefix, TRACE_INFO); // prefix not asked for
    console.m_timePrefix = true;
    console.output(u"stamped\n", &prefix, TRACE_INFO);
    console.output(u"no time\n", nullptr, TRACE_INFO);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "plain\n" + toUtf8(prefix) + "stamped\nno time\n");
}

TEST(TraceHtml, FileFormatAndNumbering) {
    TempDir d("html");
    d.write("log.html", "old");
    d.write("log001.html", "old");
    const WString base = d.w("log.html");
    // Anything still pending from earlier tests is delivered now, before the new file becomes a
    // listener.
    traceFlush(); // nothing of earlier tests reaches the file
    TraceHtmlFile* html = createTraceHtmlFile(&base, TRACE_ALL, false);
    ASSERT_NE(html, nullptr);
    // log.html and log001.html already exist, so the new log gets the next number, log002.html,
    // and both old files stay as they were.
    EXPECT_EQ(html->currentFile(), d.w("log002.html"));
    traceOutput(0, u"a\nb\n", TRACE_TRACE, __FILE__, __LINE__);
    traceOutput(0, u"版", TRACE_EMPHASIS, __FILE__, __LINE__);
    traceFlush();
    removeTraceListener(html); // closes the file
    EXPECT_EQ(d.read("log.html"), "old");
    // Each message becomes one font element in its level's colour, with "\n" turned into <br> and
    // the text written as UTF-8.
    EXPECT_EQ(d.read("log002.html"),
              kHead + "<font color=\"#0000FF\">a<br>b<br></font>\r\n" +
                  "<font color=\"#FFFF00\" style =\"background-color:#6a3905;\">\xE7\x89\x88</font>\r\n" + kTail);

    const WString missingDir = d.w("no/such/dir/log.html");
    // A directory that does not exist makes creation fail with nullptr.
    EXPECT_EQ(createTraceHtmlFile(&missingDir, TRACE_ALL, false), nullptr);
}

TEST(TraceHtml, PartsOfTwentyMiB) {
    struct Case {
        const char* base;
        const char* part1;
    } cases[] = {
        {"log.html", "log_001.html"},
        {"Trace.HTML", "Trace_001.html"},
        {"trace.txt", "trace_001.txt"}, // never reopens (and truncates) the current file
        {"trace", "trace_001"},
    };
    // A part adds "_" and a three-digit number before the extension, which is written in lower
    // case ("Trace.HTML" gives "Trace_001.html"); a name with no extension gets the suffix at its
    // end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        TempDir d("parts");
        {
            TraceHtmlFile html;
            ASSERT_TRUE(html.open(d.w(c.base), true));
            html.output(u"first", nullptr, TRACE_INFO);
            EXPECT_LT(html.charCount(), 100u);
            // At one below TRACE_HTML_PART_LIMIT the next message still goes to the base file and
            // reaches the limit; the message after it opens part 1.
            html.setCharCountForTest(TRACE_HTML_PART_LIMIT - 1);
            html.output(u"still first", nullptr, TRACE_INFO);
            EXPECT_EQ(html.currentFile(), d.w(c.base));
            html.output(u"second", nullptr, TRACE_INFO);
            EXPECT_EQ(html.partNumber(), 1u);
            EXPECT_EQ(html.currentFile(), d.w(c.part1));
        }
        const std::string first = d.read(c.base), second = d.read(c.part1);
        EXPECT_NE(first.find("still first"), std::string::npos);
        // At the switch, the first part is closed with kTail, so it is a complete HTML file.
        EXPECT_EQ(first.substr(first.size() - kTail.size()), kTail);
        EXPECT_EQ(second, kHead + "<font color=\"#000000\">second</font>\r\n" + kTail);
    }
}

namespace {
int g_boxes = 0;
AssertionAnswer g_answer = ASSERT_IGNORE;
// Replaces the assertion box: it counts the calls, checks the caption and the start of the text,
// and returns the answer the test chose.
AssertionAnswer countingBox(const WString& text, const WString& caption) {
    ++g_boxes;
    EXPECT_EQ(caption, u"Error");
    EXPECT_EQ(text.rfind(u"Program occurred an error\nExpr:1 + 1 == 3\nFile:", 0), 0u);
    return g_answer;
}
// A call site of its own: its ignore flag.
struct Site {
    // reportAssertion sets this flag when the answer is ASSERT_IGNORE, and after that the site
    // shows no box.
    bool ignore = false;
    void fail() { reportAssertion(u"1 + 1 == 3", __FILE__, __LINE__, ignore); }
};
} // namespace

TEST(Assertion, TracesTwoLinesAndContinues) {
    // Without config.ini the box is off: a failure only traces its two lines and execution goes
    // on.
    TempDir d("assert"); // no config.ini beside the executable
    kest::test::ExeDirEnv exe(d.w());
    resetAssertionState();
    g_boxes = 0;
    AssertionBox old = setAssertionBox(&countingBox);
    TraceCapture cap;
    int line = __LINE__ + 1;
    KEST_ASSERT(1 + 1 == 3);
    bool continued = true;
    // A passing assertion traces nothing, so the capture holds exactly the two lines of the first.
    KEST_ASSERT(continued);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], u"[common]ASSERT: 1 + 1 == 3\n");
    EXPECT_EQ(lines[1],
              u"Assertion failed:1 + 1 == 3 file:" + fromUtf8(__FILE__) + u" line:" + toWString(line) + u"\n");
    EXPECT_EQ(cap.levels(), (std::vector<uint32_t>{TRACE_ERROR, TRACE_ERROR}));
    EXPECT_EQ(g_boxes, 0);
    setAssertionBox(old);
    resetAssertionState();
}

TEST(Assertion, BoxFromConfigIniAndItsAnswers) {
    TempDir d("assertbox");
    // debugBreakBox=1 in the config.ini beside the executable turns the box on.
    d.write("config.ini", "[App]\ndebugBreakBox=1\n");
    kest::test::ExeDirEnv exe(d.w());
    AssertionBox old = setAssertionBox(&countingBox);

    resetAssertionState();
    g_boxes = 0;
    g_answer = ASSERT_IGNORE; // this site shows no more boxes
    Site one, other;
    one.fail();
    one.fail();
    // The second failure at the same site shows no box, because the first answer set its ignore
    // flag.
    EXPECT_EQ(g_boxes, 1);
    EXPECT_TRUE(one.ignore);
    g_answer = ASSERT_RETRY; // no debugger attached: execution goes on, boxes again
    other.fail();
    other.fail();
    // A retry answer does not set the flag, so each of the two failures of other shows a box: 1 +
    // 2 = 3.
    EXPECT_EQ(g_boxes, 3);
    g_answer = ASSERT_ABORT; // no boxes anywhere any more
    other.fail();
    Site third;
    third.fail();
    // After an abort answer neither other nor the new third site shows a box, so the count stays
    // at 4.
    EXPECT_EQ(g_boxes, 4);

    setAssertionBox(old);
    resetAssertionState();
}

TEST(Trace, ShutdownClosesListenersAndANewTracerFollows) {
    TempDir d("shutdown");
    const WString base = d.w("log.html");
    ASSERT_NE(createTraceHtmlFile(&base, TRACE_ALL, false), nullptr);
    traceOutput(0, u"last words", TRACE_INFO, __FILE__, __LINE__);
    // Shutdown also closes the HTML listener, so the file ends with kTail.
    traceShutdown(); // delivers what is pending on this thread
    const std::string text = d.read("log.html");
    EXPECT_NE(text.find("last words"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - kTail.size()), kTail);
    TraceCapture cap; // creates the next tracer
    KEST_TRACE(TRACE_INFO, u"again");
    EXPECT_EQ(cap.lines(), std::vector<WString>{u"[common]INFO: again\n"});
}

// A program that traces and returns from main at once: every message reaches
// its log and the log is closed, and the program ends cleanly (a dispatcher
// still running while the program ended could be cut off inside the heap).
TEST(Trace, MessagesOfAnEndingProgramAreDelivered) {
    TempDir d("atexit");
    // 1000 stays below the pending limit, so a lost message can only come from the end of the
    // program.
    const int count = 1000; // below the pending limit
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const std::string log = "log" + std::to_string(run) + ".html";
        const std::string cmd = "\"" + std::string(KEST_TEST_TRACE_PROBE) + "\" \"" + (d.path() / log).string() +
                                "\" " + std::to_string(count);
        ASSERT_EQ(testpaths::runShell(cmd), 0);
        const std::string text = d.read(log.c_str());
        size_t at = 0;
        for (int i = 0; i < count && at != std::string::npos; ++i)
            at = text.find("line " + std::to_string(i) + "<", at);
        EXPECT_NE(at, std::string::npos) << "messages lost or out of order";
        ASSERT_GE(text.size(), kTail.size());
        // A file ending in kTail shows that the log was closed at exit, not cut off.
        EXPECT_EQ(text.substr(text.size() - kTail.size()), kTail);
    }
}
