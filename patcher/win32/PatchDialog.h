#pragma once
// The patcher window (dialog 102) over the patch logic, and the about box
// (dialog 100) it opens from its window menu.
#include "Dialog.h"
#include "core/PatchDlg.h"
#include "core/win32/Win32Platform.h"

namespace patcher::win32 {

class AboutDialog : public Dialog {
public:
    AboutDialog();
};

class PatchDialog : public Dialog, public IPatchView, public INativeWindow {
public:
    explicit PatchDialog(IPlatform& platform);

    CPatchDlg& logic() { return m_logic; }

    // A directory given on the command line: chosen once the window has
    // initialised, so that it wins over the remembered one.
    void setInitialDir(kest::WString dir) { m_initialDir = std::move(dir); }

    // IPatchView
    void setTitle(kest::WStringView text) override;
    void setItemText(int id, kest::WStringView text) override;
    void enableItem(int id, bool enable) override;
    void startTimer(uint32_t periodMs) override;
    void setProgressRange(int id, uint16_t low, uint16_t high) override;
    void setProgressPos(int id, int pos) override;
    int getProgressPos(int id) override;
    void requestClose() override;
    void postWorkerEnded(bool completed) override;

    // INativeWindow
    HWND nativeWindow() const override { return hwnd(); }

protected:
    BOOL onInitDialog() override;
    void onCommand(int id, int code) override;
    INT_PTR onMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override;

private:
    void addAboutItem();
    bool paintMinimised();

    CPatchDlg m_logic;
    HICON m_icon;
    kest::WString m_initialDir;
};

} // namespace patcher::win32
