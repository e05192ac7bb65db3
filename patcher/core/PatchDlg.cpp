#include "core/PatchDlg.h"

#include "core/Messages.h"
#include "core/PatchWorker.h"
#include "core/StatusQueue.h"

namespace patcher {

bool fitsPathValue(WStringView value)
{
    return (value.size() + 1) * sizeof(kest::WChar) <= kPathValueBytes;
}

bool readRememberedDirectory(IPlatform& platform, WString& out)
{
    WString value;
    if (platform.regQueryString(message(MSG_REG_KEY), kPathValueName, value) != RegStatus::Ok)
        return false;
    if (!fitsPathValue(value))
        return false;
    out = value;
    return true;
}

CPatchDlg::CPatchDlg(IPlatform& platform, IPatchView& view)
    : m_platform(platform), m_view(view), m_packageFactory(&createPatchPackage)
{
    m_session.installDir = message(MSG_DEFAULT_DIR);
}

void CPatchDlg::refreshFields()
{
    m_view.setItemText(IDC_INSTALL_DIR, m_session.installDir);
    m_view.setItemText(IDC_STATUS, m_statusText);
}

void CPatchDlg::setInstallDir(WStringView dir)
{
    m_session.installDir = WString(dir);
    refreshFields();
}

bool CPatchDlg::onInitDialog()
{
    refreshFields();
    WString remembered;
    if (readRememberedDirectory(m_platform, remembered)) {
        m_session.installDir = remembered;
        refreshFields();
    }
    if (!m_session.loadPatchInfo(m_platform, &m_view))
        return false;
    m_view.startTimer(kTimerPeriodMs);
    m_view.setTitle(message(MSG_TITLE));
    m_view.setItemText(IDC_DIR_LABEL, message(MSG_DIR_LABEL));
    m_view.setItemText(IDC_FILE_LABEL, message(MSG_FILE_LABEL));
    m_view.setItemText(IDC_TOTAL_LABEL, message(MSG_TOTAL_LABEL));
    m_view.setItemText(IDC_START, message(MSG_START));
    m_view.setItemText(IDC_CANCEL, message(MSG_CANCEL));
    return true;
}

void CPatchDlg::onTimer()
{
    WString line;
    if (statusQueue().try_pop(line)) {
        m_statusText = line;
        refreshFields();
    }
}

void CPatchDlg::onFolderButton()
{
    WString chosen = m_platform.browseForFolder(message(MSG_BROWSE_TITLE));
    if (!chosen.empty()) {
        m_session.installDir = chosen;
        refreshFields();
        m_session.checkVersion(m_platform, &m_view);
    } else {
        m_platform.messageBox(&m_view, message(MSG_CHOOSE_DIR), m_platform.appName(), Buttons::Ok);
    }
}

bool CPatchDlg::waitForMutex(WStringView name)
{
    MutexId id = m_platform.openMutex(name);
    if (id == kNoMutex)
        return true;
    for (;;) {
        if (m_platform.messageBox(nullptr, message(MSG_CLOSE_CLIENT), message(MSG_CAPTION_NOTE),
                                  Buttons::YesNo) != Answer::Yes)
            return false;
        if (m_platform.waitMutex(id, kMutexWaitMs) != WaitResult::Timeout)
            return true;
    }
}

StartResult CPatchDlg::onStartButton()
{
    if (m_session.installDir.empty()) {
        m_platform.messageBox(&m_view, message(MSG_CHOOSE_DIR), m_platform.appName(), Buttons::Ok);
        return StartResult::NoDirectory;
    }
    if (!m_session.checkVersion(m_platform, &m_view))
        return StartResult::VersionRefused;
    if (m_session.workerStarted) {
        m_platform.messageBox(&m_view, message(MSG_BUSY), m_platform.appName(), Buttons::Ok);
        return StartResult::Busy;
    }
    if (!waitForMutex(kUpdaterMutex) || !waitForMutex(kGameMutex))
        return StartResult::ClientRunning;
    m_view.enableItem(IDC_START, false);
    m_view.enableItem(IDC_BROWSE, false);
    m_statusText = message(MSG_UPDATING);
    refreshFields();
    m_session.workerStarted = true;
    if (!m_platform.startThread([this] { PatchThreadProc(*this); })) {
        m_session.workerStarted = false;
        return StartResult::ThreadFailed;
    }
    return StartResult::Started;
}

} // namespace patcher
