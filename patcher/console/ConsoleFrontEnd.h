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

#include "core/Unattended.h"
#include "kest/base/String.h"

namespace patcher {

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
