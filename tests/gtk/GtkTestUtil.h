#pragma once
// Helpers of the window tests: running the main loop of the test thread
// (the window thread) until something happened, and synthetic key presses.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <thread>

namespace gtktest {

inline void pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Runs the main loop until pred() holds; false after timeoutMs.
inline bool pumpUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Delivers a key press and its release to a toplevel as the display would.
inline void sendKeyEvent(GtkWidget* toplevel, GdkEventType type, guint keyval, guint state) {
    GdkEvent* ev = gdk_event_new(type);
    ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.keyval = keyval;
    ev->key.state = state;
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n) &&
        n > 0)
        ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
}

inline void sendKey(GtkWidget* toplevel, guint keyval, guint state = 0) {
    sendKeyEvent(toplevel, GDK_KEY_PRESS, keyval, state);
    sendKeyEvent(toplevel, GDK_KEY_RELEASE, keyval, state);
}

} // namespace gtktest
