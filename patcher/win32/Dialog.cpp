/*
 * Runs a resource-template dialog modally and routes its messages to one Dialog object. doModal()
 * passes the object as the creation parameter, and procedure() stores it in the window's user slot
 * on WM_INITDIALOG. Every later message looks the object up there and goes to onCommand() or
 * onMessage().
 */
#include "Dialog.h"

#include <algorithm>

namespace patcher::win32 {

INT_PTR Dialog::doModal(HWND parent) {
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_resourceId), parent, &Dialog::procedure,
                           reinterpret_cast<LPARAM>(this));
}

// Over the owner, or in the middle of the work area of the screen without
// one; kept inside the work area.
void Dialog::centre() {
    RECT area, owner, self;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    HWND parent = GetWindow(m_hwnd, GW_OWNER);
    // Without a visible, non-minimised owner whose rectangle can be read, the dialog centres on
    // the work area.
    if (!parent || !IsWindowVisible(parent) || IsIconic(parent) || !GetWindowRect(parent, &owner)) owner = area;
    GetWindowRect(m_hwnd, &self);
    const LONG width = self.right - self.left, height = self.bottom - self.top;
    LONG x = (owner.left + owner.right - width) / 2;
    LONG y = (owner.top + owner.bottom - height) / 2;
    // Clamping example: work area 0..1920 and width 400 turn x = -50 into 0 and x = 1700 into
    // 1520.
    x = std::max(area.left, std::min(x, area.right - width));
    y = std::max(area.top, std::min(y, area.bottom - height));
    SetWindowPos(m_hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Dialog::onCommand(int id, int) {
    if (id == IDOK || id == IDCANCEL) endDialog(id);
}

INT_PTR Dialog::onMessage(UINT, WPARAM, LPARAM, bool& handled) {
    handled = false;
    return FALSE;
}

INT_PTR CALLBACK Dialog::procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<Dialog*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        self->m_hwnd = hwnd;
        const BOOL result = self->onInitDialog();
        // Centring runs after onInitDialog(), whose result goes back to the system to decide the
        // initial focus.
        self->centre();
        return result;
    }
    auto* self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    // Messages that arrive before WM_INITDIALOG find no object in the slot and are left to the
    // system.
    if (!self) return FALSE;
    if (message == WM_COMMAND) {
        self->onCommand(LOWORD(wParam), HIWORD(wParam));
        // Every WM_COMMAND counts as handled, whatever onCommand() did with it.
        return TRUE;
    }
    bool handled = true;
    INT_PTR result = self->onMessage(message, wParam, lParam, handled);
    return handled ? result : FALSE;
}

} // namespace patcher::win32
