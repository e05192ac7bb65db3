#pragma once
// The logic of the patcher window: its initialisation, the timer that shows
// the worker's status lines, the folder button and the start button. A
// front-end owns one CPatchDlg, calls these handlers on its window thread
// and implements IPatchView for it.
#include <cstdint>
#include <vector>

#include "core/PatchPackage.h"
#include "core/PatchSession.h"
#include "core/PatchView.h"
#include "core/Platform.h"

namespace patcher {

// Names of the mutexes of the updater and of the game client.
inline constexpr WStringView kUpdaterMutex = u"quarlenmvnUpdateMutex";
inline constexpr WStringView kGameMutex = u"quarlenmvnGameMutex";
// Period of the window's timer.
constexpr uint32_t kTimerPeriodMs = 100;
// Wait on the updater's or the game's mutex after each "Yes".
constexpr uint32_t kMutexWaitMs = 32;

// What pressing the start button led to.
enum class StartResult {
    Started,        // the worker runs
    NoDirectory,    // message 21
    VersionRefused, // the version check said no (it showed its message)
    Busy,           // a worker was already started: message 34
    ClientRunning,  // the updater or the game runs and the user answered No
    ThreadFailed    // no thread could be started
};

class CPatchDlg {
public:
    CPatchDlg(IPlatform& platform, IPatchView& view);
    CPatchDlg(const CPatchDlg&) = delete;
    CPatchDlg& operator=(const CPatchDlg&) = delete;

    // Reads the remembered directory, loads the patch description, starts
    // the timer and sets the texts. False when the patch description could
    // not be loaded (the process was asked to end).
    bool onInitDialog();

    // Timer tick: shows at most one waiting status line.
    void onTimer();

    // The folder button: browse, then run the version check on the choice.
    void onFolderButton();

    // The start button.
    StartResult onStartButton();

    // The worker has ended (the front-end calls this on the window thread
    // after IPatchView::postWorkerEnded). After a failure the start and
    // folder buttons are enabled again, so the run can be retried.
    void onWorkerEnded(bool completed);

    // The user asks to close the window (cancel button, Escape, close box).
    // While a run is under way it asks first (Yes/No); true when the
    // window may close.
    bool onCancel();

    // Sets the install directory as the folder browser would (used by the
    // unattended mode) and refreshes the fields.
    void setInstallDir(WStringView dir);

    // Writes the install directory and the status text into their controls.
    void refreshFields();

    PatchSession& session() { return m_session; }
    const WString& statusText() const { return m_statusText; }
    IPlatform& platform() { return m_platform; }
    IPatchView& view() { return m_view; }

    // The maker of package objects the worker uses (the package archive
    // unless replaced, e.g. by tests).
    void setPackageFactory(PackageFactory factory) { m_packageFactory = std::move(factory); }
    const PackageFactory& packageFactory() const { return m_packageFactory; }

private:
    // Takes the named mutex of the updater or the game and keeps it for the
    // rest of the process, so that program cannot start during the run;
    // while somebody else holds it, asks the user each time. False when the
    // user gave up.
    bool holdMutex(WStringView name);
    // Tells the user that the last run did not end, once per process.
    void reportInterruptedRun();

    IPlatform& m_platform;
    IPatchView& m_view;
    PatchSession m_session;
    WString m_statusText;
    PackageFactory m_packageFactory;
    std::vector<WString> m_heldMutexes;
};

// Reads the remembered install directory ("Path" under the settings key,
// at most 1024 bytes with its terminating NUL); false when missing or unreadable.
bool readRememberedDirectory(IPlatform& platform, WString& out);

// Largest value "Path" may have, in bytes with its terminating NUL.
constexpr size_t kPathValueBytes = 1024;
bool fitsPathValue(WStringView value);

} // namespace patcher
