#pragma once
// A small layer over the system's modal dialogs: a dialog made from a
// resource template whose messages reach the virtual handlers of one object.
#include <windows.h>

namespace patcher::win32 {

class Dialog {
public:
    explicit Dialog(int resourceId) : m_resourceId(resourceId) {}
    virtual ~Dialog() = default;
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Shows the dialog modally; returns what endDialog() was given, or -1
    // when the dialog could not be made.
    INT_PTR doModal(HWND parent);

    HWND hwnd() const { return m_hwnd; }
    HWND item(int id) const { return GetDlgItem(m_hwnd, id); }

protected:
    // WM_INITDIALOG; true lets the system give the focus to the first control.
    virtual BOOL onInitDialog() { return TRUE; }
    // WM_COMMAND; by default OK and Cancel close the dialog.
    virtual void onCommand(int id, int code);
    // Any other message; `handled` false leaves it to the system. The
    // result is the dialog procedure's return value.
    virtual INT_PTR onMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled);

    void endDialog(INT_PTR result) { EndDialog(m_hwnd, result); }

private:
    void centre();
    static INT_PTR CALLBACK procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    int m_resourceId;
    HWND m_hwnd = nullptr;
};

} // namespace patcher::win32
