/*
 * Shows message boxes and the folder chooser with GTK, on the window thread. Each GtkPlatform
 * method converts its wide text to UTF-8 and runs the dialog inside callOnUi, then hands the
 * answer back converted. Message boxes go through runModal, so a box that is closed, or ended
 * because the patcher window closed, reports GTK_RESPONSE_DELETE_EVENT. closedAnswer turns that
 * response into the negative answer of the box's buttons.
 */
#include "GtkPlatform.h"

#include "Modal.h"
#include "PatchWindow.h"
#include "Text.h"
#include "UiThread.h"

namespace patcher::gtk {

namespace {

// This is the answer for a box dismissed without pressing a button: Cancel for Ok/Cancel, No for
// Yes/No, and Ok when Ok is the only button. messageBox also starts from this value.
Answer closedAnswer(Buttons buttons) {
    switch (buttons) {
    case Buttons::OkCancel:
        return Answer::Cancel;
    case Buttons::YesNo:
        return Answer::No;
    case Buttons::Ok:
        break;
    }
    return Answer::Ok;
}

} // namespace

Answer showMessageBox(GtkWindow* parent, const std::string& text, const std::string& caption, Buttons buttons) {
    const GtkButtonsType type = buttons == Buttons::Ok         ? GTK_BUTTONS_OK
                                : buttons == Buttons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                               : GTK_BUTTONS_YES_NO;
    // With a parent, the box is modal and is destroyed along with the parent. Without one, no
    // flags are set.
    GtkDialogFlags flags =
        parent ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags(0);
    // The text is passed through "%s", so any '%' in the message is shown literally rather than
    // read as a format directive.
    GtkWidget* box = gtk_message_dialog_new(parent, flags, GTK_MESSAGE_OTHER, type, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    gtk_window_set_position(GTK_WINDOW(box), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    // The first button is the default one.
    gtk_dialog_set_default_response(GTK_DIALOG(box), buttons == Buttons::YesNo ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    // The response is read before the widget is destroyed. Any response other than the four button
    // responses, such as the delete event, falls through to closedAnswer.
    const int response = runModal(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    switch (response) {
    case GTK_RESPONSE_OK:
        return Answer::Ok;
    case GTK_RESPONSE_CANCEL:
        return Answer::Cancel;
    case GTK_RESPONSE_YES:
        return Answer::Yes;
    case GTK_RESPONSE_NO:
        return Answer::No;
    default:
        return closedAnswer(buttons);
    }
}

// The chooser has no parent window. It returns an empty string when cancelled or when no filename
// is available.
std::string chooseFolder(const std::string& title) {
    GtkWidget* chooser =
        gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    // Like the system's browser on the desktop, it opens at the user's folder.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
    gtk_window_set_default_size(GTK_WINDOW(chooser), 640, 440);
    gtk_window_set_position(GTK_WINDOW(chooser), GTK_WIN_POS_CENTER);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    std::string path;
    if (runModal(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            // The chosen name comes back in the file-system encoding. If it cannot be converted to
            // UTF-8, path stays empty, exactly as if the user had cancelled.
            if (char* utf8 = g_filename_to_utf8(name, -1, nullptr, nullptr, nullptr)) {
                path = utf8;
                g_free(utf8);
            }
            g_free(name);
        }
    }
    gtk_widget_destroy(chooser);
    return path;
}

// The lambda captures these locals by reference, so it depends on callOnUi running it before
// returning. answer starts as the closed answer, and that is what is returned if the lambda never
// assigns it.
Answer GtkPlatform::messageBox(IPatchView* owner, WStringView text, WStringView caption, Buttons buttons) {
    const std::string t = toUtf8(text);
    const std::string c = toUtf8(caption);
    Answer answer = closedAnswer(buttons);
    PatchWindow* window = m_window;
    callOnUi([&] {
        GtkWindow* parent = nullptr;
        // The box is parented to the window only when the owner is that very window and the window
        // has not been closed. In every other case the box stands on its own.
        if (owner && window && owner == static_cast<IPatchView*>(window) && !window->isClosed())
            parent = window->window();
        answer = showMessageBox(parent, t, c, buttons);
    });
    return answer;
}

WString GtkPlatform::browseForFolder(WStringView title) {
    const std::string t = toUtf8(title);
    std::string chosen;
    callOnUi([&] { chosen = chooseFolder(t); });
    // An empty selection becomes an empty wide string, which is how the caller sees a cancel.
    return fromUtf8(chosen);
}

} // namespace patcher::gtk
