// Command-line programs on POSIX: argv is UTF-8 and streams are bytes.
#include "kest/base/Api.h"

namespace kest {

std::vector<std::string> programArguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

void setBinaryStandardStreams() {}

} // namespace kest
