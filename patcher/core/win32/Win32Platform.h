#pragma once
// The platform services of the patcher on Windows: the system's own
// (named mutexes, resources of the running executable, message boxes, the
// folder browser, temporary file names, the current user's registry, shell
// "open", threads). Front-ends derive from it and replace what they show.
#ifdef _WIN32

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/Platform.h"

namespace patcher {

// A patcher view that is a native window: message boxes it owns get it as
// their owner window.
class INativeWindow {
public:
    virtual ~INativeWindow() = default;
    virtual HWND nativeWindow() const = 0;
};

// The text as the system's wide characters (UTF-16 on Windows).
std::wstring toNative(WStringView text);
WString fromNative(const wchar_t* text);

class Win32Platform : public IPlatform {
public:
    Win32Platform();
    ~Win32Platform() override;

    uint32_t threadLocale() override;
    void initCommonControls() override;
    MutexCreate createMutex(WStringView name) override;
    MutexId openMutex(WStringView name) override;
    WaitResult waitMutex(MutexId id, uint32_t ms) override;
    Resource findResource(WStringView type, uint16_t id) override;
    Answer messageBox(IPatchView* owner, WStringView text, WStringView caption, Buttons buttons) override;
    WString appName() override;
    WString browseForFolder(WStringView title) override;
    // "pat~mvn<pid>~XXXXXX" in the user's temporary folder (core/TempFiles.h),
    // not the system's own temporary names, which carry no owner: a later
    // run deletes what a killed one left there.
    WString tempFileName(WStringView prefix) override;
    void removeStaleTempFiles() override;
    // %LOCALAPPDATA%\morvane-patcher\patch-DATE-TIME-PID.log
    WString runLogPath() override;
    RegStatus regQueryString(WStringView key, WStringView value, WString& out) override;
    bool regCreateKey(WStringView key) override;
    bool regSetString(WStringView key, WStringView value, WStringView data) override;
    // False (with the system's reason) when the file could not be opened;
    // the system shows no box of its own.
    bool shellOpen(WStringView file, WStringView workDir, WString& reason) override;
    bool startThread(std::function<void()> entry) override;
    void deleteFile(WStringView path) override;
    uint32_t tickCount() override;
    bool isFile(WStringView path) override;
    void exitProcess(int code) override;

private:
    std::mutex m_lock;
    std::vector<HANDLE> m_mutexes; // index = MutexId; open until the process ends
};

} // namespace patcher

#endif // _WIN32
