#pragma once
// The platform operations of the window front-end: those of the system
// underneath, with the message boxes and the folder browser of GTK. Boxes
// asked for from another thread are shown by the window thread while the
// caller waits for the answer.
#include <gtk/gtk.h>

#include "core/Platform.h"

namespace patcher::gtk {

class PatchWindow;

class GtkPlatform : public IPlatform {
public:
    // `base` provides everything but the boxes and the folder browser.
    explicit GtkPlatform(IPlatform& base) : m_base(base) {}

    // The window that stands for the owner IPatchView of a box.
    void setWindow(PatchWindow* window) { m_window = window; }

    uint32_t threadLocale() override { return m_base.threadLocale(); }
    void initCommonControls() override { m_base.initCommonControls(); }
    MutexCreate createMutex(WStringView name) override { return m_base.createMutex(name); }
    MutexId openMutex(WStringView name) override { return m_base.openMutex(name); }
    WaitResult waitMutex(MutexId id, uint32_t ms) override { return m_base.waitMutex(id, ms); }
    Resource findResource(WStringView type, uint16_t id) override { return m_base.findResource(type, id); }
    Answer messageBox(IPatchView* owner, WStringView text, WStringView caption, Buttons buttons) override;
    WString appName() override { return m_base.appName(); }
    WString browseForFolder(WStringView title) override;
    WString tempFileName(WStringView prefix) override { return m_base.tempFileName(prefix); }
    void removeStaleTempFiles() override { m_base.removeStaleTempFiles(); }
    WString runLogPath() override { return m_base.runLogPath(); }
    RegStatus regQueryString(WStringView key, WStringView value, WString& out) override {
        return m_base.regQueryString(key, value, out);
    }
    bool regCreateKey(WStringView key) override { return m_base.regCreateKey(key); }
    bool regSetString(WStringView key, WStringView value, WStringView data) override {
        return m_base.regSetString(key, value, data);
    }
    bool shellOpen(WStringView file, WStringView workDir, WString& reason) override {
        return m_base.shellOpen(file, workDir, reason);
    }
    bool startThread(std::function<void()> entry) override { return m_base.startThread(std::move(entry)); }
    void deleteFile(WStringView path) override { m_base.deleteFile(path); }
    uint32_t tickCount() override { return m_base.tickCount(); }
    bool isFile(WStringView path) override { return m_base.isFile(path); }
    void exitProcess(int code) override { m_base.exitProcess(code); }

private:
    IPlatform& m_base;
    PatchWindow* m_window = nullptr;
};

// A modal message box on the window thread. `parent` null: a box of its own
// that leaves other windows usable. Closing the box (or the patcher window)
// answers Ok, Cancel or No by the buttons.
Answer showMessageBox(GtkWindow* parent, const std::string& text, const std::string& caption, Buttons buttons);

// The folder chooser on the window thread; empty when cancelled.
std::string chooseFolder(const std::string& title);

} // namespace patcher::gtk
