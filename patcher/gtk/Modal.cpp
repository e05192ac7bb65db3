#include "Modal.h"

#include <algorithm>
#include <vector>

namespace patcher::gtk {

namespace {

// Window thread only.
std::vector<GtkDialog*>& running() {
    static std::vector<GtkDialog*> dialogs;
    return dialogs;
}

} // namespace

// Like gtk_dialog_run(), but the dialog keeps its own modality: a box
// without an owner leaves the patcher window usable.
int runModal(GtkDialog* dialog) {
    struct Run {
        GMainLoop* loop;
        int response = GTK_RESPONSE_NONE;
    } run{g_main_loop_new(nullptr, FALSE)};
    auto quit = +[](Run* r) {
        if (g_main_loop_is_running(r->loop)) g_main_loop_quit(r->loop);
    };
    g_object_ref(dialog);
    const gulong onResponse =
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                             auto* r = static_cast<Run*>(data);
                             r->response = response;
                             if (g_main_loop_is_running(r->loop)) g_main_loop_quit(r->loop);
                         }),
                         &run);
    const gulong onUnmap = g_signal_connect_swapped(dialog, "unmap", G_CALLBACK(quit), &run);
    const gulong onDestroy = g_signal_connect_swapped(dialog, "destroy", G_CALLBACK(quit), &run);
    // Closing the box by its close box answers "deleted", as the toolkit's own loop does.
    const gulong onDelete =
        g_signal_connect(dialog, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                             gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT);
                             return TRUE;
                         }),
                         nullptr);
    running().push_back(dialog);
    gtk_widget_show(GTK_WIDGET(dialog));
    g_main_loop_run(run.loop);
    auto& list = running();
    list.erase(std::remove(list.begin(), list.end(), dialog), list.end());
    if (!gtk_widget_in_destruction(GTK_WIDGET(dialog))) {
        g_signal_handler_disconnect(dialog, onResponse);
        g_signal_handler_disconnect(dialog, onUnmap);
        g_signal_handler_disconnect(dialog, onDestroy);
        g_signal_handler_disconnect(dialog, onDelete);
    }
    g_object_unref(dialog);
    g_main_loop_unref(run.loop);
    return run.response;
}

void endAllModals() {
    // Copy first: answering ends a nested loop only after this returns, but
    // stay safe if a handler removes itself early.
    const std::vector<GtkDialog*> open = running();
    for (GtkDialog* d : open) gtk_dialog_response(d, GTK_RESPONSE_DELETE_EVENT);
}

int runningModals() {
    return static_cast<int>(running().size());
}

GtkDialog* topModal() {
    return running().empty() ? nullptr : running().back();
}

} // namespace patcher::gtk
