/*
 * Builds the patcher window and its about box from dialog templates. The dialog font is measured
 * to get base units, and each control is placed in a GtkFixed at its mapped pixel rectangle and
 * recorded by id. Button clicks, keys, right-clicks and the close box are routed to the Handlers
 * callbacks. Closing goes through userClose, which may be vetoed, and then close, which ends
 * nested dialogs, stops the timer and hides the window. Progress state is kept per bar; the
 * progress setters and getProgressPos run their work through callOnUi, and requestClose and
 * postWorkerEnded post their work to the window thread.
 */
#include "PatchWindow.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <sstream>

#include "AppIcon.h"
#include "Modal.h"
#include "Text.h"
#include "UiThread.h"

namespace patcher::gtk {

namespace {

constexpr const char* kClientClass = "dialog-client";

// The comma-separated list becomes quoted CSS families: "A,B" gives "\"A\", \"B\"". The last
// family ends at the end of the string, after which start passes the size and the loop stops.
std::string fontCss() {
    std::string families;
    std::string list = kDialogFontFamilies;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (!families.empty()) families += ", ";
        families += "\"" + list.substr(start, comma - start) + "\"";
        start = comma + 1;
    }
    return "* { font-family: " + families + "; font-size: " + std::to_string(kDialogFontPoints) + "pt; }\n";
}

// The controls of a dialog take exactly the rectangle the template gives
// them: the theme's minimum sizes and paddings would push them apart.
std::string controlCss(BaseUnits base) {
    // Both progress bars of the patcher are 10 units high.
    const int bar = std::max(2, mulDiv(10, base.cy, 8) - 2);
    // The trough is the pixel height of 10 units minus 2, never below 2, and the fill is 2 less
    // again. With cy = 15: mulDiv(10, 15, 8) = 19, so the trough is 17px and the fill 15px.
    std::ostringstream css;
    css << "." << kClientClass << " button { min-height: 0; min-width: 0; padding: 0 2px; }\n"
        << "." << kClientClass << " entry { min-height: 0; padding-top: 0; padding-bottom: 0; }\n"
        << "." << kClientClass << " progressbar trough { min-height: " << bar << "px; border-radius: 0; }\n"
        << "." << kClientClass << " progressbar progress { min-height: " << std::max(0, bar - 2)
        << "px; border-radius: 0; }\n";
    return css.str();
}

// The rules apply to every widget on the default screen at application priority. Parse errors are
// ignored. The style context keeps its own reference to the provider, so dropping ours leaves the
// rules in force.
void addScreenCss(const std::string& text) {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, text.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// The control CSS is installed once, using the base units of the first dialog built. Later dialogs
// reuse those bar heights.
bool g_controlCssInstalled = false;

// Labels are top-aligned single lines, left-aligned or centred according to their kind.
GtkWidget* makeControl(const ControlTemplate& c, const Rect& px) {
    GtkWidget* w = nullptr;
    switch (c.kind) {
    case ControlKind::Label:
    case ControlKind::CentredLabel:
        w = gtk_label_new(c.text);
        gtk_label_set_xalign(GTK_LABEL(w), c.kind == ControlKind::Label ? 0.0f : 0.5f);
        gtk_label_set_yalign(GTK_LABEL(w), 0.0f);
        gtk_label_set_single_line_mode(GTK_LABEL(w), TRUE);
        // A text longer than its control is cut with an ellipsis rather than
        // widening the control over its neighbours.
        gtk_label_set_ellipsize(GTK_LABEL(w), PANGO_ELLIPSIZE_END);
        break;
    case ControlKind::ReadOnlyEdit:
        w = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(w), c.text);
        gtk_editable_set_editable(GTK_EDITABLE(w), FALSE);
        // With a width of one character, the size request decides the entry's width instead of its
        // default character count.
        gtk_entry_set_width_chars(GTK_ENTRY(w), 1);
        gtk_entry_set_has_frame(GTK_ENTRY(w), TRUE);
        break;
    case ControlKind::PushButton:
        w = gtk_button_new_with_label(c.text);
        break;
    case ControlKind::ProgressBar:
        w = gtk_progress_bar_new();
        break;
    case ControlKind::Icon: {
        // The icon is 32 pixels when the smaller side of the rectangle is at least 32, and
        // otherwise matches the smaller side. With base {7, 15}, the 21x20 unit rectangle maps to
        // 37x38, so the icon is 32. Start alignment pins it to the top-left of its area.
        GdkPixbuf* icon = createAppIcon(std::min(px.width, px.height) >= 32 ? 32 : std::min(px.width, px.height));
        w = gtk_image_new_from_pixbuf(icon);
        gtk_widget_set_halign(w, GTK_ALIGN_START);
        gtk_widget_set_valign(w, GTK_ALIGN_START);
        if (icon) g_object_unref(icon);
        break;
    }
    }
    // Focus follows the template's tab stop, so labels and progress bars never take focus.
    gtk_widget_set_can_focus(w, c.tabStop);
    gtk_widget_set_size_request(w, px.width, px.height);
    return w;
}

} // namespace

// The static flag installs the font rules only once per process, however many windows are built.
void installDialogFont() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    addScreenCss(fontCss());
}

// The layout uses the same families and point size as the CSS, so the base units match the font
// the controls render with. The pixel width of the 52-letter sample and the line height go to
// baseUnitsFromFont.
BaseUnits measureDialogFont(GtkWidget* widget) {
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, kBaseUnitSample);
    std::string desc = std::string(kDialogFontFamilies) + " " + std::to_string(kDialogFontPoints);
    PangoFontDescription* font = pango_font_description_from_string(desc.c_str());
    pango_layout_set_font_description(layout, font);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    pango_font_description_free(font);
    g_object_unref(layout);
    return baseUnitsFromFont(width, height);
}

// Each control is stored under its template id in the caller's map. A repeated id would replace
// the earlier widget.
GtkWidget* buildDialogClient(const DialogTemplate& tpl, BaseUnits base, std::map<int, GtkWidget*>& controls) {
    if (!g_controlCssInstalled) {
        g_controlCssInstalled = true;
        addScreenCss(controlCss(base));
    }
    GtkWidget* fixed = gtk_fixed_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(fixed), kClientClass);
    // For the patch dialog, 332x135 units at base {7, 15} gives a client area of 581x253.
    const Rect client = mapDialogRect(Rect{0, 0, tpl.width, tpl.height}, base);
    gtk_widget_set_size_request(fixed, client.width, client.height);
    for (const ControlTemplate& c : tpl.controls) {
        const Rect px = mapDialogRect(c.rect, base);
        GtkWidget* w = makeControl(c, px);
        gtk_fixed_put(GTK_FIXED(fixed), w, px.x, px.y);
        controls[c.id] = w;
    }
    return fixed;
}

PatchWindow::PatchWindow(Handlers handlers) : m_handlers(std::move(handlers)) {
    installDialogFont();
    build();
}

// The window is only hidden on close and is destroyed here. The timer is removed only if onTick or
// close has not already cleared it.
PatchWindow::~PatchWindow() {
    if (m_timer) g_source_remove(m_timer);
    if (m_window) gtk_widget_destroy(m_window);
}

void PatchWindow::build() {
    const DialogTemplate& tpl = patchDialogTemplate();
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(m_window);
    gtk_window_set_title(win, tpl.title);
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_resizable(win, FALSE);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    GList* icons = createAppIconList();
    gtk_window_set_icon_list(win, icons);
    // The window holds its own references to the icons, so the list and ours are released at once.
    g_list_free_full(icons, g_object_unref);

    // The base units must be known before the client area is built, because every control
    // rectangle is mapped with them.
    m_base = measureDialogFont(m_window);
    m_client = buildDialogClient(tpl, m_base, m_controls);
    gtk_container_add(GTK_CONTAINER(m_window), m_client);
    // This event mask lets right-clicks on the window background reach onButtonPress.
    gtk_widget_add_events(m_window, GDK_BUTTON_PRESS_MASK);

    // Only the two bars get progress entries, so the progress setters and getter do nothing for
    // any other id.
    m_progress[IDC_FILE_PROGRESS] = Progress{};
    m_progress[IDC_TOTAL_PROGRESS] = Progress{};

    for (int id : {int(IDC_BROWSE), int(IDC_START), int(IDC_CANCEL)})
        g_signal_connect(m_controls[id], "clicked", G_CALLBACK(onClicked), this);
    g_signal_connect(m_window, "key-press-event", G_CALLBACK(onKeyPress), this);
    g_signal_connect(m_window, "button-press-event", G_CALLBACK(onButtonPress), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(onDelete), this);
}

void PatchWindow::show() {
    gtk_widget_show_all(m_window);
    // The first control with a tab stop, the install directory, has the focus.
    gtk_widget_grab_focus(m_controls[IDC_INSTALL_DIR]);
}

// m_closed is set first so that calls re-entered from the steps below return at once. endAllModals
// answers every nested dialog, letting their loops return. The window is hidden here and destroyed
// only in the destructor, and the closed handler runs last.
void PatchWindow::close() {
    if (m_closed) return;
    m_closed = true;
    closeUi();
    endAllModals();
    if (m_timer) {
        g_source_remove(m_timer);
        m_timer = 0;
    }
    gtk_widget_hide(m_window);
    if (m_handlers.closed) m_handlers.closed();
}

GtkWidget* PatchWindow::control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

// The clicked widget is identified by comparing its pointer with the stored controls.
void PatchWindow::onClicked(GtkButton* button, gpointer self) {
    auto* w = static_cast<PatchWindow*>(self);
    GtkWidget* b = GTK_WIDGET(button);
    if (b == w->control(IDC_CANCEL)) {
        w->userClose();
    } else if (b == w->control(IDC_BROWSE)) {
        if (w->m_handlers.folderButton) w->m_handlers.folderButton();
    } else if (b == w->control(IDC_START)) {
        if (w->m_handlers.startButton) w->m_handlers.startButton();
    }
}

gboolean PatchWindow::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* w = static_cast<PatchWindow*>(self);
    const guint key = event->keyval;
    // Masking with the default modifier mask keeps lock keys and similar state bits from counting
    // as modifiers.
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    if (key == GDK_KEY_Escape && mods == 0) {
        w->userClose();
        return TRUE;
    }
    if (key == GDK_KEY_Return || key == GDK_KEY_KP_Enter || key == GDK_KEY_ISO_Enter) {
        // With no default button, Enter closes the window unless a button has
        // the focus, which then is pressed.
        GtkWidget* focus = gtk_window_get_focus(w->window());
        // Returning FALSE lets the focused, sensitive button handle Enter itself.
        if (focus && GTK_IS_BUTTON(focus) && gtk_widget_is_sensitive(focus)) return FALSE;
        w->userClose();
        return TRUE;
    }
    // Alt+Space, the Menu key and Shift+F10 each open the window menu.
    if ((key == GDK_KEY_space && mods == GDK_MOD1_MASK) || (key == GDK_KEY_Menu && mods == 0) ||
        (key == GDK_KEY_F10 && mods == GDK_SHIFT_MASK)) {
        w->popupWindowMenu(reinterpret_cast<const GdkEvent*>(event));
        return TRUE;
    }
    return FALSE;
}

gboolean PatchWindow::onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
    // Only a single press of the secondary button opens the menu. Double and triple clicks arrive
    // as other event types and are passed on.
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_SECONDARY) {
        static_cast<PatchWindow*>(self)->popupWindowMenu(reinterpret_cast<const GdkEvent*>(event));
        return TRUE;
    }
    return FALSE;
}

// Returning TRUE keeps GTK from destroying the window, so the close box can be vetoed and
// otherwise only hides the window.
gboolean PatchWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<PatchWindow*>(self)->userClose();
    return TRUE;
}

// A closing handler that returns false cancels the close. With no closing handler set, the window
// always closes.
void PatchWindow::userClose() {
    if (m_closed) return;
    if (m_handlers.closing && !m_handlers.closing()) return;
    close();
}

// After close, the source removes itself and clears m_timer so that the destructor does not remove
// it again.
gboolean PatchWindow::onTick(gpointer self) {
    auto* w = static_cast<PatchWindow*>(self);
    if (w->m_closed) {
        w->m_timer = 0;
        return G_SOURCE_REMOVE;
    }
    if (w->m_handlers.timer) w->m_handlers.timer();
    return G_SOURCE_CONTINUE;
}

// A new menu is built for every popup, holding only the about item.
void PatchWindow::popupWindowMenu(const GdkEvent* event) {
    if (m_closed) return;
    GtkWidget* menu = gtk_menu_new();
    const std::string label = resourceToMnemonic(kAboutMenuText);
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    g_signal_connect_swapped(item, "activate", G_CALLBACK(+[](gpointer self) {
                                 // Open the box once the menu has gone.
                                 postToUi([w = static_cast<PatchWindow*>(self)] { w->showAbout(); });
                             }),
                             this);
    // The menu destroys itself once it is closed and hidden.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                         g_idle_add(
                             +[](gpointer m) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(m));
                                 return G_SOURCE_REMOVE;
                             },
                             shell);
                     }),
                     nullptr);
    // Attaching the menu to the window ties it to that window.
    gtk_menu_attach_to_widget(GTK_MENU(menu), m_window, nullptr);
    gtk_widget_show_all(menu);
    // A mouse press opens the menu at the pointer. A key opens it at the top-left corner of the
    // client area.
    if (event && event->type == GDK_BUTTON_PRESS)
        gtk_menu_popup_at_pointer(GTK_MENU(menu), event);
    else
        gtk_menu_popup_at_widget(GTK_MENU(menu), m_client, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, event);
}

// The about box is built from its template with the window's base units. It is modal and transient
// for the window, so endAllModals also ends it when the window closes. The response of runModal is
// not used, and the dialog is destroyed afterwards.
void PatchWindow::showAbout() {
    if (m_closed) return;
    const DialogTemplate& tpl = aboutDialogTemplate();
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), tpl.title);
    gtk_window_set_transient_for(GTK_WINDOW(dialog), window());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    std::map<int, GtkWidget*> controls;
    GtkWidget* client = buildDialogClient(tpl, m_base, controls);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    // A border of zero makes the content area match the template's client size exactly.
    gtk_container_set_border_width(GTK_CONTAINER(area), 0);
    gtk_box_pack_start(GTK_BOX(area), client, FALSE, FALSE, 0);
    GtkWidget* ok = controls[kAboutOkId];
    g_signal_connect_swapped(
        ok, "clicked", G_CALLBACK(+[](gpointer d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK); }), dialog);
    gtk_widget_set_can_default(ok, TRUE);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_default(ok);
    gtk_widget_grab_focus(ok);
    runModal(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

void PatchWindow::setTitle(kest::WStringView text) {
    gtk_window_set_title(window(), toUtf8(text).c_str());
}

// An unknown id is ignored. The widget type decides which setter is used, and progress bars and
// icons get no text.
void PatchWindow::setItemText(int id, kest::WStringView text) {
    GtkWidget* w = control(id);
    if (!w) return;
    const std::string utf8 = toUtf8(text);
    if (GTK_IS_LABEL(w))
        gtk_label_set_text(GTK_LABEL(w), utf8.c_str());
    else if (GTK_IS_BUTTON(w))
        gtk_button_set_label(GTK_BUTTON(w), utf8.c_str());
    else if (GTK_IS_ENTRY(w))
        gtk_entry_set_text(GTK_ENTRY(w), utf8.c_str());
}

std::string PatchWindow::itemText(int id) const {
    GtkWidget* w = control(id);
    if (!w) return {};
    if (GTK_IS_LABEL(w)) return gtk_label_get_text(GTK_LABEL(w));
    if (GTK_IS_BUTTON(w)) return gtk_button_get_label(GTK_BUTTON(w));
    if (GTK_IS_ENTRY(w)) return gtk_entry_get_text(GTK_ENTRY(w));
    return {};
}

void PatchWindow::enableItem(int id, bool enable) {
    if (GtkWidget* w = control(id)) gtk_widget_set_sensitive(w, enable);
}

// A new period replaces any running timer, so at most one timer source exists at a time.
void PatchWindow::startTimer(uint32_t periodMs) {
    if (m_timer) g_source_remove(m_timer);
    m_timer = g_timeout_add(periodMs, onTick, this);
}

// The fraction is (pos - low) / (high - low). For example, low 0, high 100 and pos 25 give 0.25.
// An empty or inverted range shows 0.
void PatchWindow::applyProgress(int id) {
    GtkWidget* w = control(id);
    const Progress& p = m_progress[id];
    const double span = p.high - p.low;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w), span > 0 ? (p.pos - p.low) / span : 0.0);
}

void PatchWindow::setProgressRange(int id, uint16_t low, uint16_t high) {
    callOnUi([&] {
        auto it = m_progress.find(id);
        if (it == m_progress.end()) return;
        Progress& p = it->second;
        p.low = low;
        p.high = high;
        // The position stays inside the new range.
        p.pos = std::clamp(p.pos, p.low, std::max(p.low, p.high));
        applyProgress(id);
    });
}

void PatchWindow::setProgressPos(int id, int pos) {
    callOnUi([&] {
        auto it = m_progress.find(id);
        if (it == m_progress.end()) return;
        Progress& p = it->second;
        // For example, with a range of 0..100, a position of 150 is stored as 100 and a position
        // of -5 as 0.
        p.pos = std::clamp(pos, p.low, std::max(p.low, p.high));
        applyProgress(id);
    });
}

// The value is read on the window thread. An unknown id gives 0.
int PatchWindow::getProgressPos(int id) {
    int pos = 0;
    callOnUi([&] {
        auto it = m_progress.find(id);
        if (it != m_progress.end()) pos = it->second.pos;
    });
    return pos;
}

// Reads the bar state directly, returning a default Progress for an unknown id.
PatchWindow::Progress PatchWindow::progress(int id) const {
    auto it = m_progress.find(id);
    return it == m_progress.end() ? Progress{} : it->second;
}

// Posting close bypasses userClose, so the closing handler gets no chance to veto it.
void PatchWindow::requestClose() {
    postToUi([this] { close(); });
}

// The workerEnded handler runs only if the window has not been closed by the time the posted task
// runs.
void PatchWindow::postWorkerEnded(bool completed) {
    postToUi([this, completed] {
        if (!m_closed && m_handlers.workerEnded) m_handlers.workerEnded(completed);
    });
}

// Returns false for an unknown or unrealized control, or when its position cannot be translated.
// Positions are relative to the client area, and sizes are the actual allocations.
bool PatchWindow::controlRect(int id, Rect& out) const {
    GtkWidget* w = control(id);
    if (!w || !gtk_widget_get_realized(w)) return false;
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(w, m_client, 0, 0, &x, &y)) return false;
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    out = Rect{x, y, a.width, a.height};
    return true;
}

Rect PatchWindow::clientRect() const {
    GtkAllocation a;
    gtk_widget_get_allocation(m_client, &a);
    return Rect{0, 0, a.width, a.height};
}

// Writes the client size, the base units and one "control id x y width height" line for each
// realized control of the patch template, such as "control 1000 130 41 376 32".
std::string PatchWindow::dumpGeometry() const {
    std::ostringstream out;
    const Rect c = clientRect();
    out << "window " << c.width << " " << c.height << "\n";
    out << "base " << m_base.cx << " " << m_base.cy << "\n";
    for (const ControlTemplate& t : patchDialogTemplate().controls) {
        Rect r;
        if (controlRect(t.id, r))
            out << "control " << t.id << " " << r.x << " " << r.y << " " << r.width << " " << r.height << "\n";
    }
    return out.str();
}

} // namespace patcher::gtk
