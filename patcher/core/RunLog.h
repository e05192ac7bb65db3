#pragma once
// The log of one patch run: a file that support can ask for. Every line
// carries the time (UTC, milliseconds) and one event: a step, a file with
// its size, a failure with its cause.
#include <memory>
#include <mutex>

#include "kest/base/Env.h"
#include "kest/base/String.h"

namespace patcher {

class RunLog {
public:
    // Starts a new log at `path` (replacing an open one); false when it
    // cannot be created, and the run then goes on without a log.
    bool open(const kest::WString& path);
    // Appends one line; nothing when no log is open.
    void line(kest::WStringView text);
    void close();
    // The file of the open log, empty when none is open.
    kest::WString path() const;
    // The file of the last log opened, also after it was closed.
    kest::WString lastPath() const;

private:
    mutable std::mutex m_lock;
    std::unique_ptr<kest::EnvFile> m_file;
    kest::WString m_path;
    kest::WString m_lastPath;
};

// The process-wide log of the current run.
RunLog& runLog();

// "2026-12-12 18:30:01.123" for the current time, UTC.
std::string logTimestamp();

} // namespace patcher
