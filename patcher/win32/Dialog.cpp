#include "Dialog.h"

namespace patcher::win32 {

INT_PTR Dialog::doModal(HWND parent)
{
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_resourceId), parent, &Dialog::procedure,
                           reinterpret_cast<LPARAM>(this));
}

void Dialog::onCommand(int id, int)
{
    if (id == IDOK || id == IDCANCEL)
        endDialog(id);
}

INT_PTR Dialog::onMessage(UINT, WPARAM, LPARAM, bool& handled)
{
    handled = false;
    return FALSE;
}

INT_PTR CALLBACK Dialog::procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<Dialog*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        self->m_hwnd = hwnd;
        return self->onInitDialog();
    }
    auto* self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (!self)
        return FALSE;
    if (message == WM_COMMAND) {
        self->onCommand(LOWORD(wParam), HIWORD(wParam));
        return TRUE;
    }
    bool handled = true;
    INT_PTR result = self->onMessage(message, wParam, lParam, handled);
    return handled ? result : FALSE;
}

} // namespace patcher::win32
