#pragma once
// The platform services of the patcher on POSIX systems. Front-ends derive
// from it and replace what they show (message boxes, the folder browser).
//
// How the services map (other programs cooperate through these):
//  - thread locale: LC_ALL, LC_MESSAGES, LANG (the first one set), mapped to
//    the Windows locale numbers (zh_TW 0x0404, zh_CN 0x0804, ...);
//  - named mutexes: an exclusive flock() on ${XDG_RUNTIME_DIR:-/tmp}/NAME.lock,
//    held until the process ends; a mutex "exists" while somebody holds it;
//  - the registry: key "A\B\C" is the directory
//    ${XDG_CONFIG_HOME:-$HOME/.config}/A/B/C, its string values the lines
//    "Name=Value" (UTF-8) of the file "values.ini" in it;
//  - resources: appended to the executable (see ResourceTrailer.h);
//  - shell "open": a file with execute permission is started, anything else
//    is handed to xdg-open; the working directory is the one given.
#ifndef _WIN32

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/Platform.h"
#include "core/ResourceTrailer.h"

namespace patcher {

class PosixPlatform : public IPlatform {
public:
    PosixPlatform();
    ~PosixPlatform() override;

    uint32_t threadLocale() override;
    void initCommonControls() override {}
    MutexCreate createMutex(WStringView name) override;
    MutexId openMutex(WStringView name) override;
    WaitResult waitMutex(MutexId id, uint32_t ms) override;
    Resource findResource(WStringView type, uint16_t id) override;
    // Without a window: "caption: text" on stderr, and the default answer
    // (OK; No for a Yes/No question).
    Answer messageBox(IPatchView* owner, WStringView text, WStringView caption, Buttons buttons) override;
    WString appName() override;
    // Without a window there is no browser: always cancelled.
    WString browseForFolder(WStringView title) override { return WString(); }
    // "pat~mvn<pid>~XXXXXX" in $TMPDIR (core/TempFiles.h).
    WString tempFileName(WStringView prefix) override;
    // Deletes the temporary files whose patcher process no longer exists.
    void removeStaleTempFiles() override;
    // ${XDG_STATE_HOME:-$HOME/.local/state}/morvane-patcher/patch-DATE-TIME-PID.log
    WString runLogPath() override;
    RegStatus regQueryString(WStringView key, WStringView value, WString& out) override;
    bool regCreateKey(WStringView key) override;
    bool regSetString(WStringView key, WStringView value, WStringView data) override;
    // False (with the reason) when the file is missing or its program could
    // not be executed; what the program does afterwards is not looked at.
    bool shellOpen(WStringView file, WStringView workDir, WString& reason) override;
    bool startThread(std::function<void()> entry) override;
    void deleteFile(WStringView path) override;
    uint32_t tickCount() override;
    bool isFile(WStringView path) override;
    void exitProcess(int code) override;

    // The file whose appended resources findResource() reads (the running
    // executable unless set before the first findResource()).
    void setResourceFile(const std::string& path) { m_resourceFile = path; }

    // The locale number of a locale name such as "zh_TW.UTF-8" or "en_US";
    // en_US (0x0409) for names it does not know, "C" and "POSIX".
    static uint32_t localeNumber(std::string_view name);
    // The locale name in effect: LC_ALL, else LC_MESSAGES, else LANG.
    static std::string localeName();
    // Where the lock file of a named mutex lives.
    static std::string mutexPath(WStringView name);
    // The directory of a settings key.
    static std::string keyDirectory(WStringView key);

private:
    void loadResources();

    std::mutex m_lock;
    std::vector<int> m_mutexFds; // index = MutexId; -1 once closed
    std::vector<int> m_heldFds;  // created mutexes, held until the end
    std::string m_resourceFile;
    std::once_flag m_resourcesLoaded;
    std::vector<ResourceEntry> m_resources;
    const uint8_t* m_image = nullptr;
    uint64_t m_imageSize = 0;
};

} // namespace patcher

#endif // _WIN32
