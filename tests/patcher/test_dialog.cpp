/*
 * Tests the patch dialog CPatchDlg and the CPatchApp start-up against FakePlatform and FakeView,
 * which record message boxes, registry values, mutexes, waits, threads and control texts instead
 * of showing or doing anything. The Dialog fixture builds a patch description resource going from
 * version 5 to 9 and a game folder whose version file matches it. Tests then call the handlers in
 * the order a window would: onInitDialog first, then folder, start, worker-end, timer and cancel
 * events. The status queue and the selected message table are process-wide, so the fixture and the
 * app test reset both.
 */
#include <gtest/gtest.h>

#include "FakePlatform.h"
#include "core/Messages.h"
#include "core/PatchApp.h"
#include "core/PatchDlg.h"
#include "core/PatchWorker.h"
#include "core/StatusQueue.h"
#include "kest/base/Path.h"

namespace patcher::testing {
namespace {

// Lines left in the shared queue by one test would otherwise show up in the next test's timer
// ticks.
void drainStatusQueue() {
    WString line;
    while (statusQueue().try_pop(line)) {}
}

class Dialog : public ::testing::Test {
protected:
    // Members are built in declaration order, so dir exists before platform takes its path, and
    // platform and view exist before dlg binds to them.
    Dialog() : platform(dir.path()), dlg(platform, view) {
        // Expected texts come from message(), so the simplified table must be selected whatever an
        // earlier test left behind.
        selectMessageTable(0x0804);
        drainStatusQueue();
        PatchInfo info;
        // The channel name and the from-version 5 match the UPDATESCHEME.XML written below, which
        // lets the version check pass for gameDir; 9 is read back as the target version in
        // InitSetsTextsAndDefaultDirectory.
        PatchInfo::make(5, 9, std::string(40, 'A'), "内测版", info);
        platform.setResource(kPatchInfoType, kPatchInfoId,
                             std::string(reinterpret_cast<const char*>(info.bytes.data()), info.bytes.size()));
        dlg.setPackageFactory(packages.factory());
        // Stored without a trailing separator, so FolderButton can show the session adding one.
        gameDir = (dir.path() / "game").u16string();
        dir.write("game/UPDATESCHEME.XML", "<u><c name=\"内测版\"><local_version ver=\"5\"/></c></u>");
    }
    ~Dialog() override { drainStatusQueue(); }

    TempDir dir;
    FakePlatform platform;
    FakeView view;
    PackageScript packages;
    CPatchDlg dlg;
    WString gameDir;
};

TEST_F(Dialog, InitSetsTextsAndDefaultDirectory) {
    ASSERT_TRUE(dlg.onInitDialog());
    EXPECT_EQ(view.texts[IDC_INSTALL_DIR], message(MSG_DEFAULT_DIR));
    EXPECT_EQ(view.texts[IDC_STATUS], u"");
    EXPECT_EQ(view.title, message(MSG_TITLE));
    const std::pair<int, int> labels[] = {{IDC_DIR_LABEL, MSG_DIR_LABEL},
                                          {IDC_FILE_LABEL, MSG_FILE_LABEL},
                                          {IDC_TOTAL_LABEL, MSG_TOTAL_LABEL},
                                          {IDC_START, MSG_START},
                                          {IDC_CANCEL, MSG_CANCEL}};
    for (auto [id, msg] : labels) EXPECT_EQ(view.texts[id], message(msg)) << id;
    // A zero period means no timer was started, as InitStopsWithoutPatchDescription checks.
    EXPECT_EQ(view.timerPeriod, 100u);
    EXPECT_EQ(dlg.session().info.toVersion(), 9u);
    // No interrupted run is recorded in the registry, so init shows no box.
    EXPECT_TRUE(platform.boxes.empty());
}

TEST_F(Dialog, InitTakesRememberedDirectory) {
    struct Case {
        WString value;
        bool taken;
    } cases[] = {
        {u"/srv/game/", true},
        {WString(511, u'x'), true},  // 1022 bytes + NUL fit in 1024
        {WString(512, u'x'), false}, // 1026 bytes do not
    };
    for (const Case& c : cases) {
        FakeView v;
        CPatchDlg d(platform, v);
        // The remembered directory is read from the value "Path" under the key given by
        // MSG_REG_KEY, so the key changes with the selected table.
        platform.registry[message(MSG_REG_KEY)][u"Path"] = c.value;
        ASSERT_TRUE(d.onInitDialog());
        // A value too long for the buffer falls back to the default directory rather than being
        // cut.
        EXPECT_EQ(v.texts[IDC_INSTALL_DIR], c.taken ? c.value : WString(message(MSG_DEFAULT_DIR)));
    }
}

TEST_F(Dialog, InitStopsWithoutPatchDescription) {
    // Without the patch description, init fails, asks the platform to exit with code 0 and never
    // starts the timer.
    platform.resources.clear();
    EXPECT_FALSE(dlg.onInitDialog());
    EXPECT_EQ(platform.exits, std::vector<int>{0});
    EXPECT_EQ(view.timerPeriod, 0u);
}

TEST_F(Dialog, FolderButton) {
    ASSERT_TRUE(dlg.onInitDialog());
    // browseResult is still empty, so the browse counts as cancelled: a box owned by the dialog
    // asks for a directory and the session keeps the default.
    dlg.onFolderButton(); // cancelled
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(platform.boxes[0].text, message(MSG_CHOOSE_DIR));
    EXPECT_TRUE(platform.boxes[0].owned);
    EXPECT_EQ(dlg.session().installDir, message(MSG_DEFAULT_DIR));

    platform.boxes.clear();
    platform.browseResult = gameDir;
    dlg.onFolderButton();
    EXPECT_TRUE(platform.boxes.empty()); // the version check passed
    EXPECT_EQ(view.texts[IDC_INSTALL_DIR], gameDir);
    // The session stores the folder with a trailing separator, while the field keeps the chosen
    // text until refreshFields copies the session value back.
    EXPECT_EQ(dlg.session().installDir, gameDir + kest::kPathSeparator);
    dlg.refreshFields();
    EXPECT_EQ(view.texts[IDC_INSTALL_DIR], gameDir + kest::kPathSeparator);

    // A folder without a version file: the check's message at once.
    platform.browseResult = dir.wpath();
    // The version file lies in the game subfolder, so the temp folder itself has none.
    dlg.onFolderButton();
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(platform.boxes[0].text, message(MSG_VERSION_MISSING));
}

TEST_F(Dialog, StartRefusals) {
    ASSERT_TRUE(dlg.onInitDialog());
    // An empty directory is refused before any version check.
    dlg.setInstallDir(u"");
    EXPECT_EQ(dlg.onStartButton(), StartResult::NoDirectory);
    EXPECT_EQ(platform.boxTexts(), std::vector<WString>{message(MSG_CHOOSE_DIR)});

    platform.boxes.clear();
    dlg.setInstallDir(dir.wpath());
    EXPECT_EQ(dlg.onStartButton(), StartResult::VersionRefused);
    EXPECT_EQ(platform.boxTexts(), std::vector<WString>{message(MSG_VERSION_MISSING)});
    // Refusals happen before any thread is started or mutex opened.
    EXPECT_EQ(platform.threadsStarted, 0);
    EXPECT_TRUE(platform.openedMutexes.empty());
}

TEST_F(Dialog, StartWaitsForUpdaterAndGame) {
    struct Case {
        const char* what;
        std::map<WString, std::deque<WaitResult>> mutexes;
        std::deque<Answer> answers;
        StartResult result;
        int questions; // boxes with message 20
        int waits;
    } cases[] = {
        {"nothing runs", {}, {}, StartResult::Started, 0, 0},
        {"game runs, user gives up",
         {{WString(kGameMutex), {WaitResult::Timeout}}},
         {Answer::Yes, Answer::No},
         StartResult::ClientRunning,
         2,
         1},
        {"game ends after two waits",
         {{WString(kGameMutex), {WaitResult::Timeout, WaitResult::Acquired}}},
         {Answer::Yes, Answer::Yes},
         StartResult::Started,
         2,
         2},
        {"updater runs, user says no", {{WString(kUpdaterMutex), {}}}, {Answer::No}, StartResult::ClientRunning, 1, 0},
        {"both run, both end",
         {{WString(kUpdaterMutex), {WaitResult::Failed}}, {WString(kGameMutex), {}}},
         {Answer::Yes, Answer::Yes},
         StartResult::Started,
         2,
         2},
    };
    // Each case gets its own platform: mutexes maps a name to the wait results it yields in turn,
    // and answers supplies the replies to question boxes in order; e.g. "game runs, user gives up"
    // answers Yes, waits once with Timeout, then answers No, giving two questions and one wait.
    for (const Case& c : cases) {
        FakePlatform p(dir.path());
        p.resources = platform.resources;
        p.mutexes = c.mutexes;
        p.answers = c.answers;
        FakeView v;
        CPatchDlg d(p, v);
        d.setPackageFactory(packages.factory());
        ASSERT_TRUE(d.onInitDialog());
        d.setInstallDir(gameDir);
        EXPECT_EQ(d.onStartButton(), c.result) << c.what;
        int questions = 0;
        for (const Box& b : p.boxes) {
            if (b.text == message(MSG_CLOSE_CLIENT)) {
                ++questions;
                EXPECT_EQ(b.caption, message(MSG_CAPTION_NOTE));
                EXPECT_FALSE(b.owned);
                EXPECT_EQ(b.buttons, Buttons::YesNo);
            }
        }
        EXPECT_EQ(questions, c.questions) << c.what;
        EXPECT_EQ(p.waits, c.waits) << c.what;
        if (c.waits) {
            // Every wait uses a 32 ms timeout.
            EXPECT_EQ(p.lastWaitMs, 32u);
        }
        const bool started = c.result == StartResult::Started;
        EXPECT_EQ(p.threadsStarted, started ? 1 : 0) << c.what;
        EXPECT_EQ(v.isEnabled(IDC_START), !started) << c.what;
        EXPECT_EQ(v.isEnabled(IDC_BROWSE), !started) << c.what;
        if (started) {
            EXPECT_EQ(v.statusShown.back(), message(MSG_UPDATING)) << c.what;
        }
        if (c.result == StartResult::ClientRunning) {
            // A refused start leaves no state that would turn the next try into Busy.
            EXPECT_EQ(d.onStartButton(), StartResult::ClientRunning) << "may try again: " << c.what;
        }
    }
}

TEST_F(Dialog, SecondStartIsRefusedAndThreadFailureReported) {
    ASSERT_TRUE(dlg.onInitDialog());
    dlg.setInstallDir(gameDir);
    platform.failThreads = true;
    // A failed thread start does not mark the dialog busy, so the next start succeeds.
    EXPECT_EQ(dlg.onStartButton(), StartResult::ThreadFailed);
    platform.failThreads = false;
    EXPECT_EQ(dlg.onStartButton(), StartResult::Started);
    platform.boxes.clear();
    // While a worker runs, a further start only shows MSG_BUSY.
    EXPECT_EQ(dlg.onStartButton(), StartResult::Busy);
    EXPECT_EQ(platform.boxTexts(), std::vector<WString>{message(MSG_BUSY)});
    EXPECT_EQ(platform.threadsStarted, 1);
}

TEST_F(Dialog, LocksAreHeldForTheRun) {
    // Nobody runs: the patcher takes both names, so neither program can start
    // until it ends.
    ASSERT_TRUE(dlg.onInitDialog());
    dlg.setInstallDir(gameDir);
    EXPECT_EQ(dlg.onStartButton(), StartResult::Started);
    // With neither program running, the updater name is created before the game name and nothing
    // is opened.
    EXPECT_EQ(platform.createdMutexes, (std::vector<WString>{WString(kUpdaterMutex), WString(kGameMutex)}));
    EXPECT_TRUE(platform.openedMutexes.empty());

    // A retry after a failed run keeps them: nothing is asked or taken again.
    dlg.onWorkerEnded(false);
    EXPECT_EQ(dlg.onStartButton(), StartResult::Started);
    EXPECT_EQ(platform.createdMutexes.size(), 2u);
    EXPECT_EQ(platform.threadsStarted, 2);
}

TEST_F(Dialog, AFailedRunCanBeStartedAgain) {
    ASSERT_TRUE(dlg.onInitDialog());
    dlg.setInstallDir(gameDir);
    EXPECT_EQ(dlg.onStartButton(), StartResult::Started); // fails: the patcher carries no package
    ASSERT_EQ(view.workerEnded, std::vector<bool>{false});
    EXPECT_FALSE(view.isEnabled(IDC_START));
    EXPECT_FALSE(view.isEnabled(IDC_BROWSE));
    // The front-end hands the end over on the window thread once the box is closed.
    dlg.onWorkerEnded(false);
    EXPECT_TRUE(view.isEnabled(IDC_START));
    EXPECT_TRUE(view.isEnabled(IDC_BROWSE));
    // One queued line is shown per tick, so ten ticks are enough to reach the final run-failed
    // message.
    for (int i = 0; i < 10; ++i) dlg.onTimer();
    EXPECT_EQ(dlg.statusText(), message(MSG_RUN_FAILED));
    EXPECT_EQ(dlg.onStartButton(), StartResult::Started);

    // A completed run leaves the buttons as they are: the window closes.
    FakeView v;
    CPatchDlg d(platform, v);
    d.onStartButton();
    v.enabled.clear();
    // This dialog never ran onInitDialog; a successful end leaves every control state untouched.
    d.onWorkerEnded(true);
    EXPECT_TRUE(v.enabled.empty());
}

TEST_F(Dialog, CancelDuringARunAsksFirst) {
    ASSERT_TRUE(dlg.onInitDialog());
    EXPECT_TRUE(dlg.onCancel()); // idle: closes without a question
    EXPECT_TRUE(platform.boxes.empty());
    // Marking the worker as started makes cancel ask first: the No answer keeps the dialog open,
    // the Yes answer lets it close.
    dlg.session().workerStarted = true;
    platform.answers = {Answer::No, Answer::Yes};
    EXPECT_FALSE(dlg.onCancel());
    EXPECT_TRUE(dlg.onCancel());
    ASSERT_EQ(platform.boxes.size(), 2u);
    EXPECT_EQ(platform.boxes[0].text, message(MSG_CANCEL_RUN));
    EXPECT_EQ(platform.boxes[0].buttons, Buttons::YesNo);
    EXPECT_TRUE(platform.boxes[0].owned);
}

TEST_F(Dialog, AnInterruptedRunIsReportedAtTheNextStart) {
    // A non-empty PatchRunning value is the folder of a run that never cleared it, shown as the
    // detail below the interrupted message.
    platform.registry[message(MSG_REG_KEY)][u"PatchRunning"] = u"/games/morvane/";
    ASSERT_TRUE(dlg.onInitDialog());
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(firstLine(platform.boxes[0].text), message(MSG_INTERRUPTED));
    EXPECT_EQ(detailLines(platform.boxes[0].text), "/games/morvane/");
    EXPECT_EQ(platform.boxes[0].caption, message(MSG_CAPTION_NOTE));

    // A run that ended (either way) leaves the value empty: nothing to say.
    platform.boxes.clear();
    platform.registry[message(MSG_REG_KEY)][u"PatchRunning"] = u"";
    FakeView v;
    CPatchDlg d(platform, v);
    ASSERT_TRUE(d.onInitDialog());
    EXPECT_TRUE(platform.boxes.empty());
}

TEST_F(Dialog, TimerShowsOneLinePerTick) {
    ASSERT_TRUE(dlg.onInitDialog());
    statusQueue().push(u"one");
    statusQueue().push(u"two");
    dlg.onTimer();
    EXPECT_EQ(view.texts[IDC_STATUS], u"one");
    dlg.onTimer();
    EXPECT_EQ(view.texts[IDC_STATUS], u"two");
    // An empty queue leaves the last shown line in place.
    dlg.onTimer();
    EXPECT_EQ(view.texts[IDC_STATUS], u"two");
    EXPECT_EQ(dlg.statusText(), u"two");
}

TEST(PatchApp, SingleInstanceAndTableChoice) {
    TempDir dir;
    FakePlatform platform(dir.path());
    // This locale selects the traditional table as soon as the app is built.
    platform.locale = 0x0C04;
    CPatchApp app(platform);
    EXPECT_TRUE(traditionalTable());
    int dialogs = 0;
    EXPECT_EQ(app.initInstance([&] { ++dialogs; }), AppResult::WindowClosed);
    EXPECT_TRUE(platform.controlsInitialised);
    // The single-instance mutex is created after the common controls are initialised, and the
    // dialog runs once.
    EXPECT_EQ(platform.createdMutexes, std::vector<WString>{u"quarlenmvnPatchMutex"});
    EXPECT_EQ(dialogs, 1);

    // An existing instance gets an information box with no owner window and no dialog.
    platform.createResult = MutexCreate::AlreadyExists;
    EXPECT_EQ(app.initInstance([&] { ++dialogs; }), AppResult::AnotherInstance);
    EXPECT_EQ(dialogs, 1);
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(u8(platform.boxes[0].text), "已經有一個《Morvane》補丁程式正在運行！");
    EXPECT_EQ(platform.boxes[0].caption, message(MSG_CAPTION_INFO));
    EXPECT_FALSE(platform.boxes[0].owned);

    // Any other failure of the creation is ignored.
    platform.createResult = MutexCreate::Failed;
    EXPECT_EQ(app.initInstance([&] { ++dialogs; }), AppResult::WindowClosed);
    EXPECT_EQ(dialogs, 2);
    // The table is global, so the simplified one is restored for later tests.
    selectMessageTable(0x0804);
}

} // namespace
} // namespace patcher::testing
