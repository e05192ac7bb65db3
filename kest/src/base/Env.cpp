/*
 * Supplies Env's shared parts: the process-wide default Env, directories opened by path and
 * copying a byte range between files. Default() returns the Env installed with setDefault, or
 * Platform() when none is installed. PathDirectory turns each directory call into a call on its
 * Env with a joined path. copyRange puts the source file back at the position it had.
 */
#include "kest/base/Env.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "kest/base/Path.h"

namespace kest {

namespace {
// Null means no override and Default() falls back to Platform(); atomic so setDefault and Default
// may run on different threads.
std::atomic<Env*> g_installed{nullptr};

// A directory known by its path: every call joins the path and asks the Env.
class PathDirectory final : public EnvDirectory {
public:
    PathDirectory(Env* env, WString path) : m_env(env), m_path(std::move(path)) {}

    bool list(std::vector<EnvDirEntry>& entries) override {
        if (!m_env->listDirectory(m_path, entries)) return false;
        // Entries listed through a PathDirectory are reported as writable whatever the Env said.
        for (EnvDirEntry& e : entries) e.readOnly = false;
        return true;
    }
    std::unique_ptr<EnvDirectory> openDirectory(WStringView name) override { return m_env->openDirectory(join(name)); }
    std::unique_ptr<EnvFile> openFile(WStringView name, uint32_t flags) override {
        return m_env->openFile(join(name), flags);
    }

private:
    WString join(WStringView name) const {
        WString p = m_path;
        // A separator is added only when missing, so "a" and "b" give "a", separator, "b", and an
        // empty path gives just the name.
        if (!p.empty() && p.back() != kPathSeparator) p += kPathSeparator;
        p += name;
        return p;
    }
    Env* m_env;
    WString m_path;
};

} // namespace

std::unique_ptr<EnvDirectory> Env::openDirectory(WStringView path) {
    uint32_t attributes = 0;
    // Null for an empty path, unreadable attributes or a non-directory; the directory is not
    // opened here, so it may be gone by the time it is used.
    if (path.empty() || !getAttributes(path, attributes)) return nullptr;
    if (!(attributes & ENV_ATTR_DIRECTORY)) return nullptr;
    return std::make_unique<PathDirectory>(this, WString(path));
}

Env* Env::Default() {
    Env* e = g_installed.load(std::memory_order_acquire);
    return e ? e : Platform();
}

Env* Env::setDefault(Env* e) {
    Env* old = g_installed.exchange(e, std::memory_order_acq_rel);
    // Returns the previous default, or Platform() when none had been installed.
    return old ? old : Platform();
}

namespace {

// Reads `size` bytes of `from` at its position and writes them to `to`.
int64_t copyThroughBuffer(EnvFile& from, EnvFile& to, uint64_t size) {
    // The buffer is at most 1 MiB and never larger than size: a 300-byte copy allocates 300 bytes.
    // A failed allocation returns -1.
    const size_t piece = size_t(std::min<uint64_t>(size, 1u << 20));
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[piece]);
    if (!buffer) return -1;
    uint64_t done = 0;
    while (done < size) {
        const int64_t got = from.read(buffer.get(), size_t(std::min<uint64_t>(piece, size - done)));
        if (got < 0) return -1;
        // When the source ends early, the short count copied so far is returned.
        if (got == 0) break;
        if (to.write(buffer.get(), size_t(got)) != got) return -1;
        done += uint64_t(got);
    }
    return int64_t(done);
}

} // namespace

int64_t Env::copyRange(EnvFile& from, uint64_t offset, EnvFile& to, uint64_t size) {
    if (size == 0) return 0;
    const int64_t position = from.tell();
    if (position < 0 || from.seek(int64_t(offset), ENV_SEEK_BEGIN) < 0) return -1;
    const int64_t copied = copyThroughBuffer(from, to, size);
    // The reason of a failed copy outlives the seek back.
    const uint32_t code = lastError();
    // A failed seek back returns -1 even when the copy itself succeeded.
    if (from.seek(position, ENV_SEEK_BEGIN) < 0) return -1;
    if (copied < 0) setLastError(code);
    return copied;
}

} // namespace kest
