#pragma once
// Unattended mode: the patch run without a window, for scripts and tests.
//
//   patcher --silent --dir DIR [--launch] [--wait SECONDS]
//
// Every message box goes to stderr as "caption: text" and takes its default
// answer: OK; the closing prompt answers Cancel unless --launch is given;
// the question whether the updater or the game has been closed answers Yes
// for at most --wait seconds (default 0), then No. Status lines go to stdout.
//
// Exit status: see ExitStatus. The run's log file is named on stdout.
#include <cstdint>
#include <string>

#include "kest/base/String.h"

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

struct ConsoleOptions {
    bool silent = false;
    bool help = false;
    kest::WString dir;
    bool launch = false;
    uint32_t waitSeconds = 0;
};

// Parses the command line; false with a reason on a usage error.
bool parseConsoleOptions(int argc, char** argv, ConsoleOptions& out, std::string& error);

// Runs the patch unattended; returns the exit status.
int runSilent(const ConsoleOptions& options);

// The usage text.
const char* consoleUsage();

} // namespace patcher
