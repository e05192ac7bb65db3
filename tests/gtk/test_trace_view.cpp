/*
 * Tests TraceTextView::append and the trace listener made by kest::createTraceRichEdit against a
 * real GtkTextView. They cover colour tags per level, skipping empty text and insensitive views,
 * clearing a full buffer while counting characters, the format and order of listener lines, and a
 * view destroyed while lines are queued. The fixture gives each test its own unparented text view
 * and reads back the buffer's plain text and the first tag at an offset. Listener lines are
 * checked only after traceFlush and pumping events until the expected text appears.
 */
#include <gtest/gtest.h>

#include <string>

#include "GtkTestUtil.h"
#include "TraceTextView.h"
#include "kest/base/Trace.h"

using namespace patcher::gtk;
using gtktest::pump;
using gtktest::pumpUntil;

namespace {

class TraceViewTest : public testing::Test {
protected:
    void SetUp() override {
        view = GTK_TEXT_VIEW(gtk_text_view_new());
        // Sinking the floating reference lets the view live without a parent window; TearDown's
        // unref drops this reference.
        g_object_ref_sink(view);
        buffer = gtk_text_view_get_buffer(view);
    }
    void TearDown() override {
        // Destroy first, then drop the reference; pumping afterwards lets events queued by the
        // destruction run before the next test starts.
        gtk_widget_destroy(GTK_WIDGET(view));
        g_object_unref(view);
        pump();
    }
    std::string text() {
        GtkTextIter a, b;
        gtk_text_buffer_get_bounds(buffer, &a, &b);
        // TRUE includes invisible text, so the result matches exactly what was inserted; the copy
        // must be released with g_free.
        gchar* t = gtk_text_buffer_get_text(buffer, &a, &b, TRUE);
        std::string s = t;
        g_free(t);
        return s;
    }
    // The tag at a character offset, or null.
    GtkTextTag* tagAt(int offset) {
        GtkTextIter it;
        gtk_text_buffer_get_iter_at_offset(buffer, &it, offset);
        GSList* tags = gtk_text_iter_get_tags(&it);
        // Only the first tag is looked at; g_slist_free releases the list, not the tags, which
        // stay owned by the buffer's tag table.
        GtkTextTag* tag = tags ? GTK_TEXT_TAG(tags->data) : nullptr;
        g_slist_free(tags);
        return tag;
    }
    static std::string colour(GtkTextTag* tag, const char* property) {
        GdkRGBA* rgba = nullptr;
        // A boxed GdkRGBA property comes back as a copy that must be freed with gdk_rgba_free; it
        // is null when the tag has none.
        g_object_get(tag, property, &rgba, nullptr);
        if (!rgba) return "";
        char buf[16];
        // Channels are doubles in 0..1, scaled with rounding: 1.0 gives int(255.5) = 255, "FF";
        // 0.0 gives "00". The result "#RRGGBB" needs 8 of the 16 bytes.
        std::snprintf(buf, sizeof buf, "#%02X%02X%02X", int(rgba->red * 255 + 0.5), int(rgba->green * 255 + 0.5),
                      int(rgba->blue * 255 + 0.5));
        gdk_rgba_free(rgba);
        return buf;
    }

    GtkTextView* view = nullptr;
    GtkTextBuffer* buffer = nullptr;
};

} // namespace

// Each level goes on its own line, and the tag at that line's first character must carry the
// foreground, the optional background and a 9-point size. Level 3 combines two bits and is drawn
// like information.
TEST_F(TraceViewTest, EachLevelHasItsColour) {
    struct Case {
        uint32_t level;
        const char* fg;
        const char* bg; // "" for none
    } cases[] = {
        {kest::TRACE_INFO, "#000000", ""},
        {kest::TRACE_TRACE, "#0000FF", ""},
        {kest::TRACE_WARNING, "#FF00FF", ""},
        {kest::TRACE_ERROR, "#FF0000", ""},
        {kest::TRACE_EMPHASIS, "#FFFF00", "#6A3905"},
        {3, "#000000", ""}, // not a single level: as information
    };
    // The character offset where the next line starts; line.size() counts bytes, which equals
    // characters here because every line is ASCII.
    int offset = 0;
    for (const Case& c : cases) {
        const std::string line = "level " + std::to_string(c.level) + "\n";
        TraceTextView::append(view, line, c.level);
        GtkTextTag* tag = tagAt(offset);
        ASSERT_NE(tag, nullptr) << c.level;
        EXPECT_EQ(colour(tag, "foreground-rgba"), c.fg) << c.level;
        gboolean bgSet = FALSE;
        // A background counts only when background-set is true; otherwise the expected value is
        // the empty string.
        g_object_get(tag, "background-set", &bgSet, nullptr);
        EXPECT_EQ(bgSet ? colour(tag, "background-rgba") : std::string(), c.bg) << c.level;
        gdouble points = 0;
        g_object_get(tag, "size-points", &points, nullptr);
        EXPECT_DOUBLE_EQ(points, 9.0);
        offset += static_cast<int>(line.size());
    }
    EXPECT_EQ(text(), "level 1\nlevel 2\nlevel 4\nlevel 8\nlevel 16\nlevel 3\n");
}

// Text appended while the view is insensitive is dropped, not held back: after re-enabling, only
// the later "x" appears.
TEST_F(TraceViewTest, SkipsEmptyTextsAndDisabledViews) {
    TraceTextView::append(view, "", kest::TRACE_INFO);
    EXPECT_EQ(text(), "");
    gtk_widget_set_sensitive(GTK_WIDGET(view), FALSE);
    TraceTextView::append(view, "x", kest::TRACE_INFO);
    EXPECT_EQ(text(), "");
    gtk_widget_set_sensitive(GTK_WIDGET(view), TRUE);
    TraceTextView::append(view, "x", kest::TRACE_INFO);
    EXPECT_EQ(text(), "x");
}

TEST_F(TraceViewTest, FullViewIsClearedAndSelectionKept) {
    // Below the limit the user's selection stays where it was.
    TraceTextView::append(view, "abcdef", kest::TRACE_INFO);
    GtkTextIter a, b;
    // Selects offsets 1 to 3, "bc", which must survive an append that stays under the limit.
    gtk_text_buffer_get_iter_at_offset(buffer, &a, 1);
    gtk_text_buffer_get_iter_at_offset(buffer, &b, 3);
    gtk_text_buffer_select_range(buffer, &a, &b);
    TraceTextView::append(view, "ghi", kest::TRACE_INFO);
    ASSERT_TRUE(gtk_text_buffer_get_selection_bounds(buffer, &a, &b));
    EXPECT_EQ(gtk_text_iter_get_offset(&a), 1);
    EXPECT_EQ(gtk_text_iter_get_offset(&b), 3);

    // A text that would pass the limit first removes that many characters
    // from the start.
    const std::string fill(kTraceViewLimit - 9, 'x');
    // The buffer already holds "abcdef" plus "ghi", 9 characters, so this fill reaches the limit
    // exactly, and reaching it is still allowed.
    TraceTextView::append(view, fill, kest::TRACE_INFO);
    EXPECT_EQ(gtk_text_buffer_get_char_count(buffer), kTraceViewLimit);
    // Adding "tail" would pass the limit, so the earlier text goes; the selection went with the
    // text it covered.
    TraceTextView::append(view, "tail", kest::TRACE_ERROR);
    EXPECT_EQ(text(), "tail");
    EXPECT_FALSE(gtk_text_buffer_get_selection_bounds(buffer, &a, &b));

    // Counting is in characters, not bytes: one more three-byte character
    // still fits.
    TraceTextView::append(view, std::string(kTraceViewLimit - 6, 'y'), kest::TRACE_INFO);
    // The buffer holds "tail" plus limit-6 'y', limit-2 characters. This character is one
    // character but three bytes: counted in bytes the total would be limit+1 and clear the buffer.
    TraceTextView::append(view, "中", kest::TRACE_INFO);
    EXPECT_EQ(gtk_text_buffer_get_char_count(buffer), kTraceViewLimit - 1);
}

TEST_F(TraceViewTest, ListenerOfTheTracerWritesLinesInOrder) {
    // Only a GtkTextView is accepted: null and a label both give no listener.
    EXPECT_EQ(kest::createTraceRichEdit(nullptr, kest::TRACE_ALL, false), nullptr);
    GtkWidget* notAView = gtk_label_new("x");
    g_object_ref_sink(notAView);
    EXPECT_EQ(kest::createTraceRichEdit(notAView, kest::TRACE_ALL, false), nullptr);
    g_object_unref(notAView);

    // The mask admits only ERROR and EMPHASIS, so the WARNING line below never reaches this view;
    // lines take the form "[module]LEVEL: text" plus a newline.
    kest::TraceListener* plain = kest::createTraceRichEdit(view, kest::TRACE_ERROR | kest::TRACE_EMPHASIS, false);
    ASSERT_NE(plain, nullptr);
    KEST_TRACE_MODULE(u"UnknownModule", kest::TRACE_EMPHASIS, u"删除文件:/tmp/x");
    KEST_TRACE_MODULE(u"UnknownModule", kest::TRACE_WARNING, u"not for this view");
    KEST_TRACE_MODULE(u"UnknownModule", kest::TRACE_ERROR, u"second");
    ASSERT_TRUE(kest::traceFlush());
    // The view is checked only after pumping until the last line shows, since traceFlush alone is
    // not waited on for the text.
    ASSERT_TRUE(pumpUntil([&] { return text().find("second") != std::string::npos; }));
    EXPECT_EQ(text(), "[UnknownModule]EMPHASIS: 删除文件:/tmp/x\n[UnknownModule]ERROR: second\n");
    kest::removeTraceListener(plain);

    // With the time prefix asked for, the prefix comes first in the line's colour.
    gtk_text_buffer_set_text(buffer, "", 0);
    kest::TraceListener* timed = kest::createTraceRichEdit(view, kest::TRACE_ALL, true);
    KEST_TRACE_MODULE(u"UnknownModule", kest::TRACE_ERROR, u"timed");
    ASSERT_TRUE(kest::traceFlush());
    ASSERT_TRUE(pumpUntil([&] { return text().find("timed") != std::string::npos; }));
    const std::string t = text();
    // The prefix takes 16 characters: '[' at offset 0, "] " at offsets 14 and 15, then the normal
    // line.
    ASSERT_GE(t.size(), 16u);
    EXPECT_EQ(t[0], '[');
    EXPECT_EQ(t.substr(14, 2), "] ");
    EXPECT_EQ(t.substr(16), "[UnknownModule]ERROR: timed\n");
    // Offset 0 lies in the prefix, and it carries the ERROR colour of its line.
    EXPECT_EQ(colour(tagAt(0), "foreground-rgba"), "#FF0000");
    kest::removeTraceListener(timed);
}

// Lines queued before and after the view's destruction must be flushed and pumped without touching
// the freed widget; the test passes by finishing.
TEST_F(TraceViewTest, DestroyedViewIsLeftAlone) {
    GtkWidget* other = gtk_text_view_new();
    g_object_ref_sink(other);
    kest::TraceListener* listener = kest::createTraceRichEdit(other, kest::TRACE_ALL, false);
    ASSERT_NE(listener, nullptr);
    KEST_TRACE_MODULE(u"UnknownModule", kest::TRACE_ERROR, u"queued before the view went");
    gtk_widget_destroy(other);
    // This drops the test's last reference, so the widget is gone before the second line is
    // traced.
    g_object_unref(other); // gone now
    KEST_TRACE_MODULE(u"UnknownModule", kest::TRACE_ERROR, u"after");
    ASSERT_TRUE(kest::traceFlush());
    pump();
    kest::removeTraceListener(listener);
}
