// Adding the files of a directory with compression: worker threads read and
// compress the files ahead, the caller's thread writes them in order.
// Every entry's packed bytes are those the writer would have made itself
// (the same codec call on the same bytes), so the package is the same
// whatever the number of threads.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "PkgOperation.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/stream/FileStream.h"

namespace kest {

namespace {

// Files above this size are read and compressed by the writing thread
// itself, as without workers, so that the files ahead never hold more than
// a few times this much memory.
constexpr uint32_t AHEAD_LIMIT = 32u << 20;

struct Item {
    bool done = false;
    // The file's bytes and their compressed form; no bytes: the writing
    // thread adds the file itself (empty, too large, or it could not be
    // read: the writer then reports it as usual).
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
    bool executable = false;
    PkgOperation::PackedAhead packed;
};

void prepare(PkgTreeOpener& opener, size_t i, uint32_t method, Item& item) {
    std::unique_ptr<EnvFile> file = opener.open(i);
    if (!file) return;
    const int64_t n = file->size();
    if (n <= 0 || n > AHEAD_LIMIT) return;
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size_t(n)]);
    if (!data || file->read(data.get(), size_t(n)) != n) return;
    item.executable = file->executable();
    file->close();
    const uint64_t capacity = std::min<uint64_t>(compressCapacity(uint32_t(n)), UINT32_MAX);
    item.packed.bytes.reset(new (std::nothrow) uint8_t[capacity]);
    if (!item.packed.bytes) return;
    item.packed.length = uint32_t(capacity);
    item.packed.ok = compressBuffer(item.packed.bytes.get(), &item.packed.length, data.get(), uint32_t(n), method);
    item.data = std::move(data);
    item.size = uint32_t(n);
}

} // namespace

uint32_t packThreadCount(uint32_t configured) {
    if (configured) return configured;
    if (const char* v = std::getenv("KEST_THREADS")) {
        const long n = std::strtol(v, nullptr, 10);
        if (n > 0 && n <= 256) return uint32_t(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

bool PkgOperation::packFilesAhead(const PkgTreeFiles& tree, const PkgAddProgress& progress) {
    const std::vector<PkgTreeFiles::File>& files = tree.files;
    const uint32_t total = uint32_t(std::min<size_t>(files.size(), UINT32_MAX));
    const uint32_t threads = std::min<uint32_t>(packThreadCount(m_packThreads), total);
    if (m_compressFlags == 0 || threads <= 1) {
        CompressionScratch scratch;
        PkgTreeOpener opener(tree);
        for (size_t i = 0; i < files.size(); ++i) {
            bool executable = false;
            if (!addTreeFile(opener, i, nullptr, 0, executable)) return false;
            if (progress) progress(files[i].name, executable, uint32_t(i + 1), total);
        }
        return true;
    }
    // Workers take the files in order and stay at most `window` files ahead
    // of the writer.
    const size_t window = size_t(threads) * 4;
    std::vector<Item> items(files.size());
    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0, written = 0;
    bool stop = false;
    const uint32_t method = m_compressFlags;
    auto work = [&] {
        CompressionScratch scratch;
        PkgTreeOpener opener(tree);
        for (;;) {
            size_t i;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return stop || next >= files.size() || next < written + window; });
                if (stop || next >= files.size()) return;
                i = next++;
            }
            Item item;
            prepare(opener, i, method, item);
            item.done = true;
            {
                std::lock_guard<std::mutex> lock(mutex);
                items[i] = std::move(item);
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t) workers.emplace_back(work);
    PkgTreeOpener opener(tree);
    bool ok = true;
    for (size_t i = 0; i < files.size() && ok; ++i) {
        Item item;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return items[i].done; });
            item = std::move(items[i]);
        }
        bool executable = item.executable;
        if (item.data) {
            m_ahead = &item.packed;
            ok = addTreeFile(opener, i, item.data.get(), item.size, executable);
            m_ahead = nullptr;
        } else {
            ok = addTreeFile(opener, i, nullptr, 0, executable);
        }
        if (ok && progress) progress(files[i].name, executable, uint32_t(i + 1), total);
        {
            std::lock_guard<std::mutex> lock(mutex);
            written = i + 1;
            stop = !ok;
        }
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    changed.notify_all();
    for (std::thread& w : workers) w.join();
    return ok;
}

} // namespace kest
