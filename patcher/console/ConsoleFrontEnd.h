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
// Exit status: 0 patched; 1 the version check or the single-instance check
// refused; 2 the run failed (or the patcher is unusable); 3 the updater or
// the game kept running.
#include <cstdint>
#include <string>

#include "kest/base/String.h"

namespace patcher {

enum ExitStatus : int {
    EXIT_PATCHED = 0,
    EXIT_REFUSED = 1,
    EXIT_FAILED = 2,
    EXIT_CLIENT_RUNNING = 3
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
