/*
 * Weak fallback runWindow: prints how to run the patcher without a window and returns 2.
 */
#include <cstdio>

#include "core/Window.h"

namespace patcher {

#if defined(__GNUC__)
__attribute__((weak))
#endif
int runWindow(int, char**)
{
    std::fputs("patcher: this build has no window; run it with --silent --dir DIR\n", stderr);
    return 2;
}

} // namespace patcher
