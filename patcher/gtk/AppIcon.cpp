/*
 * Draws the patcher's icon with cairo at any square size and returns it as a GdkPixbuf: a rounded
 * brown square holding a tray with a downward arrow. Every coordinate is a fraction of the size,
 * so one drawing serves every size. createAppIconList builds the 16, 32 and 48 pixel versions as a
 * list for a window's icons. The caller owns the returned pixbufs and the list.
 */
#include "AppIcon.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace patcher::gtk {

namespace {

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    // The path is four quarter arcs, clockwise from the top right corner, and cairo joins them
    // with the straight edges. r must not exceed half of w or h.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

} // namespace

GdkPixbuf* createAppIcon(int size) {
    if (size <= 0) return nullptr;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double s = size;

    // Background: a warm brown square with a lighter top.
    cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, s);
    cairo_pattern_add_color_stop_rgb(bg, 0, 0.62, 0.32, 0.10);
    cairo_pattern_add_color_stop_rgb(bg, 1, 0.36, 0.17, 0.04);
    // At size 32 this is a 30.08-pixel square inset by 0.96, with a corner radius of 5.76.
    roundedRect(cr, s * 0.03, s * 0.03, s * 0.94, s * 0.94, s * 0.18);
    cairo_set_source(cr, bg);
    // The path is kept so that the same outline can be stroked as the border.
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(bg);
    cairo_set_source_rgba(cr, 0.18, 0.08, 0.02, 0.9);
    // The floor keeps the border visible at small sizes: at 16 it is 1 pixel instead of 0.67.
    cairo_set_line_width(cr, std::max(1.0, s / 24));
    cairo_stroke(cr);

    // The tray.
    cairo_set_source_rgb(cr, 0.98, 0.86, 0.45);
    // At 16 the floor makes the tray 1.5 pixels wide instead of 1.44; at 48 it is 4.32.
    cairo_set_line_width(cr, std::max(1.5, s * 0.09));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, s * 0.22, s * 0.58);
    cairo_line_to(cr, s * 0.22, s * 0.78);
    cairo_line_to(cr, s * 0.78, s * 0.78);
    cairo_line_to(cr, s * 0.78, s * 0.58);
    cairo_stroke(cr);

    // The arrow.
    cairo_set_source_rgb(cr, 1.0, 0.97, 0.85);
    cairo_move_to(cr, s * 0.42, s * 0.16);
    cairo_line_to(cr, s * 0.58, s * 0.16);
    cairo_line_to(cr, s * 0.58, s * 0.44);
    cairo_line_to(cr, s * 0.70, s * 0.44);
    // The shaft runs from 0.16 to 0.44 of the height, and the head points down to 0.66, inside the
    // tray.
    cairo_line_to(cr, s * 0.50, s * 0.66);
    cairo_line_to(cr, s * 0.30, s * 0.44);
    cairo_line_to(cr, s * 0.42, s * 0.44);
    cairo_close_path(cr);
    cairo_fill(cr);

    cairo_destroy(cr);
    cairo_surface_flush(surface);
    // The pixels are copied into the pixbuf, so the surface can be destroyed afterwards.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return pixbuf;
}

GList* createAppIconList() {
    GList* list = nullptr;
    for (int size : {16, 32, 48}) {
        // A size that gives no pixbuf is left out of the list.
        if (GdkPixbuf* p = createAppIcon(size)) list = g_list_append(list, p);
    }
    return list;
}

} // namespace patcher::gtk
