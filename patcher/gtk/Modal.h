#pragma once
// Modal dialogs run in a nested main loop on the window thread. Closing the
// patcher window must end every such loop, so each one is tracked here.
#include <gtk/gtk.h>

namespace patcher::gtk {

// Shows the dialog, runs it until it answers and returns the response. When
// the patcher window closes meanwhile, the answer is GTK_RESPONSE_DELETE_EVENT.
int runModal(GtkDialog* dialog);

// Answers every running modal dialog with GTK_RESPONSE_DELETE_EVENT.
void endAllModals();

// Number of modal dialogs running now.
int runningModals();

// The newest running modal dialog, or null.
GtkDialog* topModal();

} // namespace patcher::gtk
