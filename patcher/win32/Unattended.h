#pragma once
// The Windows patcher's command line and its unattended mode.
//
//   patcher /S /D=DIR             (also /SILENT or /VERYSILENT, and /DIR=DIR)
//   patcher --silent --dir DIR
//   options of both forms: /LOG=FILE, --launch, --wait SECONDS
//
// As installers do, /D= takes the rest of the command line as the directory,
// spaces included, so it comes last and is not quoted. Without /S or
// --silent the window opens (with the directory chosen when one is given).
//
// Unattended, every message box becomes the line "caption: text" and takes
// its default answer, as in the console front-end; the lines and the status
// lines go to the console of the parent process when it has one (or to the
// standard handles the patcher was given) and to FILE with /LOG=FILE. The
// exit status is that of the console front-end (ExitStatus).
#include <cstdint>
#include <string>
#include <vector>

#include "kest/base/String.h"

namespace patcher::win32 {

struct CommandLine {
    bool silent = false;
    bool help = false;
    kest::WString dir;
    kest::WString logFile;
    bool launch = false;
    uint32_t waitSeconds = 0;
};

// Parses the arguments (without the program name); false with a reason.
bool parseCommandLine(const std::vector<kest::WString>& args, CommandLine& out, std::string& error);

// The usage text.
const char* usage();

// Runs the patch without the window; returns the exit status.
int runUnattended(const CommandLine& options);

// Writes a line where unattended output goes (console, log file).
void writeOutputLine(const CommandLine& options, kest::WStringView text);

} // namespace patcher::win32
