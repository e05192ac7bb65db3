#include "kest/base/Env.h"

#include <atomic>

namespace kest {

namespace {
std::atomic<Env*> g_installed{nullptr};
}

Env* Env::Default()
{
    Env* e = g_installed.load(std::memory_order_acquire);
    return e ? e : Platform();
}

Env* Env::setDefault(Env* e)
{
    Env* old = g_installed.exchange(e, std::memory_order_acq_rel);
    return old ? old : Platform();
}

} // namespace kest
