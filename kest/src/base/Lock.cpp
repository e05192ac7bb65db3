/*
 * Wraps a mutex and records the file and line of its current holder for diagnostics. Both are
 * stored only after the lock is taken and cleared before it is released, with relaxed ordering, so
 * another thread reading them may see stale values.
 */
#include "kest/base/Lock.h"

namespace kest {

void CriticalSection::lock(const char* file, int line) {
    m_mutex.lock();
    m_file.store(file, std::memory_order_relaxed);
    m_line.store(line, std::memory_order_relaxed);
}

bool CriticalSection::tryLock(const char* file, int line) {
    if (!m_mutex.try_lock()) return false;
    m_file.store(file, std::memory_order_relaxed);
    m_line.store(line, std::memory_order_relaxed);
    return true;
}

void CriticalSection::unlock() {
    m_file.store(nullptr, std::memory_order_relaxed);
    m_line.store(RELEASED_LINE, std::memory_order_relaxed);
    m_mutex.unlock();
}

} // namespace kest
