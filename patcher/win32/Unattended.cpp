/*
 * Parses the Windows patcher's command line into a CommandLine and runs the patch without a
 * window. Every message and status line of an unattended run goes through Win32Output into the
 * single Output object. Output writes each line as UTF-8 to an optional append-only log file. It
 * also writes the line to the standard output the process was given or, failing that, to its
 * parent's console. That handle is chosen once, on first use, and a mutex keeps lines from
 * different threads whole.
 */
#include "Unattended.h"

#include <windows.h>

#include <mutex>

#include "core/Unattended.h"
#include "core/win32/Win32Platform.h"

namespace patcher::win32 {
namespace {

// Folds only ASCII a to z by subtracting 32, so "/silent" equals "/SILENT". Every other UTF-16
// unit, accented or CJK, must match exactly, and a length difference returns false before any unit
// is read.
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
    // The length test comes first so substr never asks for more than s holds; "/d=x" starts with
    // "/D=".
    return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// The full path of a directory given on the command line.
kest::WString fullPath(const kest::WString& dir) {
    const std::wstring native = toNative(dir);
    wchar_t buffer[32768];
    // GetFullPathNameW returns 0 on failure, and a length not smaller than the buffer when the
    // result does not fit; both cases keep dir as typed. Otherwise a relative "Game" becomes the
    // current directory joined with "Game".
    DWORD n = GetFullPathNameW(native.c_str(), 32768, buffer, nullptr);
    return n > 0 && n < 32768 ? fromNative(buffer) : dir;
}

// Where the lines of the unattended mode go: the standard output the
// patcher was given, else the console of its parent; and the log file.
class Output {
public:
    // A function-local static is built once, thread-safely, on the first call, so the console is
    // probed and attached only once per process.
    static Output& instance() {
        static Output output;
        return output;
    }

    void setLogFile(const kest::WString& path) {
        std::lock_guard<std::mutex> guard(m_lock);
        // Only the first non-empty path opens a file, and later calls keep it. If CreateFileW
        // fails the handle stays invalid, so the next call tries again. With FILE_APPEND_DATA
        // alone every write lands at the end, and OPEN_ALWAYS creates a missing file.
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
        // GetConsoleMode succeeds only on a console, where WriteConsoleW takes the UTF-16 text as
        // is; a redirected file or pipe gets the UTF-8 bytes instead.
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
            // Without a parent console m_out stays invalid, and line() writes to the log file
            // only.
            if (AttachConsole(ATTACH_PARENT_PROCESS))
                m_out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        }
    }

    // Held by both setLogFile and line, so opening the log and writing lines never interleave
    // across threads.
    std::mutex m_lock;
    HANDLE m_out = INVALID_HANDLE_VALUE;
    HANDLE m_log = INVALID_HANDLE_VALUE;
};

// Message boxes and status lines alike to the console and the log file.
class Win32Output : public IUnattendedOutput {
public:
    void messageLine(WStringView text) override { Output::instance().line(text); }
    void statusLine(WStringView text) override { Output::instance().line(text); }
};

// Keeps the base constructor taking the run options and the output; exitProcess ends the process
// with EXIT_FAILED whatever code it is handed.
class Win32UnattendedPlatform : public UnattendedPlatform<Win32Platform> {
public:
    using UnattendedPlatform::UnattendedPlatform;

    // The patch description is unusable: the run failed.
    void exitProcess(int) override { ExitProcess(UINT(EXIT_FAILED)); }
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
    // Reset first. On failure, out keeps what was parsed so far, and wWinMain uses its logFile to
    // write the error.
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
            // Example: {"/S", "/D=C:\Program", "Files\Game"} gives "C:\Program Files\Game"; the
            // break keeps any later word out of option parsing.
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
            // A missing value reaches parseWaitSeconds as an empty string, and that function
            // decides the error.
            const std::string v = i + 1 < args.size() ? kest::toUtf8(args[++i]) : std::string();
            if (!parseWaitSeconds(v, out.waitSeconds, error)) return false;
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
    // Resolved only after validation, against the current directory at parse time.
    if (haveDir) out.dir = fullPath(out.dir);
    return true;
}

void writeOutputLine(const CommandLine& options, kest::WStringView text) {
    // The log file is set before the line, so a parse error or the usage text also reaches
    // /LOG=FILE when it was parsed.
    Output::instance().setLogFile(options.logFile);
    Output::instance().line(text);
}

int runUnattended(const CommandLine& options) {
    Output::instance().setLogFile(options.logFile);
    const UnattendedOptions run{options.dir, options.launch, options.waitSeconds};
    Win32Output output;
    Win32UnattendedPlatform platform(run, output);
    return patcher::runUnattended(platform, platform.worker(), run, output);
}

} // namespace patcher::win32
