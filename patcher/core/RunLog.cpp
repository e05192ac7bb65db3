/*
 * Keeps one log file open behind a mutex, so lines may come from several threads. open replaces
 * the current file, line stamps and flattens each event, and close ends the file. lastPath keeps
 * the name after close, so the run can still report where its log went.
 */
#include "core/RunLog.h"

#include <chrono>
#include <cstdio>

namespace patcher {

// A function-local static is built on the first call with thread-safe initialisation, giving one
// log per process.
RunLog& runLog() {
    static RunLog log;
    return log;
}

std::string logTimestamp() {
    using namespace std::chrono;
    // The time is cut to milliseconds first, so the day and the time of day split cleanly:
    // 18:30:01.1237 becomes .123, and hh_mm_ss then gives 123 as subseconds.
    const auto now = floor<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{now - day};
    // The 32 bytes hold the 23 characters plus the NUL; snprintf truncates anything longer.
    char text[32];
    std::snprintf(text, sizeof(text), "%04d-%02u-%02u %02d:%02d:%02d.%03d", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                  int(time.seconds().count()), int(time.subseconds().count()));
    return text;
}

bool RunLog::open(const kest::WString& path) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The old file is dropped before the new one opens, so a failed open leaves no log open while
    // lastPath keeps the previous name.
    m_file.reset();
    m_path.clear();
    if (path.empty()) return false;
    // ENV_CREATE_ALWAYS starts the file empty, and ENV_SHARE_READ lets others read it while it is
    // written.
    m_file = kest::env()->openFile(path, kest::ENV_WRITE | kest::ENV_SHARE_READ | kest::ENV_CREATE_ALWAYS);
    if (m_file) m_path = m_lastPath = path;
    return m_file != nullptr;
}

void RunLog::line(kest::WStringView text) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_file) return;
    // One event, one line: the lines of a box's text are joined.
    std::string out = logTimestamp() + " " + kest::toUtf8(text);
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    out += '\n';
    // A log that cannot be written must not stop the run: the line is lost.
    m_file->write(out.data(), out.size());
}

void RunLog::close() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_file) m_file->close();
    m_file.reset();
    m_path.clear();
}

kest::WString RunLog::path() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_path;
}

kest::WString RunLog::lastPath() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastPath;
}

} // namespace patcher
