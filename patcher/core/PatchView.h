#pragma once
// The patcher window as the patch logic sees it. A front-end (a native
// dialog, a GTK window, the unattended console, the scripted view of the
// tests) implements it; the dialog logic (CPatchDlg) drives it.
//
// Threads: every call comes from the window thread except the progress-bar
// calls, requestClose() and postWorkerEnded(), which the worker makes from its own thread. An
// implementation delivers those to its window thread; a progress call
// returns only after the control has been changed (getProgressPos() returns
// the control's position), and requestClose() only queues the request.
#include <cstdint>

#include "kest/base/String.h"

namespace patcher {

// Control ids of the patcher dialog, in tab order.
enum ControlId : int {
    IDC_DIR_LABEL = 1007,      // static: message 36
    IDC_INSTALL_DIR = 1000,    // read-only edit: the install directory
    IDC_BROWSE = 1001,         // push button "..."
    IDC_FILE_LABEL = 1008,     // static: message 37
    IDC_TOTAL_LABEL = 1009,    // static: message 38
    IDC_FILE_PROGRESS = 1002,  // progress bar: within one entry, 0-100
    IDC_TOTAL_PROGRESS = 1003, // progress bar: entries done
    IDC_START = 1004,          // push button: message 39
    IDC_CANCEL = 2,            // push button (cancel): message 40
    IDC_STATUS = 1006          // static, centred: the status text
};

class IPatchView {
public:
    virtual ~IPatchView() = default;

    // Window title.
    virtual void setTitle(kest::WStringView text) = 0;

    // Text of a control (labels, buttons, the install directory 1000 and the
    // status line 1006).
    virtual void setItemText(int id, kest::WStringView text) = 0;

    // Enables or disables a control (the start and folder buttons).
    virtual void enableItem(int id, bool enable) = 0;

    // Starts the window's timer: from now on the front-end calls
    // CPatchDlg::onTimer() on the window thread every `periodMs` ms until the
    // window closes.
    virtual void startTimer(uint32_t periodMs) = 0;

    // Progress bars IDC_FILE_PROGRESS and IDC_TOTAL_PROGRESS. The range is a
    // 16-bit value; positions outside the range are clamped by the control.
    virtual void setProgressRange(int id, uint16_t low, uint16_t high) = 0;
    virtual void setProgressPos(int id, int pos) = 0;
    virtual int getProgressPos(int id) = 0;

    // Asks the window to close (which ends the patcher); posted, not waited for.
    virtual void requestClose() = 0;

    // The worker has ended (called from its thread after its last box);
    // posted, not waited for. The front-end then calls
    // CPatchDlg::onWorkerEnded(completed) on its window thread.
    virtual void postWorkerEnded(bool completed) = 0;
};

} // namespace patcher
