/*
 * Delivers trace lines from any thread to a GTK text view. output() converts each text to UTF-8
 * and queues it as an idle callback that holds only a weak reference to the view; deliver() later
 * runs append() on the main loop's thread if the view still exists. append() caps the buffer,
 * keeps the user's selection on the same text, colours the text with a per-level tag made on first
 * use and scrolls to the end.
 */
#include "TraceTextView.h"

#include <algorithm>
#include <memory>
#include <string>

#include "Text.h"

namespace patcher::gtk {

namespace {

// One queued text; the weak reference lets the view be destroyed while the text waits, and
// deliver() then drops the text.
struct Pending {
    GWeakRef view;
    std::string text;
    uint32_t level;
};

// Colour and background of each level; the foreground alone for all but emphasis.
struct LevelStyle {
    uint32_t level;
    const char* foreground;
    const char* background;
};

constexpr LevelStyle kStyles[] = {
    {kest::TRACE_INFO, "#000000", nullptr},       {kest::TRACE_TRACE, "#0000FF", nullptr},
    {kest::TRACE_WARNING, "#FF00FF", nullptr},    {kest::TRACE_ERROR, "#FF0000", nullptr},
    {kest::TRACE_EMPHASIS, "#FFFF00", "#6A3905"},
};

// An unknown level takes the first style and also its tag name, so all unknown levels share the
// info tag; each tag is created once per buffer and found by name afterwards.
GtkTextTag* levelTag(GtkTextBuffer* buffer, uint32_t level) {
    const LevelStyle* style = &kStyles[0];
    for (const LevelStyle& s : kStyles)
        if (s.level == level) style = &s;
    const std::string name = traceTagName(style->level);
    GtkTextTagTable* table = gtk_text_buffer_get_tag_table(buffer);
    if (GtkTextTag* tag = gtk_text_tag_table_lookup(table, name.c_str())) return tag;
    GtkTextTag* tag = gtk_text_buffer_create_tag(
        buffer, name.c_str(), "size-points", 9.0, "weight", PANGO_WEIGHT_NORMAL, "style", PANGO_STYLE_NORMAL,
        "underline", PANGO_UNDERLINE_NONE, "strikethrough", FALSE, "foreground", style->foreground, nullptr);
    if (style->background) g_object_set(tag, "background", style->background, nullptr);
    return tag;
}

gboolean deliver(gpointer data) {
    // Takes ownership of the Pending allocated by queue(), so it is freed on both paths;
    // g_weak_ref_get yields a strong reference, released below, or null.
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    if (auto* view = static_cast<GtkTextView*>(g_weak_ref_get(&p->view))) {
        TraceTextView::append(view, p->text, p->level);
        g_object_unref(view);
    }
    g_weak_ref_clear(&p->view);
    return G_SOURCE_REMOVE;
}

void queue(GtkTextView* view, std::string text, uint32_t level) {
    // The weak reference is initialised only once the Pending sits at its final heap address.
    auto* p = new Pending{{}, std::move(text), level};
    g_weak_ref_init(&p->view, view);
    // g_idle_add targets the default main context, so deliver() runs on the thread running the GTK
    // main loop.
    g_idle_add(deliver, p);
}

} // namespace

std::string traceTagName(uint32_t level) {
    return "trace-level-" + std::to_string(level);
}

TraceTextView::TraceTextView(GtkTextView* view) {
    g_weak_ref_init(&m_view, view);
}

TraceTextView::~TraceTextView() {
    g_weak_ref_clear(&m_view);
}

void TraceTextView::output(kest::WStringView line, const kest::WString* timePrefix, uint32_t level) {
    auto* view = static_cast<GtkTextView*>(g_weak_ref_get(&m_view));
    if (!view) return;
    // The time prefix goes as a separate text before the line, in the line's colour, and only if
    // the listener was created with timePrefix.
    if (timePrefix && m_timePrefix) queue(view, toUtf8(*timePrefix), level);
    queue(view, toUtf8(line), level);
    g_object_unref(view);
}

void TraceTextView::append(GtkTextView* view, const std::string& text, uint32_t level) {
    if (text.empty() || !view || !gtk_widget_is_sensitive(GTK_WIDGET(view))) return;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);

    GtkTextIter start, end;
    int selStart = 0, selEnd = 0;
    // Character offsets are saved, not iters, because the delete and insert below invalidate every
    // iter into the buffer.
    const bool hadSelection = gtk_text_buffer_get_selection_bounds(buffer, &start, &end);
    if (hadSelection) {
        selStart = gtk_text_iter_get_offset(&start);
        selEnd = gtk_text_iter_get_offset(&end);
    }

    const int length = gtk_text_buffer_get_char_count(buffer);
    const int added = static_cast<int>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())));
    int removed = 0;
    // Example: 131000 characters held plus 100 new exceeds 131072, so min(131000, 131072) = 131000
    // characters are removed, emptying the buffer before the insert.
    if (length + added > kTraceViewLimit) {
        removed = std::min(length, kTraceViewLimit);
        gtk_text_buffer_get_start_iter(buffer, &start);
        gtk_text_buffer_get_iter_at_offset(buffer, &end, removed);
        gtk_text_buffer_delete(buffer, &start, &end);
    }

    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_place_cursor(buffer, &end);
    gtk_text_buffer_insert_with_tags(buffer, &end, text.data(), static_cast<gint>(text.size()), levelTag(buffer, level),
                                     nullptr);

    // The user's selection stays on the same text, as far as that text is left.
    if (hadSelection && selEnd > removed) {
        // Offsets shift left by the removed count and a start inside the removed part is clipped
        // to 0: removed 100, selection 80..150 becomes 0..50; a selection entirely removed is
        // dropped.
        gtk_text_buffer_get_iter_at_offset(buffer, &start, std::max(0, selStart - removed));
        gtk_text_buffer_get_iter_at_offset(buffer, &end, selEnd - removed);
        gtk_text_buffer_select_range(buffer, &start, &end);
    }

    // A named mark outlives edits, so one per buffer is reused; with right gravity it stays after
    // text inserted at it.
    GtkTextMark* mark = gtk_text_buffer_get_mark(buffer, "trace-end");
    gtk_text_buffer_get_end_iter(buffer, &end);
    if (!mark)
        mark = gtk_text_buffer_create_mark(buffer, "trace-end", &end, FALSE);
    else
        gtk_text_buffer_move_mark(buffer, mark, &end);
    gtk_text_view_scroll_mark_onscreen(view, mark);
}

GtkTextView* openTraceWindow() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Trace");
    // Top left, out of the way of the patcher window in the middle.
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 220);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_CHAR);
    gtk_container_add(GTK_CONTAINER(scroller), view);
    gtk_container_add(GTK_CONTAINER(window), scroller);
    gtk_widget_show_all(window);
    return GTK_TEXT_VIEW(view);
}

} // namespace patcher::gtk

namespace kest {

// Returns null for anything that is not a GtkTextView; otherwise the listener is registered and
// returned, holding the view only weakly so it keeps working after the view is destroyed.
TraceListener* createTraceRichEdit(void* control, uint32_t mask, bool timePrefix) {
    if (!control || !GTK_IS_TEXT_VIEW(control)) return nullptr;
    auto* listener = new patcher::gtk::TraceTextView(GTK_TEXT_VIEW(control));
    listener->m_mask = mask;
    listener->m_timePrefix = timePrefix;
    addTraceListener(listener);
    return listener;
}

} // namespace kest
