/*
 * Entry point. A usage error prints the reason and the usage text to stderr and exits with
 * EXIT_FAILED. --help prints the usage to stdout and exits 0, even together with --silent. Without
 * --silent, the window front-end gets the untouched argument list.
 */
#include <cstdio>
#include <string>

#include "ConsoleFrontEnd.h"
#include "core/Window.h"

int main(int argc, char** argv) {
    patcher::ConsoleOptions options;
    std::string error;
    if (!patcher::parseConsoleOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "patcher: %s\n%s", error.c_str(), patcher::consoleUsage());
        return patcher::EXIT_FAILED;
    }
    if (options.help) {
        std::fputs(patcher::consoleUsage(), stdout);
        return 0;
    }
    if (!options.silent) return patcher::runWindow(argc, argv);
    return patcher::runSilent(options);
}
