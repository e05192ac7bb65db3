// Logs to the HTML file named by its argument, traces "line 0" to
// "line N-1" (N the second argument) and returns from main at once, leaving
// the delivery of the messages to the end of the program.
#include <cstdlib>
#include <string>

#include "kest/base/String.h"
#include "kest/base/Trace.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const kest::WString path = kest::fromUtf8(argv[1]);
    if (!kest::createTraceHtmlFile(&path, kest::TRACE_ALL, false)) return 3;
    const int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
        const kest::WString line = u"line " + kest::toWString(i) + u"\n";
        kest::traceOutput(0, &line, kest::TRACE_ERROR, __FILE__, __LINE__);
    }
    return 0;
}
