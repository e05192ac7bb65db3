#pragma once
// A recursive lock for threads of one process that records where its
// current holder took it, and its scoped guard.
#include <atomic>
#include <mutex>

namespace kest {

class CriticalSection {
public:
    // Markers stored when the lock is released.
    static constexpr int RELEASED_LINE = 0x12345678;

    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    // The same thread may lock again and must unlock as often.
    void lock(const char* file = nullptr, int line = 0);
    bool tryLock(const char* file = nullptr, int line = 0);
    void unlock();

    // Position of the last lock; after a release the file is null and the
    // line RELEASED_LINE. Read without the lock for diagnostics only.
    const char* holderFile() const { return m_file.load(std::memory_order_relaxed); }
    int holderLine() const { return m_line.load(std::memory_order_relaxed); }

private:
    std::recursive_mutex m_mutex;
    std::atomic<const char*> m_file{nullptr};
    std::atomic<int> m_line{0};
};

class AutoLock {
public:
    explicit AutoLock(CriticalSection& cs, const char* file = nullptr, int line = 0) : m_cs(&cs) {
        m_cs->lock(file, line);
    }
    ~AutoLock() { m_cs->unlock(); }
    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;

private:
    CriticalSection* m_cs;
};

} // namespace kest

#define KEST_AUTOLOCK_CAT2(a, b) a##b
#define KEST_AUTOLOCK_CAT(a, b) KEST_AUTOLOCK_CAT2(a, b)
// Scoped lock recording the source position.
#define KEST_AUTOLOCK(cs) ::kest::AutoLock KEST_AUTOLOCK_CAT(kest_autolock_, __LINE__)((cs), __FILE__, __LINE__)
