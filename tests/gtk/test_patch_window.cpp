/*
 * Drives a real PatchWindow on the test thread, which gtk_test_main made the window thread. The
 * fixture builds the window with handlers that only count calls or record results, then shows it
 * and pumps until its first draw so the layout is final. Tests then feed it key events, delete
 * events, button clicks, or calls from a std::thread playing the patch worker. Calls from that
 * thread are handed to the window thread, so tests pump the main loop until a flag changes and
 * join only afterwards. Boxes run modal, so g_timeout_add callbacks find topModal() and answer
 * them.
 */
#include <gtest/gtest.h>
#include <gdk/gdkkeysyms.h>

#include <atomic>
#include <thread>
#include <vector>

#include "GtkPlatform.h"
#include "GtkTestUtil.h"
#include "Modal.h"
#include "PatchWindow.h"
#include "StubPlatform.h"
#include "UiThread.h"
#include "core/Messages.h"

using namespace patcher;
using namespace patcher::gtk;
using gtktest::pump;
using gtktest::pumpUntil;

namespace {

class PatchWindowTest : public testing::Test {
protected:
    void SetUp() override {
        reopenUi();
        // Reset here rather than by construction because the table-driven tests call SetUp again
        // on the same fixture object.
        folderCalls = startCalls = ticks = closedCalls = closingCalls = 0;
        allowClose = true;
        ended.clear();
        PatchWindow::Handlers h;
        h.folderButton = [this] { ++folderCalls; };
        h.startButton = [this] { ++startCalls; };
        h.timer = [this] { ++ticks; };
        h.closed = [this] { ++closedCalls; };
        // Its return value decides whether a close by the user goes through; tests set allowClose
        // to false to refuse.
        h.closing = [this] {
            ++closingCalls;
            return allowClose;
        };
        h.workerEnded = [this](bool completed) { ended.push_back(completed); };
        window = std::make_unique<PatchWindow>(h);
        drawn = false;
        // Connected after the default handler, so the flag is set once the window has drawn. The
        // unary + turns the capture-free lambda into the plain function pointer G_CALLBACK needs.
        g_signal_connect_after(window->window(), "draw",
                               G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
                                   *static_cast<bool*>(flag) = true;
                                   return FALSE;
                               }),
                               &drawn);
        window->show();
        // Laid out and on the screen.
        ASSERT_TRUE(pumpUntil([&] { return drawn; }));
        pump();
    }
    void TearDown() override {
        // The window is destroyed first and its pending events pumped before reopenUi runs.
        window.reset();
        pump();
        reopenUi();
    }

    // Sets every text from the simplified table, or from the traditional one when traditional is
    // true, so tests can check both tables against the same layout.
    void setTexts(bool traditional) {
        window->setTitle(tableMessage(traditional, MSG_TITLE));
        const std::pair<int, int> texts[] = {{IDC_DIR_LABEL, MSG_DIR_LABEL},     {IDC_FILE_LABEL, MSG_FILE_LABEL},
                                             {IDC_TOTAL_LABEL, MSG_TOTAL_LABEL}, {IDC_START, MSG_START},
                                             {IDC_CANCEL, MSG_CANCEL},           {IDC_INSTALL_DIR, MSG_DEFAULT_DIR},
                                             {IDC_STATUS, MSG_UPDATING}};
        for (auto [id, msg] : texts) window->setItemText(id, tableMessage(traditional, msg));
        pump();
    }

    // Maps the focused widget back to a control id by trying each template id; returns 0 when the
    // focus is on none of them.
    int focusedId() {
        GtkWidget* focus = gtk_window_get_focus(window->window());
        for (int id : {1007, 1000, 1001, 1008, 1009, 1002, 1003, 1004, 2, 1006})
            if (window->control(id) == focus) return id;
        return 0;
    }

    std::unique_ptr<PatchWindow> window;
    int folderCalls = 0, startCalls = 0, ticks = 0, closedCalls = 0, closingCalls = 0;
    bool allowClose = true;
    std::vector<bool> ended;
    bool drawn = false;
};

} // namespace

TEST_F(PatchWindowTest, ControlsSitAtTheirDialogUnitRectangles) {
    const BaseUnits base = window->baseUnits();
    ASSERT_GT(base.cx, 0);
    ASSERT_GT(base.cy, 0);
    const DialogTemplate& tpl = patchDialogTemplate();
    // The client area is the template size mapped with the window's own base units. The loop below
    // checks that neither text table moves any control off its mapped rectangle.
    EXPECT_EQ(window->clientRect(), mapDialogRect(Rect{0, 0, tpl.width, tpl.height}, base));
    for (bool traditional : {false, true}) {
        setTexts(traditional);
        for (const ControlTemplate& c : tpl.controls) {
            Rect r;
            ASSERT_TRUE(window->controlRect(c.id, r)) << c.id;
            EXPECT_EQ(r, mapDialogRect(c.rect, base)) << "control " << c.id;
        }
    }
    EXPECT_FALSE(gtk_window_get_resizable(window->window()));
    EXPECT_NE(window->dumpGeometry().find("control 1006 "), std::string::npos);
}

TEST_F(PatchWindowTest, TextsOfBothTablesFitAndHaveGlyphs) {
    for (bool traditional : {false, true}) {
        setTexts(traditional);
        for (int id : {IDC_DIR_LABEL, IDC_FILE_LABEL, IDC_TOTAL_LABEL, IDC_STATUS}) {
            PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(window->control(id)));
            // An ellipsized layout means the text did not fit its label; unknown glyphs mean the
            // font lacks characters of that table.
            EXPECT_FALSE(pango_layout_is_ellipsized(layout)) << "label " << id << " traditional " << traditional;
            EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout), 0) << "label " << id;
        }
        for (int id : {IDC_BROWSE, IDC_START, IDC_CANCEL}) {
            GtkWidget* b = window->control(id);
            int minimum = 0, natural = 0;
            gtk_widget_get_preferred_width(b, &minimum, &natural);
            // A natural width above the allocated width would clip the button's caption.
            EXPECT_LE(natural, gtk_widget_get_allocated_width(b)) << "button " << id;
        }
        EXPECT_EQ(window->itemText(IDC_START), traditional ? "開始更新" : "开始更新");
        EXPECT_EQ(std::string(gtk_window_get_title(window->window())),
                  traditional ? "《Morvane》補丁更新" : "《Morvane》补丁更新");
    }
}

TEST_F(PatchWindowTest, TabOrderFollowsTheResourceAndSkipsDisabledButtons) {
    // The directory field takes the first focus even though it cannot be edited.
    EXPECT_EQ(focusedId(), IDC_INSTALL_DIR);
    EXPECT_FALSE(gtk_editable_get_editable(GTK_EDITABLE(window->control(IDC_INSTALL_DIR))));
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
        gtktest::sendKey(GTK_WIDGET(window->window()), GDK_KEY_Tab);
        seen.push_back(focusedId());
    }
    // Four Tabs visit the four tab stops and wrap back to the directory field; labels and progress
    // bars are skipped.
    EXPECT_EQ(seen, (std::vector<int>{IDC_BROWSE, IDC_START, IDC_CANCEL, IDC_INSTALL_DIR}));

    window->enableItem(IDC_START, false);
    window->enableItem(IDC_BROWSE, false);
    seen.clear();
    gtk_widget_grab_focus(window->control(IDC_INSTALL_DIR));
    for (int i = 0; i < 2; ++i) {
        gtktest::sendKey(GTK_WIDGET(window->window()), GDK_KEY_Tab);
        seen.push_back(focusedId());
    }
    // With start and browse disabled, Tab goes from the directory field straight to cancel and
    // back.
    EXPECT_EQ(seen, (std::vector<int>{IDC_CANCEL, IDC_INSTALL_DIR}));
}

TEST_F(PatchWindowTest, KeysThatCloseAndKeysThatPress) {
    struct Case {
        const char* what;
        int focus;
        bool disableFocus;
        guint key;
        guint state;
        bool closes;
        int starts, folders;
    } cases[] = {
        {"Escape on the directory", IDC_INSTALL_DIR, false, GDK_KEY_Escape, 0, true, 0, 0},
        {"Escape on start", IDC_START, false, GDK_KEY_Escape, 0, true, 0, 0},
        {"Enter on the directory", IDC_INSTALL_DIR, false, GDK_KEY_Return, 0, true, 0, 0},
        {"keypad Enter on the directory", IDC_INSTALL_DIR, false, GDK_KEY_KP_Enter, 0, true, 0, 0},
        {"Enter on cancel", IDC_CANCEL, false, GDK_KEY_Return, 0, true, 0, 0},
        {"Enter on start", IDC_START, false, GDK_KEY_Return, 0, false, 1, 0},
        {"Enter on the folder button", IDC_BROWSE, false, GDK_KEY_Return, 0, false, 0, 1},
        {"Enter on a disabled start", IDC_START, true, GDK_KEY_Return, 0, true, 0, 0},
        {"a letter", IDC_INSTALL_DIR, false, GDK_KEY_a, 0, false, 0, 0},
    };
    // Escape always closes. Enter presses an enabled start or folder button and closes otherwise,
    // as on a disabled start. A letter on the read-only field changes nothing. TearDown and SetUp
    // give each case a fresh window and zeroed counters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        gtk_widget_grab_focus(window->control(c.focus));
        if (c.disableFocus) window->enableItem(c.focus, false);
        gtktest::sendKey(GTK_WIDGET(window->window()), c.key, c.state);
        pump();
        EXPECT_EQ(window->isClosed(), c.closes);
        // The closed handler runs exactly once when the key closes, and never for a key that only
        // presses a button.
        EXPECT_EQ(closedCalls, c.closes ? 1 : 0);
        EXPECT_EQ(startCalls, c.starts);
        EXPECT_EQ(folderCalls, c.folders);
    }
}

TEST_F(PatchWindowTest, CloseBoxAndCancelButtonClose) {
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    // The event holds its own reference to the GdkWindow, which gdk_event_free releases again.
    ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window->window()))));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
    EXPECT_TRUE(window->isClosed());
    // Closing hides the window; the object stays alive until TearDown resets it.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->window())));
    window->close(); // a second close does nothing
    EXPECT_EQ(closedCalls, 1);

    TearDown();
    SetUp();
    gtk_button_clicked(GTK_BUTTON(window->control(IDC_CANCEL)));
    EXPECT_TRUE(window->isClosed());
}

TEST_F(PatchWindowTest, TheUserClosesOnlyWhenTheClosingHandlerAgrees) {
    allowClose = false; // a run is under way and the user answers No
    gtk_button_clicked(GTK_BUTTON(window->control(IDC_CANCEL)));
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window->window()))));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
    // Both the cancel click and the delete event asked the handler, and each refusal left the
    // window open.
    EXPECT_EQ(closingCalls, 2);
    EXPECT_FALSE(window->isClosed());
    allowClose = true;
    gtk_button_clicked(GTK_BUTTON(window->control(IDC_CANCEL)));
    EXPECT_TRUE(window->isClosed());
    // Once the handler agrees, the same click closes the window, on the third question.
    EXPECT_EQ(closingCalls, 3);

    // The worker's own close request is not asked about.
    TearDown();
    SetUp();
    allowClose = false;
    // A requestClose from another thread closes even with allowClose false and never consults the
    // closing handler. The close reaches the window thread only while the loop is pumped.
    std::thread worker([&] { window->requestClose(); });
    worker.join();
    EXPECT_TRUE(pumpUntil([&] { return window->isClosed(); }));
    EXPECT_EQ(closingCalls, 0);
}

TEST_F(PatchWindowTest, TheWorkersEndIsHandedToTheWindowThread) {
    // Posting does not wait for the window thread, so joining before pumping is fine here.
    std::thread worker([&] { window->postWorkerEnded(false); });
    worker.join();
    EXPECT_TRUE(pumpUntil([&] { return !ended.empty(); }));
    EXPECT_EQ(ended, std::vector<bool>{false});
    // After the window closed nothing is handed over any more.
    window->close();
    std::thread late([&] { window->postWorkerEnded(true); });
    late.join();
    // A predicate that never holds just pumps the loop for 50 ms; its false result is ignored.
    pumpUntil([] { return false; }, 50);
    EXPECT_EQ(ended.size(), 1u);
}

TEST_F(PatchWindowTest, TimerTicksUntilTheWindowCloses) {
    window->startTimer(10);
    ASSERT_TRUE(pumpUntil([&] { return ticks >= 3; }, 3000));
    window->close();
    const int after = ticks;
    // Sixty milliseconds of pumping after the close must add no tick.
    pumpUntil([] { return false; }, 60);
    EXPECT_EQ(ticks, after);
}

TEST_F(PatchWindowTest, ProgressFromAnotherThreadIsClampedToTheRange) {
    struct Step {
        int id;
        bool setRange;
        int a, b; // range low/high, or position in a
        int expected;
    } steps[] = {
        {IDC_FILE_PROGRESS, true, 0, 100, 0}, // a new range keeps position 0
        {IDC_FILE_PROGRESS, false, 25, 0, 25},   {IDC_FILE_PROGRESS, false, 150, 0, 100},
        {IDC_FILE_PROGRESS, false, -5, 0, 0},    {IDC_FILE_PROGRESS, false, 80, 0, 80},
        {IDC_FILE_PROGRESS, true, 0, 50, 50}, // a smaller range pulls the position in
        {IDC_TOTAL_PROGRESS, true, 10, 20, 10},  {IDC_TOTAL_PROGRESS, false, 15, 0, 15},
        {IDC_TOTAL_PROGRESS, true, 0, 0, 0},     {IDC_TOTAL_PROGRESS, false, 3, 0, 0},
        {IDC_TOTAL_PROGRESS, true, 0, 65535, 0}, {IDC_TOTAL_PROGRESS, false, 65535, 0, 65535},
    };
    // Worked steps: with range 0..100, 150 clamps to 100 and -5 to 0. Shrinking the range to 0..50
    // pulls the held 80 down to 50. Range 10..20 starts at its low end, 10. Range 0..0 forces
    // every position to 0, and 65535 is the top of the uint16_t range.
    std::vector<int> got;
    std::atomic<bool> done{false};
    // The worker's calls are handed to the window thread, so the test pumps until done and only
    // then joins.
    std::thread worker([&] {
        for (const Step& s : steps) {
            if (s.setRange)
                window->setProgressRange(s.id, uint16_t(s.a), uint16_t(s.b));
            else
                window->setProgressPos(s.id, s.a);
            // got is written only by the worker and read only after join.
            got.push_back(window->getProgressPos(s.id));
        }
        done = true;
    });
    const bool finished = pumpUntil([&] { return done.load(); });
    worker.join();
    ASSERT_TRUE(finished);
    ASSERT_EQ(got.size(), std::size(steps));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], steps[i].expected) << "step " << i;
    // Both bars end at the top of their last range, 50 of 0..50 and 65535 of 0..65535, so each
    // shows a full fraction.
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(window->control(IDC_FILE_PROGRESS))), 1.0);
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(window->control(IDC_TOTAL_PROGRESS))), 1.0);
}

TEST_F(PatchWindowTest, CloseRequestFromTheWorkerEndsLaterHandOvers) {
    std::atomic<int> stage{0};
    int posAfterClose = -1;
    std::thread worker([&] {
        window->setProgressPos(IDC_FILE_PROGRESS, 40);
        window->requestClose();
        stage = 1;
        // The window thread is gone for the worker from here on: nothing blocks.
        while (!window->isClosed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        window->setProgressPos(IDC_FILE_PROGRESS, 90);
        // After the close the worker's set is dropped and reads give 0, while the window keeps the
        // 40 set before the close request.
        posAfterClose = window->getProgressPos(IDC_FILE_PROGRESS);
        stage = 2;
    });
    const bool finished = pumpUntil([&] { return stage.load() == 2; });
    worker.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(closedCalls, 1);
    EXPECT_EQ(posAfterClose, 0);
    EXPECT_EQ(window->progress(IDC_FILE_PROGRESS).pos, 40);
}

TEST_F(PatchWindowTest, AboutBoxFromTheWindowMenu) {
    std::string title, version;
    int aboutSeen = 0;
    // Polls every 20 ms until the about box is the top modal, then answers it OK and stops
    // polling; aboutSeen counts the answered boxes.
    g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
            auto* seen = static_cast<int*>(data);
            if (GtkDialog* d = topModal()) {
                ++*seen;
                gtk_dialog_response(d, GTK_RESPONSE_OK);
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        &aboutSeen);
    // Alt+Space opens the window menu; its only item opens the box.
    gtktest::sendKey(GTK_WIDGET(window->window()), GDK_KEY_space, GDK_MOD1_MASK);
    pump();
    GtkWidget* menu = nullptr;
    // The last menu attached to the window is the window menu that Alt+Space opened.
    for (GList* l = gtk_menu_get_for_attach_widget(GTK_WIDGET(window->window())); l; l = l->next)
        menu = GTK_WIDGET(l->data);
    ASSERT_NE(menu, nullptr);
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    ASSERT_EQ(g_list_length(items), 1u);
    // The resource's '&A' mnemonic appears as GTK's '_A'.
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->data)), "关于 Patch(_A)...");
    gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
    g_list_free(items);
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    ASSERT_TRUE(pumpUntil([&] { return aboutSeen == 1; }));
    EXPECT_FALSE(window->isClosed());
}

TEST_F(PatchWindowTest, AboutBoxLayoutAndTexts) {
    struct Seen {
        std::string title;
        std::vector<std::string> labels;
        bool transientForWindow = false;
        GtkWindow* window;
    } seen;
    seen.window = window->window();
    g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
            auto* s = static_cast<Seen*>(data);
            GtkDialog* d = topModal();
            if (!d) return G_SOURCE_CONTINUE;
            s->title = gtk_window_get_title(GTK_WINDOW(d));
            s->transientForWindow = gtk_window_get_transient_for(GTK_WINDOW(d)) == s->window;
            // Walks the whole widget tree depth-first and records each label's text in order,
            // including the label inside the OK button.
            std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
                if (GTK_IS_LABEL(w)) s->labels.push_back(gtk_label_get_text(GTK_LABEL(w)));
                if (GTK_IS_CONTAINER(w)) {
                    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
                    for (GList* l = children; l; l = l->next) walk(GTK_WIDGET(l->data));
                    g_list_free(children);
                }
            };
            walk(GTK_WIDGET(d));
            gtk_dialog_response(d, GTK_RESPONSE_OK);
            return G_SOURCE_REMOVE;
        },
        &seen);
    // showAbout returns only after the timeout answered the box, so seen is filled when the checks
    // below run.
    window->showAbout();
    EXPECT_EQ(seen.title, "About Patch");
    EXPECT_TRUE(seen.transientForWindow);
    EXPECT_EQ(seen.labels, (std::vector<std::string>{"Patch V1.0", "Copyright (C) 2026", "OK"}));
}

namespace {

// What answerBox saw of the top modal box; response is the answer it gives.
struct BoxSeen {
    std::string title, text;
    GtkWindow* parent = nullptr;
    bool modal = false;
    int response = GTK_RESPONSE_NONE;
    int shown = 0;
};

// Returns G_SOURCE_CONTINUE until a modal box is up, so the timeout keeps polling; then it records
// that box once and removes itself.
gboolean answerBox(gpointer data) {
    auto* s = static_cast<BoxSeen*>(data);
    GtkDialog* d = topModal();
    if (!d) return G_SOURCE_CONTINUE;
    ++s->shown;
    s->title = gtk_window_get_title(GTK_WINDOW(d));
    gchar* text = nullptr;
    // g_object_get hands back a copy of the "text" property, which is freed once copied into
    // s->text.
    g_object_get(d, "text", &text, nullptr);
    s->text = text ? text : "";
    g_free(text);
    s->parent = gtk_window_get_transient_for(GTK_WINDOW(d));
    s->modal = gtk_window_get_modal(GTK_WINDOW(d));
    gtk_dialog_response(d, s->response);
    return G_SOURCE_REMOVE;
}

} // namespace

TEST_F(PatchWindowTest, MessageBoxesFromTheWorkerWaitForTheAnswer) {
    gtktest::StubPlatform base;
    GtkPlatform platform(base);
    platform.setWindow(window.get());
    struct Case {
        Buttons buttons;
        int response;
        Answer expected;
        bool owned;
    } cases[] = {
        {Buttons::Ok, GTK_RESPONSE_OK, Answer::Ok, true},
        {Buttons::Ok, GTK_RESPONSE_DELETE_EVENT, Answer::Ok, false},
        {Buttons::OkCancel, GTK_RESPONSE_OK, Answer::Ok, true},
        {Buttons::OkCancel, GTK_RESPONSE_CANCEL, Answer::Cancel, false},
        {Buttons::OkCancel, GTK_RESPONSE_DELETE_EVENT, Answer::Cancel, true},
        {Buttons::YesNo, GTK_RESPONSE_YES, Answer::Yes, false},
        {Buttons::YesNo, GTK_RESPONSE_NO, Answer::No, true},
        {Buttons::YesNo, GTK_RESPONSE_DELETE_EVENT, Answer::No, false},
    };
    // Closing a box by its frame (GTK_RESPONSE_DELETE_EVENT) gives the negative answer of its
    // buttons: Ok for Ok alone, Cancel, or No. An owned box is transient for the window and modal;
    // a box without an owner is neither.
    for (const Case& c : cases) {
        BoxSeen seen;
        seen.response = c.response;
        // Registered before the worker starts, so the poll is already pending when the box's
        // nested loop runs on this thread.
        g_timeout_add(10, answerBox, &seen);
        std::atomic<bool> done{false};
        Answer answer = Answer::Ok;
        std::thread worker([&] {
            answer = platform.messageBox(c.owned ? window.get() : nullptr, message(MSG_PATCH_DONE),
                                         message(MSG_CAPTION_NOTE), c.buttons);
            done = true;
        });
        // The worker waits in messageBox until the box is answered on this thread, so the loop is
        // pumped before join.
        const bool finished = pumpUntil([&] { return done.load(); });
        worker.join();
        ASSERT_TRUE(finished);
        EXPECT_EQ(seen.shown, 1);
        EXPECT_EQ(answer, c.expected) << int(c.buttons) << " " << c.response;
        EXPECT_EQ(seen.title, "提示");
        EXPECT_EQ(seen.text, "《Morvane》更新成功! ");
        EXPECT_EQ(seen.parent, c.owned ? window->window() : nullptr);
        EXPECT_EQ(seen.modal, c.owned);
    }
}

TEST_F(PatchWindowTest, ClosingTheWindowEndsOpenBoxes) {
    gtktest::StubPlatform base;
    GtkPlatform platform(base);
    platform.setWindow(window.get());
    std::atomic<int> done{0};
    Answer first = Answer::Ok, second = Answer::Ok;
    std::thread worker([&] {
        first = platform.messageBox(window.get(), u"a", u"b", Buttons::OkCancel);
        done = 1;
        second = platform.messageBox(nullptr, u"c", u"d", Buttons::YesNo); // after closing: at once
        done = 2;
    });
    // The user closes the window while the box is up (boxes run in a nested
    // loop, so the close comes from a timer of that loop).
    g_timeout_add(
        10,
        +[](gpointer w) -> gboolean {
            if (!topModal()) return G_SOURCE_CONTINUE;
            static_cast<PatchWindow*>(w)->close();
            return G_SOURCE_REMOVE;
        },
        window.get());
    const bool finished = pumpUntil([&] { return done.load() == 2; });
    worker.join();
    ASSERT_TRUE(finished);
    // The close ended the open OkCancel box with Cancel, and the later YesNo box returned No at
    // once without showing; no nested modal loop is left running.
    EXPECT_EQ(first, Answer::Cancel);
    EXPECT_EQ(second, Answer::No);
    EXPECT_EQ(runningModals(), 0);
}

TEST_F(PatchWindowTest, FolderBrowserCancelledGivesEmptyText) {
    gtktest::StubPlatform base;
    GtkPlatform platform(base);
    BoxSeen seen;
    seen.response = GTK_RESPONSE_CANCEL;
    g_timeout_add(
        10,
        +[](gpointer data) -> gboolean {
            auto* s = static_cast<BoxSeen*>(data);
            GtkDialog* d = topModal();
            if (!d) return G_SOURCE_CONTINUE;
            ++s->shown;
            s->title = gtk_window_get_title(GTK_WINDOW(d));
            // modal is reused here to record that the box is a folder chooser.
            s->modal = GTK_IS_FILE_CHOOSER(d) &&
                       gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
            gtk_dialog_response(d, s->response);
            return G_SOURCE_REMOVE;
        },
        &seen);
    // browseForFolder runs on the test thread itself, and a cancelled chooser yields an empty
    // string.
    EXPECT_EQ(platform.browseForFolder(message(MSG_BROWSE_TITLE)), u"");
    EXPECT_EQ(seen.shown, 1);
    EXPECT_EQ(seen.title, "选择文件夹");
    EXPECT_TRUE(seen.modal); // a folder chooser
}
