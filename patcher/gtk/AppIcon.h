#pragma once
// The application icon: a down arrow dropping into a tray on a rounded
// square, drawn at any size.
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace patcher::gtk {

// A new pixbuf of size x size pixels (the caller owns the reference).
GdkPixbuf* createAppIcon(int size);

// Icons of 16, 32 and 48 pixels for gtk_window_set_icon_list (the caller owns
// the list and its references: g_list_free_full(list, g_object_unref)).
GList* createAppIconList();

} // namespace patcher::gtk
