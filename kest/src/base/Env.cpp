#include "kest/base/Env.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

namespace kest {

namespace {
std::atomic<Env*> g_installed{nullptr};
}

Env* Env::Default() {
    Env* e = g_installed.load(std::memory_order_acquire);
    return e ? e : Platform();
}

Env* Env::setDefault(Env* e) {
    Env* old = g_installed.exchange(e, std::memory_order_acq_rel);
    return old ? old : Platform();
}

int64_t Env::copyRange(EnvFile& from, uint64_t offset, EnvFile& to, uint64_t size) {
    if (size == 0) return 0;
    if (from.seek(int64_t(offset), ENV_SEEK_BEGIN) < 0) return -1;
    const size_t piece = size_t(std::min<uint64_t>(size, 1u << 20));
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[piece]);
    if (!buffer) return -1;
    uint64_t done = 0;
    while (done < size) {
        const int64_t got = from.read(buffer.get(), size_t(std::min<uint64_t>(piece, size - done)));
        if (got < 0) return -1;
        if (got == 0) break;
        if (to.write(buffer.get(), size_t(got)) != got) return -1;
        done += uint64_t(got);
    }
    return int64_t(done);
}

} // namespace kest
