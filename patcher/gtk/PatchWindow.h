#pragma once
// The patcher window on GTK: a fixed-size dialog laid out in dialog units
// (see DialogTemplate.h) that the dialog logic drives through IPatchView.
//
// Closing: Escape, the close box, the cancel button and Enter while no
// button has the focus close the window at any time; during a run the
// closing handler asks first.
// The window menu (right click, Alt+Space, Shift+F10 or the menu key) holds
// the about box.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>

#include "DialogTemplate.h"
#include "core/PatchView.h"

namespace patcher::gtk {

class PatchWindow : public IPatchView {
public:
    // What the window's controls and timer call, on the window thread.
    struct Handlers {
        std::function<void()> folderButton;
        std::function<void()> startButton;
        std::function<void()> timer;
        std::function<void()> closed; // after the window closed
        // Asked before the user closes the window; false keeps it open.
        std::function<bool()> closing;
        // The worker has ended (see IPatchView::postWorkerEnded).
        std::function<void(bool completed)> workerEnded;
    };

    explicit PatchWindow(Handlers handlers);
    ~PatchWindow() override;
    PatchWindow(const PatchWindow&) = delete;
    PatchWindow& operator=(const PatchWindow&) = delete;

    // Shows the window with the focus on the install directory.
    void show();

    // Closes the window: ends every open box, stops the timer and the hand-over
    // from other threads, hides the window and calls the closed handler. Safe to
    // call more than once.
    void close();
    bool isClosed() const { return m_closed; }
    // Closes the window at the user's request (cancel button, Escape, close
    // box, Enter), once the closing handler agrees.
    void userClose();

    // Shows the about box modally.
    void showAbout();
    // Opens the window menu at the pointer (event may be null).
    void popupWindowMenu(const GdkEvent* event);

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

    GtkWindow* window() const { return GTK_WINDOW(m_window); }
    GtkWidget* control(int id) const;
    BaseUnits baseUnits() const { return m_base; }
    // Allocation of a control relative to the client area; false for an unknown
    // id or a control not laid out yet.
    bool controlRect(int id, Rect& out) const;
    // Size of the client area.
    Rect clientRect() const;
    // Text of a label, button or the install directory (UTF-8).
    std::string itemText(int id) const;
    // Progress as the control holds it.
    struct Progress {
        int low = 0, high = 100, pos = 0;
    };
    Progress progress(int id) const;
    // "window W H", "base CX CY" and one "control ID X Y W H" line per control.
    std::string dumpGeometry() const;

private:
    static gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer self);
    static gboolean onButtonPress(GtkWidget* widget, GdkEventButton* event, gpointer self);
    static gboolean onDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static void onClicked(GtkButton* button, gpointer self);
    static gboolean onTick(gpointer self);

    void build();
    void applyProgress(int id);

    Handlers m_handlers;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_client = nullptr;
    GtkCssProvider* m_css = nullptr;
    BaseUnits m_base;
    std::map<int, GtkWidget*> m_controls;
    std::map<int, Progress> m_progress;
    guint m_timer = 0;
    bool m_closed = false;
};

// Base units of the dialog font as laid out for a widget.
BaseUnits measureDialogFont(GtkWidget* widget);

// Installs the dialog font for every window of the process (once).
void installDialogFont();

// Creates the widgets of a dialog template inside a fixed container, at their
// mapped positions; fills `controls` by id.
GtkWidget* buildDialogClient(const DialogTemplate& tpl, BaseUnits base, std::map<int, GtkWidget*>& controls);

} // namespace patcher::gtk
