/*
 * Parses the command line into ConsoleOptions and runs the patch without a window, sending every
 * prompt and status line to the console. parseConsoleOptions checks the arguments and fills the
 * options. runSilent turns those options into UnattendedOptions and builds a console output and a
 * PosixPlatform-based platform from them. It hands all of these to runUnattended and returns its
 * status. Message lines go to stderr and status lines to stdout, and each line is flushed as soon
 * as it is written.
 */
#include "ConsoleFrontEnd.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/Unattended.h"
#include "core/posix/PosixPlatform.h"

namespace patcher {
namespace {

// Converts the text to UTF-8 and writes it with its newline in one fwrite. The flush after each
// line makes it appear at once even when the stream is a pipe, which keeps stderr and stdout lines
// in the order they were produced.
void printLine(std::FILE* to, kest::WStringView text) {
    std::string line = kest::toUtf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), to);
    std::fflush(to);
}

// Message boxes to stderr, status lines to stdout.
class ConsoleOutput : public IUnattendedOutput {
public:
    void messageLine(WStringView text) override { printLine(stderr, text); }
    void statusLine(WStringView text) override { printLine(stdout, text); }
};

// Takes the POSIX platform through UnattendedPlatform unchanged, except for how the process ends.
class ConsolePlatform : public UnattendedPlatform<PosixPlatform> {
public:
    using UnattendedPlatform::UnattendedPlatform;

    // The patch description is unusable: the run failed.
    void exitProcess(int) override {
        std::fflush(nullptr);
        // The code passed in is ignored: every exitProcess call ends the process with EXIT_FAILED.
        std::exit(EXIT_FAILED);
    }
};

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
    // Resets every field first, so values from an earlier call or a caller's defaults never
    // survive into this parse.
    out = ConsoleOptions();
    bool haveDir = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the following argument as this option's value, and advancing i makes the loop
        // skip it. When the option is the last argument, it fails with "ARG needs a value"
        // instead.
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
            // An explicitly empty value, as in --dir "", is refused rather than resolved against
            // the working directory.
            if (dir.empty()) {
                error = "--dir needs a directory";
                return false;
            }
            std::error_code ec;
            // A relative directory is resolved against the current working directory, so "--dir
            // game" run in /srv becomes "/srv/game". If resolving fails, the text is kept exactly
            // as given.
            std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(dir), ec);
            out.dir = ec ? kest::fromUtf8(dir) : kest::fromUtf8(abs.string());
            // A repeated --dir replaces the earlier one, so the last value wins.
            haveDir = true;
        } else if (arg == "--wait") {
            std::string v;
            // A missing value or a value parseWaitSeconds rejects stops the parse with the error
            // already set.
            if (!value(v) || !parseWaitSeconds(v, out.waitSeconds, error)) return false;
        } else if (arg == "--trace-window" || arg == "--dump-geometry") {
            // Debug options of the window front-end; runWindow() reads them.
        } else {
            error = "unknown argument: " + arg;
            return false;
        }
    }
    // --help skips this check so that "--silent --help" still prints the usage. A --dir without
    // --silent is accepted.
    if (out.silent && !haveDir && !out.help) {
        error = "--silent needs --dir DIR";
        return false;
    }
    return true;
}

int runSilent(const ConsoleOptions& options) {
    const UnattendedOptions run{options.dir, options.launch, options.waitSeconds};
    ConsoleOutput output;
    ConsolePlatform platform(run, output);
    return runUnattended(platform, platform.worker(), run, output);
}

} // namespace patcher
