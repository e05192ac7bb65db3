#pragma once
// Everything the patch logic needs of the operating system and the window
// system, behind one interface. The logic (session, worker, dialog handlers)
// calls nothing else of the system, so that it runs against the real services
// of a platform, against the unattended console front-end, and against a
// scripted replacement in the tests.
//
// Which thread calls what:
//  - the window thread: everything the dialog handlers and the version check
//    use (mutexes, registry, folder browser, message boxes with the window as
//    owner, timer start through the view);
//  - the worker thread: resources, temporary names, message boxes, shell open,
//    deletion, tick count, isFile, registry (saving the directory).
// Implementations must therefore be safe to call from both threads.
#include <cstdint>
#include <functional>

#include "kest/base/String.h"

namespace patcher {

using kest::WChar;
using kest::WString;
using kest::WStringView;

class IPatchView;

// Buttons of a message box and the button pressed.
enum class Buttons { Ok, OkCancel, YesNo };
enum class Answer { Ok, Cancel, Yes, No };

// Outcome of creating the single-instance mutex.
enum class MutexCreate {
    Created,       // the name was new; this process holds it until it ends
    AlreadyExists, // another process created the name first
    Failed         // any other failure (ignored by the patcher)
};

// Outcome of a timed wait on a mutex opened by name.
enum class WaitResult {
    Acquired, // the wait succeeded: the mutex stays held until the process ends
    Timeout,  // somebody else still holds it
    Failed    // any other outcome
};

// A mutex opened by name; stays open until the process ends.
using MutexId = int;
constexpr MutexId kNoMutex = -1;

// A resource of the running executable. The three failures are told apart:
// !found (not found), size (checked by the caller), data == nullptr (the data
// cannot be obtained). The data stays valid for the life of the process.
struct Resource {
    bool found = false;
    uint32_t size = 0;
    const uint8_t* data = nullptr;
};

// Result of reading a string value of the per-user settings (registry).
enum class RegStatus {
    Ok,     // the value was read
    NoKey,  // the key does not exist or cannot be opened
    NoValue // the key exists but the value is missing, not a string, or unreadable
};

// Windows locale numbers of the thread locale.
constexpr uint32_t kLocaleZhTW = 0x0404;
constexpr uint32_t kLocaleZhCN = 0x0804;
constexpr uint32_t kLocaleZhHK = 0x0C04;
constexpr uint32_t kLocaleZhSG = 0x1004;
constexpr uint32_t kLocaleZhMO = 0x1404;
constexpr uint32_t kLocaleEnUS = 0x0409;

class IPlatform {
public:
    virtual ~IPlatform() = default;

    // The locale number of the starting thread (0x0804 zh-CN, 0x0404 zh-TW, ...).
    virtual uint32_t threadLocale() = 0;

    // Makes the progress-bar class available (no-op where there is no such thing).
    virtual void initCommonControls() = 0;

    // Creates the named mutex, initially owned, held until the process ends.
    // Also how the patcher takes the updater's and the game's mutexes for
    // the whole run: Created means it now holds the name, so the other
    // program cannot start until the patcher ends.
    virtual MutexCreate createMutex(WStringView name) = 0;

    // Opens an existing named mutex (full access); kNoMutex when none of that
    // name exists. The handle stays open until the process ends.
    virtual MutexId openMutex(WStringView name) = 0;

    // Waits on an opened mutex for at most `ms` milliseconds.
    virtual WaitResult waitMutex(MutexId id, uint32_t ms) = 0;

    // A resource of the running executable by type ("PATCH_INFO", "MPK") and id.
    virtual Resource findResource(WStringView type, uint16_t id) = 0;

    // A modal message box. `owner` is the patcher window or nullptr for none;
    // an empty caption is never passed (the logic supplies appName()).
    virtual Answer messageBox(IPatchView* owner, WStringView text, WStringView caption, Buttons buttons) = 0;

    // The file name of the running executable without its extension: the
    // caption of boxes that have no caption of their own.
    virtual WString appName() = 0;

    // The folder browser (no owner, file-system folders only); empty when the
    // user cancels.
    virtual WString browseForFolder(WStringView title) = 0;

    // Creates a new, empty, uniquely named file in the temporary directory
    // whose name starts with the first three characters of `prefix`; returns
    // its full path, or an empty text on failure.
    virtual WString tempFileName(WStringView prefix) = 0;

    // Deletes the temporary files that runs of the patcher which no longer
    // run left behind (killed runs): only names tempFileName() makes, and
    // never one a running patcher still uses.
    virtual void removeStaleTempFiles() = 0;

    // A new file path for this run's log (its directory made); empty when
    // there is no place for one.
    virtual WString runLogPath() = 0;

    // The per-user settings store (the registry under the current user).
    // `key` is a backslash-separated key path such as "Software\Maker\Game".
    virtual RegStatus regQueryString(WStringView key, WStringView value, WString& out) = 0;
    virtual bool regCreateKey(WStringView key) = 0;
    virtual bool regSetString(WStringView key, WStringView value, WStringView data) = 0;

    // Opens a file with the shell verb "open" (no parameters, working
    // directory `workDir`, shown normally). False, with the system's reason
    // in `reason`, when it could not be started.
    virtual bool shellOpen(WStringView file, WStringView workDir, WString& reason) = 0;

    // Runs `entry` on a new thread; false when no thread could be started.
    virtual bool startThread(std::function<void()> entry) = 0;

    // Deletes a file; the result is not looked at.
    virtual void deleteFile(WStringView path) = 0;

    // Milliseconds since some fixed start, 32-bit, wrapping.
    virtual uint32_t tickCount() = 0;

    // True when something exists at the path.
    virtual bool isFile(WStringView path) = 0;

    // Ends the process with the exit code. A replacement used in tests may
    // return; the caller then stops what it was doing.
    virtual void exitProcess(int code) = 0;
};

} // namespace patcher
