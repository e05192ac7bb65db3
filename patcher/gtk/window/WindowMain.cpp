// The patcher with its window: the entry point the patcher executable calls
// when it is started without --silent.
//
// Debug options (besides those of the executable):
//   --trace-window   shows the trace lines in a window of their own
//   --dump-geometry  prints the client size, the dialog base units and the
//                    rectangle of every control (pixels) once the window is
//                    on the screen
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "GtkPlatform.h"
#include "Modal.h"
#include "PatchWindow.h"
#include "Text.h"
#include "TraceTextView.h"
#include "UiThread.h"
#include "core/PatchApp.h"
#include "core/PatchDlg.h"
#include "core/Window.h"
#include "core/posix/PosixPlatform.h"
#include "kest/base/Trace.h"

namespace patcher {

namespace {

struct WindowOptions {
    bool traceWindow = false;
    bool dumpGeometry = false;
};

WindowOptions parseWindowOptions(int argc, char** argv) {
    WindowOptions o;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trace-window") == 0)
            o.traceWindow = true;
        else if (std::strcmp(argv[i], "--dump-geometry") == 0)
            o.dumpGeometry = true;
    }
    return o;
}

// The assertion box: Abort, Retry, Ignore with Retry the default, asked on
// the window thread whichever thread failed.
kest::AssertionAnswer assertionBox(const kest::WString& text, const kest::WString& caption) {
    kest::AssertionAnswer answer = kest::ASSERT_IGNORE;
    const std::string t = gtk::toUtf8(text);
    const std::string c = gtk::toUtf8(caption);
    gtk::callOnUi([&] {
        GtkWidget* box =
            gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", t.c_str());
        gtk_window_set_title(GTK_WINDOW(box), c.c_str());
        gtk_dialog_add_buttons(GTK_DIALOG(box), "_Abort", 0, "_Retry", 1, "_Ignore", 2, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(box), 1);
        const int response = gtk::runModal(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        if (response == 0)
            answer = kest::ASSERT_ABORT;
        else if (response == 1)
            answer = kest::ASSERT_RETRY;
    });
    return answer;
}

// Everything the window run needs; it lives until the process ends, since
// the worker may still use the dialog and the window after the window closed.
struct WindowRun {
    PosixPlatform system;
    gtk::GtkPlatform platform{system};
    gtk::PatchWindow* window = nullptr;
    CPatchDlg* dlg = nullptr;
    bool quit = false;
};

void printGeometryOnceDrawn(gtk::PatchWindow* window) {
    struct Once {
        gtk::PatchWindow* window;
        gulong handler = 0;
    };
    auto* once = new Once{window};
    once->handler = g_signal_connect_after(window->window(), "draw",
                                           G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer data) -> gboolean {
                                               auto* o = static_cast<Once*>(data);
                                               g_signal_handler_disconnect(w, o->handler);
                                               // Let the layout settle, then print.
                                               g_idle_add(
                                                   +[](gpointer p) -> gboolean {
                                                       std::unique_ptr<Once> done(static_cast<Once*>(p));
                                                       const std::string text = done->window->dumpGeometry();
                                                       std::fwrite(text.data(), 1, text.size(), stdout);
                                                       std::fflush(stdout);
                                                       return G_SOURCE_REMOVE;
                                                   },
                                                   o);
                                               return FALSE;
                                           }),
                                           once);
}

} // namespace

int runWindow(int argc, char** argv) {
    const WindowOptions options = parseWindowOptions(argc, argv);
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("patcher: cannot open the display; run it with --silent --dir DIR\n", stderr);
        return 2;
    }
    gtk::setUiThread();
    kest::setAssertionBox(&assertionBox);

    auto* run = new WindowRun; // never deleted: see WindowRun
    CPatchApp app(run->platform);
    app.initInstance([run, options] {
        gtk::PatchWindow::Handlers handlers;
        handlers.folderButton = [run] { run->dlg->onFolderButton(); };
        handlers.startButton = [run] { run->dlg->onStartButton(); };
        handlers.timer = [run] { run->dlg->onTimer(); };
        handlers.closing = [run] { return run->dlg->onCancel(); };
        handlers.workerEnded = [run](bool completed) { run->dlg->onWorkerEnded(completed); };
        handlers.closed = [run] {
            run->quit = true;
            if (gtk_main_level() > 0) gtk_main_quit();
        };
        run->window = new gtk::PatchWindow(handlers);
        run->platform.setWindow(run->window);
        run->dlg = new CPatchDlg(run->platform, *run->window);
        if (!run->dlg->onInitDialog()) return;
        if (options.traceWindow) {
            GtkTextView* view = gtk::openTraceWindow();
            kest::createTraceRichEdit(view, kest::TRACE_ALL, true);
        }
        if (options.dumpGeometry) printGeometryOnceDrawn(run->window);
        run->window->show();
        if (!run->quit) gtk_main();
    });
    std::fflush(nullptr);
    // A worker may still run (the user closed the window during a run): the
    // process ends here, without running the destructors under its feet.
    if (run->dlg && run->dlg->session().workerStarted) std::_Exit(0);
    return 0;
}

} // namespace patcher
