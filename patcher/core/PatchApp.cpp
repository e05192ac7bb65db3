/*
 * Start-up of the window mode. The constructor picks the message table from the thread locale and
 * builds the shared status queue before any thread can use it. initInstance refuses to run when
 * the single-instance mutex already exists, and otherwise runs the dialog.
 */
#include "core/PatchApp.h"

#include "core/Messages.h"
#include "core/StatusQueue.h"

namespace patcher {

StatusQueue& statusQueue() {
    static StatusQueue queue;
    return queue;
}

CPatchApp::CPatchApp(IPlatform& platform) : m_platform(platform) {
    selectMessageTable(platform.threadLocale());
    // Called only to construct the function-local static queue here, on the starting thread.
    statusQueue();
}

AppResult CPatchApp::initInstance(const std::function<void()>& runDialog) {
    m_platform.initCommonControls();
    if (m_platform.createMutex(kPatchMutex) == MutexCreate::AlreadyExists) {
        m_platform.messageBox(nullptr, message(MSG_ALREADY_RUNNING), message(MSG_CAPTION_INFO), Buttons::Ok);
        return AppResult::AnotherInstance;
    }
    if (runDialog) runDialog();
    return AppResult::WindowClosed;
}

} // namespace patcher
