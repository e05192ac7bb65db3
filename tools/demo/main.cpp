// kest_demo [output directory]
//
// Shows the base library at work: the trace log with a console and an HTML
// listener, code-page conversions, paths, INI settings, the share modes of
// files, the single-producer queue and the assertion report. Everything it
// writes goes below the output directory (a new temporary directory when
// none is given), which it leaves in place to be looked at.
#include <cstdio>
#include <string>
#include <thread>

#include "kest/base/Api.h"
#include "kest/base/Env.h"
#include "kest/base/Ini.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"
#include "kest/net/producer_consumer_queue.h"

using namespace kest;

namespace {

// Each byte becomes two uppercase hex digits, high half first, separated by spaces: bytes 0x0A
// 0xFF give "0A FF".
WString hexBytes(const std::string& s) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    WString out;
    for (unsigned char c : s) {
        if (!out.empty()) out += u' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void section(const char16_t* title) {
    KEST_TRACE(TRACE_EMPHASIS, WString(u"==== ") + title + u" ====");
}

} // namespace

int main(int argc, char** argv) {
    Env* e = env();
    WString outDir;
    if (argc > 1) {
        outDir = fromUtf8(argv[1]);
        makeAbsolutePath(outDir);
    } else {
        // The name of a new temporary file plus ".d" becomes the directory, and the file itself is
        // deleted once its name is taken.
        const WString marker = e->makeTempFile(e->tempDirectory(), u"kest_demo_");
        outDir = marker + u".d";
        e->deleteFile(marker);
    }
    // Before any trace listener exists, so failure is reported on standard error and ends with
    // exit code 1.
    if (!createDirectoryRecursive(outDir)) {
        std::fprintf(stderr, "kest_demo: cannot create %s\n", toUtf8(outDir).c_str());
        return 1;
    }

    createTraceConsole(TRACE_ALL, true);
    const WString htmlPath = addSlash(outDir) + u"log.html";
    // Without the HTML log the demo goes on with the console alone and prints "(none)" at the end.
    TraceHtmlFile* html = createTraceHtmlFile(&htmlPath, TRACE_ALL, true);
    if (!html) KEST_TRACE(TRACE_ERROR, u"kest_demo, cannot open the HTML log: " + htmlPath);

    section(u"Trace levels");
    KEST_TRACE(TRACE_INFO, u"information as module 0");
    KEST_TRACE(TRACE_TRACE, u"trace as module 0");
    KEST_TRACE_BASE(TRACE_WARNING, u"warning under Base");
    KEST_TRACE_BASE(TRACE_INFO, u"information under Base is off by default (not shown)");
    KEST_TRACE_MODULE(u"UnknownModule", TRACE_ERROR, u"error of the patcher");
    KEST_TRACE_MODULE(u"UnknownModule", TRACE_EMPHASIS, u"a line with\ntwo parts");

    section(u"Environment");
    KEST_TRACE(TRACE_INFO, u"executable: " + e->executablePath());
    KEST_TRACE(TRACE_INFO, u"work directory: " + getWorkDir());
    KEST_TRACE(TRACE_INFO, u"root directory: " + getRootDir());
    KEST_TRACE(TRACE_INFO, u"output directory: " + outDir);
    KEST_TRACE(TRACE_INFO, u"free space there: " + toWString(e->freeDiskSpace(outDir) / (1024 * 1024)) + u" MiB");
    KEST_TRACE(TRACE_INFO, u"error text of 2: " + systemErrorText(2));

    section(u"Code pages");
    const WString name = u"内测版";
    KEST_TRACE(TRACE_INFO, name + u" in UTF-8: " + hexBytes(wstringToUtf8(name)));
    KEST_TRACE(TRACE_INFO, name + u" in GBK (ANSI): " + hexBytes(wstringToAnsi(name)));
    // len receives the count utf8ToWide reports, which the trace line shows as including the
    // terminating NUL.
    int32_t len = -1;
    SharedArray<WChar> w = utf8ToWide(wstringToUtf8(name).c_str(), &len);
    KEST_TRACE(TRACE_INFO, u"back from UTF-8 with its NUL: " + toWString(len) + u" characters");

    section(u"Paths and INI");
    const WString deep = addSlash(outDir) + u"data/sub/deeper";
    KEST_TRACE(TRACE_INFO, u"createDirectoryRecursive: " + toWString(createDirectoryRecursive(deep) ? 1 : 0));
    Ini ini(addSlash(outDir) + u"data/config.ini");
    ini.setInt(u"App", u"debugBreakBox", 0);
    ini.setString(u"App", u"Mode", u"Enable");
    ini.setString(u"App", u"State", u"maybe");
    // Section and key are asked in a different case from how they were stored.
    KEST_TRACE(TRACE_INFO, u"getBoolean(Mode): " + toWString(ini.getBoolean(u"app", u"MODE", false) ? 1 : 0));
    KEST_TRACE(TRACE_INFO, u"getState(missing): " + toWString(ini.getState(u"App", u"Missing", 0)));
    KEST_TRACE(TRACE_INFO, u"getState(State), a warning first: " + toWString(ini.getState(u"App", u"State", 1)));
    // Traces every directory and file below the output directory by relative path; both callbacks
    // return true for every entry.
    walkDirectory(
        outDir, u"",
        [](const WString&, const WString& rel, void*) {
            KEST_TRACE(TRACE_TRACE, u"directory " + rel);
            return true;
        },
        [](const WString&, const WString& rel, void*) {
            KEST_TRACE(TRACE_TRACE, u"file " + rel);
            return true;
        },
        nullptr, WALK_FILES | WALK_DIRECTORIES, true);
    KEST_TRACE(TRACE_INFO, u"safe entry data\\x.mpk: " + toWString(isSafeEntryName(u"data\\x.mpk") ? 1 : 0) +
                               u", ..\\x.mpk: " + toWString(isSafeEntryName(u"..\\x.mpk") ? 1 : 0) +
                               u", as host path: " + entryToHostPath(u"data\\x.mpk"));

    section(u"Share modes");
    const WString pkg = addSlash(outDir) + u"data/held.mpk";
    // held opens read-write with no share flags, so the second open, which shares reading and
    // writing, shows whether the system admits it while held; after held.reset() the same open is
    // tried again.
    auto held = e->openFile(pkg, ENV_READ | ENV_WRITE | ENV_OPEN_ALWAYS);
    auto second = e->openFile(pkg, ENV_READ | ENV_SHARE_READ | ENV_SHARE_WRITE | ENV_OPEN_EXISTING);
    KEST_TRACE(TRACE_INFO, u"second open of a file held read-write unshared: " +
                               WString(second ? u"admitted" : u"refused, " + systemErrorText(e->lastError())));
    held.reset();
    second = e->openFile(pkg, ENV_READ | ENV_SHARE_READ | ENV_SHARE_WRITE | ENV_OPEN_EXISTING);
    KEST_TRACE(TRACE_INFO, u"after closing it: " + WString(second ? u"admitted" : u"refused"));
    second.reset();

    section(u"Queue");
    producer_consumer_queue<WString> statusQueue;
    statusQueue.setName(u"status");
    // The worker is joined before popping, so try_pop drains the queue on this thread; popped
    // shows how many of the 1030 pushed lines it held.
    std::thread worker([&] {
        for (int i = 0; i < 1030; ++i) statusQueue.push(u"status line " + toWString(i));
    });
    worker.join();
    WString line, last;
    int popped = 0;
    while (statusQueue.try_pop(line)) {
        last = line;
        ++popped;
    }
    KEST_TRACE(TRACE_INFO, u"popped " + toWString(popped) + u" lines, the last: " + last);

    section(u"Assertion");
    // index is not below entries, so the assertion fails and its report is produced.
    const int entries = 3, index = 5;
    KEST_ASSERT(index < entries);
    KEST_TRACE(TRACE_INFO, u"execution goes on after a failed assertion");

    // Read before traceShutdown, which deletes the listeners, so html must not be used after it.
    const WString htmlFile = html ? html->currentFile() : WString(u"(none)");
    traceShutdown(); // delivers the rest, closes the HTML file and deletes the listeners
    std::printf("HTML log: %s\n", toUtf8(htmlFile).c_str());
    return 0;
}
