#include "PatchDialog.h"

#include <commctrl.h>

#include "res/resource.h"

namespace patcher::win32 {

// The resource script repeats the control ids of the patch logic.
static_assert(IDC_INSTALL_DIR_RC == IDC_INSTALL_DIR && IDC_BROWSE_RC == IDC_BROWSE &&
              IDC_FILE_PROGRESS_RC == IDC_FILE_PROGRESS && IDC_TOTAL_PROGRESS_RC == IDC_TOTAL_PROGRESS &&
              IDC_START_RC == IDC_START && IDC_STATUS_RC == IDC_STATUS && IDC_DIR_LABEL_RC == IDC_DIR_LABEL &&
              IDC_FILE_LABEL_RC == IDC_FILE_LABEL && IDC_TOTAL_LABEL_RC == IDC_TOTAL_LABEL && IDCANCEL == IDC_CANCEL);

constexpr UINT_PTR kTimerId = 0;
// Posted by the worker when it ends; wParam: the run completed.
constexpr UINT kWorkerEnded = WM_APP + 1;

AboutDialog::AboutDialog() : Dialog(IDD_ABOUTBOX) {}

PatchDialog::PatchDialog(IPlatform& platform)
    : Dialog(IDD_PATCH_DIALOG), m_logic(platform, *this),
      m_icon(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME))) {}

void PatchDialog::setTitle(kest::WStringView text) {
    SetWindowTextW(hwnd(), toNative(text).c_str());
}

void PatchDialog::setItemText(int id, kest::WStringView text) {
    SetDlgItemTextW(hwnd(), id, toNative(text).c_str());
}

void PatchDialog::enableItem(int id, bool enable) {
    if (HWND control = item(id)) EnableWindow(control, enable);
}

void PatchDialog::startTimer(uint32_t periodMs) {
    SetTimer(hwnd(), kTimerId, periodMs, nullptr);
}

// The progress calls come from the worker's thread: each is a message sent
// to the control, handled on the window's thread before it returns.
void PatchDialog::setProgressRange(int id, uint16_t low, uint16_t high) {
    SendDlgItemMessageW(hwnd(), id, PBM_SETRANGE, 0, MAKELPARAM(low, high));
}

void PatchDialog::setProgressPos(int id, int pos) {
    SendDlgItemMessageW(hwnd(), id, PBM_SETPOS, WPARAM(pos), 0);
}

int PatchDialog::getProgressPos(int id) {
    return int(SendDlgItemMessageW(hwnd(), id, PBM_GETPOS, 0, 0));
}

void PatchDialog::requestClose() {
    PostMessageW(hwnd(), WM_CLOSE, 0, 0);
}

void PatchDialog::postWorkerEnded(bool completed) {
    PostMessageW(hwnd(), kWorkerEnded, completed ? 1 : 0, 0);
}

void PatchDialog::addAboutItem() {
    HMENU menu = GetSystemMenu(hwnd(), FALSE);
    wchar_t text[256] = {};
    if (!menu || LoadStringW(GetModuleHandleW(nullptr), IDS_ABOUTBOX, text, 256) <= 0) return;
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, text);
}

BOOL PatchDialog::onInitDialog() {
    addAboutItem();
    SendMessageW(hwnd(), WM_SETICON, ICON_BIG, LPARAM(m_icon));
    SendMessageW(hwnd(), WM_SETICON, ICON_SMALL, LPARAM(m_icon));
    // Ends the process when the patch description is missing.
    if (!m_logic.onInitDialog())
        endDialog(IDCANCEL);
    else if (!m_initialDir.empty())
        m_logic.setInstallDir(m_initialDir);
    return TRUE;
}

void PatchDialog::onCommand(int id, int code) {
    if (code != BN_CLICKED) {
        return;
    } else if (id == IDC_BROWSE) {
        m_logic.onFolderButton();
    } else if (id == IDC_START) {
        m_logic.onStartButton();
    } else if (id == IDOK || id == IDCANCEL) {
        // Enter, Escape, the close box and the cancel button; during a run
        // the logic asks first.
        if (m_logic.onCancel()) endDialog(id);
    }
}

// Draws the icon centred in the client area of the minimised window.
bool PatchDialog::paintMinimised() {
    if (!IsIconic(hwnd())) return false;
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd(), &paint);
    SendMessageW(hwnd(), WM_ICONERASEBKGND, WPARAM(dc), 0);
    RECT rect;
    GetClientRect(hwnd(), &rect);
    const int x = (rect.right - rect.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (rect.bottom - rect.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, m_icon);
    EndPaint(hwnd(), &paint);
    return true;
}

INT_PTR PatchDialog::onMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
    switch (message) {
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == IDM_ABOUTBOX) {
            AboutDialog about;
            about.doModal(hwnd());
            return TRUE;
        }
        break;
    case WM_PAINT:
        if (paintMinimised()) return TRUE;
        break;
    case WM_QUERYDRAGICON:
        return INT_PTR(m_icon);
    case WM_TIMER:
        m_logic.onTimer();
        return TRUE;
    case kWorkerEnded:
        m_logic.onWorkerEnded(wParam != 0);
        return TRUE;
    default:
        break;
    }
    return Dialog::onMessage(message, wParam, lParam, handled);
}

} // namespace patcher::win32
