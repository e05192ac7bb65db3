#pragma once
// Runs a command line through the system's shell and returns the program's
// exit code: the same on POSIX (sh) and on Windows (cmd).
#include <cstdlib>
#include <string>

namespace testpaths {

#ifdef _WIN32
inline constexpr const char* kNullDevice = "NUL";
inline constexpr const char* kExeSuffix = ".exe";
#else
inline constexpr const char* kNullDevice = "/dev/null";
inline constexpr const char* kExeSuffix = "";
#endif

inline int runShell(const std::string& command) {
#ifdef _WIN32
    // cmd /c drops the first and the last quote of a line that begins with
    // one: a further pair keeps the quoted program path intact.
    return std::system(("\"" + command + "\"").c_str());
#else
    const int status = std::system(command.c_str());
    return (status >> 8) & 0xFF;
#endif
}

} // namespace testpaths
