// Command-line programs on Windows: the arguments come from the wide command
// line (argv holds them in the ANSI code page, losing what it cannot hold),
// and the standard streams are switched to binary mode.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "kest/base/Api.h"

namespace kest {

std::vector<std::string> programArguments(int argc, char** argv) {
    std::vector<std::string> args;
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (w && n == argc) {
        for (int i = 1; i < n; ++i) {
            const std::wstring a = w[i];
            args.push_back(toUtf8(WString(a.begin(), a.end())));
        }
    } else {
        // The C runtime parsed another line than the system did: keep its
        // arguments, converted from the ANSI code page.
        for (int i = 1; i < argc; ++i) args.push_back(toUtf8(ansiToWString(argv[i])));
    }
    LocalFree(w);
    return args;
}

void setBinaryStandardStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

} // namespace kest
