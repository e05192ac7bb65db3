/*
 * Dialog logic behind the IPatchView interface. onInitDialog fills the fields, restores the
 * remembered directory, loads the patch information, reports an interrupted run and starts the
 * timer. onStartButton checks the directory, the version and the busy flag, takes the updater and
 * game mutexes, then starts the worker thread. The worker's status lines reach the window through
 * the shared queue, which onTimer drains one line per tick. m_session.workerStarted is the flag
 * that Start, Cancel and onWorkerEnded share.
 */
#include "core/PatchDlg.h"

#include <algorithm>

#include "core/Messages.h"
#include "core/PatchWorker.h"
#include "core/StatusQueue.h"

namespace patcher {
namespace {

// Rounds of "held" followed by "gone" before the patcher stops trying to take a mutex.
constexpr int kMutexRetries = 100;

} // namespace

// Counts bytes including the terminating character; with 2-byte characters, a 10-character value
// needs 22 bytes.
bool fitsPathValue(WStringView value) {
    return (value.size() + 1) * sizeof(kest::WChar) <= kPathValueBytes;
}

bool readRememberedDirectory(IPlatform& platform, WString& out) {
    WString value;
    if (platform.regQueryString(message(MSG_REG_KEY), kPathValueName, value) != RegStatus::Ok) return false;
    // A stored value too long for kPathValueBytes is ignored, and the default directory stays.
    if (!fitsPathValue(value)) return false;
    out = value;
    return true;
}

CPatchDlg::CPatchDlg(IPlatform& platform, IPatchView& view)
    : m_platform(platform), m_view(view), m_packageFactory(&createPatchPackage) {
    m_session.installDir = message(MSG_DEFAULT_DIR);
}

void CPatchDlg::refreshFields() {
    m_view.setItemText(IDC_INSTALL_DIR, m_session.installDir);
    m_view.setItemText(IDC_STATUS, m_statusText);
}

void CPatchDlg::setInstallDir(WStringView dir) {
    m_session.installDir = WString(dir);
    refreshFields();
}

bool CPatchDlg::onInitDialog() {
    refreshFields();
    WString remembered;
    if (readRememberedDirectory(m_platform, remembered)) {
        m_session.installDir = remembered;
        refreshFields();
    }
    // On failure it returns before the timer starts and before the labels are set.
    if (!m_session.loadPatchInfo(m_platform, &m_view)) return false;
    reportInterruptedRun();
    m_view.startTimer(kTimerPeriodMs);
    m_view.setTitle(message(MSG_TITLE));
    m_view.setItemText(IDC_DIR_LABEL, message(MSG_DIR_LABEL));
    m_view.setItemText(IDC_FILE_LABEL, message(MSG_FILE_LABEL));
    m_view.setItemText(IDC_TOTAL_LABEL, message(MSG_TOTAL_LABEL));
    m_view.setItemText(IDC_START, message(MSG_START));
    m_view.setItemText(IDC_CANCEL, message(MSG_CANCEL));
    return true;
}

void CPatchDlg::onTimer() {
    WString line;
    // Only one line per tick is shown, so lines that arrive faster wait for later ticks.
    if (statusQueue().try_pop(line)) {
        m_statusText = line;
        refreshFields();
    }
}

void CPatchDlg::onFolderButton() {
    WString chosen = m_platform.browseForFolder(message(MSG_BROWSE_TITLE));
    if (!chosen.empty()) {
        m_session.installDir = chosen;
        refreshFields();
        // The result is not used here; onStartButton checks the version again before any run.
        m_session.checkVersion(m_platform, &m_view);
    } else {
        m_platform.messageBox(&m_view, message(MSG_CHOOSE_DIR), m_platform.appName(), Buttons::Ok);
    }
}

void CPatchDlg::reportInterruptedRun() {
    WString running;
    // A non-empty running value marks a run that never finished, and its text is appended to the
    // notice.
    if (m_platform.regQueryString(message(MSG_REG_KEY), kRunningValueName, running) != RegStatus::Ok || running.empty())
        return;
    m_platform.messageBox(&m_view, message(MSG_INTERRUPTED) + (u"\n" + running), message(MSG_CAPTION_NOTE),
                          Buttons::Ok);
}

bool CPatchDlg::holdMutex(WStringView name) {
    // Names are remembered once taken, so a second Start in the same process does not prompt
    // again.
    if (std::find(m_heldMutexes.begin(), m_heldMutexes.end(), name) != m_heldMutexes.end())
        return true; // taken for an earlier run of this process
    for (int vanished = 0;;) {
        // Nobody holds it: taking it now keeps the program from starting.
        const MutexCreate created = m_platform.createMutex(name);
        if (created == MutexCreate::Created) break;
        MutexId id = m_platform.openMutex(name);
        if (id == kNoMutex) {
            // Released between the two calls: take it. A name that can be
            // neither taken nor found is not held by anybody either.
            if (created == MutexCreate::Failed || ++vanished > kMutexRetries) return true;
            continue;
        }
        // Any answer other than Yes gives up, and the caller reports ClientRunning.
        if (m_platform.messageBox(nullptr, message(MSG_CLOSE_CLIENT), message(MSG_CAPTION_NOTE), Buttons::YesNo) !=
            Answer::Yes)
            return false;
        // Any result other than Timeout ends the loop and records the name. After a timeout the
        // prompt repeats.
        if (m_platform.waitMutex(id, kMutexWaitMs) != WaitResult::Timeout) break;
    }
    m_heldMutexes.emplace_back(name);
    return true;
}

StartResult CPatchDlg::onStartButton() {
    if (m_session.installDir.empty()) {
        m_platform.messageBox(&m_view, message(MSG_CHOOSE_DIR), m_platform.appName(), Buttons::Ok);
        return StartResult::NoDirectory;
    }
    if (!m_session.checkVersion(m_platform, &m_view)) return StartResult::VersionRefused;
    if (m_session.workerStarted) {
        m_platform.messageBox(&m_view, message(MSG_BUSY), m_platform.appName(), Buttons::Ok);
        return StartResult::Busy;
    }
    // The updater mutex is taken first. If the game mutex is then refused, the updater mutex stays
    // held.
    if (!holdMutex(kUpdaterMutex) || !holdMutex(kGameMutex)) return StartResult::ClientRunning;
    m_view.enableItem(IDC_START, false);
    m_view.enableItem(IDC_BROWSE, false);
    m_statusText = message(MSG_UPDATING);
    refreshFields();
    // Set before the thread starts, so a second Start already sees the run as busy. It is reset
    // when the thread cannot be started.
    m_session.workerStarted = true;
    // The lambda captures this, so the dialog must outlive the worker thread.
    if (!m_platform.startThread([this] { PatchThreadProc(*this); })) {
        m_session.workerStarted = false;
        return StartResult::ThreadFailed;
    }
    return StartResult::Started;
}

void CPatchDlg::onWorkerEnded(bool completed) {
    m_session.workerStarted = false;
    // After a completed run, Start and Browse stay disabled; only a failed run lets the user try
    // again.
    if (completed) return;
    m_view.enableItem(IDC_START, true);
    m_view.enableItem(IDC_BROWSE, true);
}

bool CPatchDlg::onCancel() {
    // Closing is free while no worker runs. During a run, only a Yes to the cancel question allows
    // it.
    if (!m_session.workerStarted) return true;
    return m_platform.messageBox(&m_view, message(MSG_CANCEL_RUN), message(MSG_CAPTION_NOTE), Buttons::YesNo) ==
           Answer::Yes;
}

} // namespace patcher
