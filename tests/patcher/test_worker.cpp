/*
 * Tests PatchThreadProc, the patch run driven through CPatchDlg. The run copies the embedded
 * package to a temporary file, checks its digest against the session's record and opens it through
 * the package factory. It then walks the package's list, extracting plain entries and merging
 * package entries into installed packages, and writes the scheme file last. PatchRun wires one
 * run's world: FakePlatform records boxes, registry, shell opens and temporary names; FakeView
 * records progress; PackageScript scripts the package and logs each call. Status lines pass
 * through the shared statusQueue, which is drained before and after each run. ScriptedEnv replaces
 * the file environment to script errors, free space and a kill.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "FakePlatform.h"
#include "OsCodes.h"
#include "core/Messages.h"
#include "core/PatchDlg.h"
#include "core/PatchWorker.h"
#include "core/StatusQueue.h"
#include "kest/base/Env.h"
#include "kest/base/Path.h"

namespace patcher::testing {
namespace {

// try_pop returns false once the queue is empty, so this collects every pending line without ever
// blocking.
std::vector<WString> drainStatusQueue() {
    std::vector<WString> lines;
    WString line;
    while (statusQueue().try_pop(line)) lines.push_back(line);
    return lines;
}

// Stands in for the embedded package resource. PatchRun writes its real digest into the record, so
// the digest check passes unless a case changes it.
const std::string kPackageBytes = "embedded patch package bytes";

// The expected digest is computed the same way the run computes it, over a copy written to the
// temporary directory.
std::string digestOf(const TempDir& dir, std::string_view bytes) {
    fs::path copy = dir.write("digest.bin", bytes);
    WString digest;
    EXPECT_TRUE(computeFileDigest(copy.u16string(), digest));
    return u8(digest);
}

// One patch run's world: a temporary directory with the installation
// "game", the scripted platform, window and packages, and the dialog.
struct PatchRun {
    TempDir dir;
    // Members are built in declaration order, so dir exists before platform uses its path, and
    // platform and view exist before dlg takes references to them.
    FakePlatform platform{dir.path() / "tmp"};
    FakeView view;
    PackageScript packages;
    CPatchDlg dlg{platform, view};
    // The directory ends in the separator, as checkVersion leaves it, so a relative name can be
    // appended directly.
    WString installDir = (dir.path() / "game").u16string() + kest::kPathSeparator;

    // Selects the message table the expected texts use and drops status lines left by any earlier
    // run. It then creates tmp and game, installs the package resource, and sets the record to
    // range 5..9 with the package's true digest.
    PatchRun() {
        selectMessageTable(0x0804);
        drainStatusQueue();
        fs::create_directories(dir.path() / "tmp");
        fs::create_directories(dir.path() / "game");
        platform.setResource(kPackageType, kPackageId, kPackageBytes);
        setDigest(digestOf(dir, kPackageBytes));
        dlg.session().installDir = installDir;
        dlg.setPackageFactory(packages.factory());
    }
    ~PatchRun() { drainStatusQueue(); }

    // make's result is not checked. The "empty digest" case relies on make accepting an empty
    // digest, as the session tests show.
    void setDigest(const std::string& digest) { PatchInfo::make(5, 9, digest, "内测版", dlg.session().info); }
    // A path below the installation; '/' in rel becomes the host's separator.
    std::string game(std::string_view rel = "") const {
        std::string r(rel);
        std::replace(r.begin(), r.end(), '/', char(kest::kPathSeparator));
        return u8(installDir) + r;
    }
    // Installed files hold "installed", so tests can tell old content from the "content of
    // <entry>" the fake package writes.
    void install(const std::string& rel) { dir.write("game/" + rel, "installed"); }
    RunResult run() { return PatchThreadProc(dlg); }
};

TEST(PatchWorker, FullRun) {
    PatchRun t;
    // "(listfile)" is not handled as an entry. The scheme file is noted when met and extracted
    // after everything else. data.mpk is merged because an installed copy exists. bin\a.txt is
    // extracted into a folder that does not exist yet.
    t.packages.list = {u"(listfile)", u"UPDATESCHEME.XML", u"bin\\a.txt", u"data.mpk"};
    t.install("data.mpk");
    EXPECT_EQ(t.run(), RunResult::Completed);

    // Control 1003's range is the four listed entries. It is read back with get and advanced only
    // for bin\a.txt and data.mpk; 1002 restarts at 0 for each entry.
    const std::vector<std::string> progress = {
        "range 1002 0 100", "pos 1002 25",    "pos 1002 80", "pos 1002 100", "range 1003 0 4",
        "pos 1002 0",                                                      // UPDATESCHEME.XML: noted for later
        "pos 1002 0",       "pos 1002 100",   "get 1003",    "pos 1003 1", // bin\a.txt
        "pos 1002 0",       "pos 1002 100",   "get 1003",    "pos 1003 2", // data.mpk
        "pos 1002 100",     "pos 1003 65535",                              // the end: both bars full
    };
    EXPECT_EQ(t.view.progressLog, progress);

    // tempNames lists temporary names in creation order: the package copy first, with a "pat"
    // prefix, then the exported inner package, with "mpk".
    const std::string patchTemp = u8(t.platform.tempNames.at(0));
    const std::string mpkTemp = u8(t.platform.tempNames.at(1));
    // Takes the first three characters of the file name that follows the last separator of either
    // kind.
    const auto name = [](const std::string& path) { return path.substr(path.find_last_of("/\\") + 1, 3); };
    EXPECT_EQ(name(patchTemp), "pat");
    EXPECT_EQ(name(mpkTemp), "mpk");
    // The inner package is exported before the installed package is opened, and the merge passes
    // flag 1. Plain entries go to a .mvnpatch file beside their target. The scheme file is
    // extracted only after the installed package object is closed and released.
    const std::vector<std::string> calls = {
        "open " + patchTemp,
        "extractFile bin\\a.txt -> " + t.game("bin/a.txt.mvnpatch"),
        "extractFile data.mpk -> " + mpkTemp,
        "open " + t.game("data.mpk"),
        "merge " + t.game("data.mpk") + " <- " + mpkTemp + " flag 1",
        "close",
        "release",
        "extractFile UPDATESCHEME.XML -> " + t.game("UPDATESCHEME.XML.mvnpatch"),
        "close",
        "release",
    };
    EXPECT_EQ(t.packages.calls, calls);
    // Temporary files are deleted in reverse order of creation: the inner package copy, then the
    // patch package copy.
    EXPECT_EQ(t.platform.deleted, (std::vector<WString>{t.platform.tempNames[1], t.platform.tempNames[0]}));
    EXPECT_FALSE(fs::exists(hostPath(t.platform.tempNames[0])));

    // Success ends with one owned OK/Cancel box. With no scripted answer, the launcher is still
    // opened, with the installation as its working directory.
    ASSERT_EQ(t.platform.boxes.size(), 1u);
    EXPECT_EQ(t.platform.boxes[0].text, message(MSG_PATCH_DONE));
    EXPECT_EQ(t.platform.boxes[0].caption, message(MSG_CAPTION_NOTE));
    EXPECT_EQ(t.platform.boxes[0].buttons, Buttons::OkCancel);
    EXPECT_TRUE(t.platform.boxes[0].owned);
    ASSERT_EQ(t.platform.shellOpens.size(), 1u);
    EXPECT_EQ(u8(t.platform.shellOpens[0].first), t.game("MVNLaunch.exe"));
    EXPECT_EQ(t.platform.shellOpens[0].second, t.installDir);
    // The installation directory is remembered, and the PatchRunning mark is reset to empty.
    EXPECT_EQ(t.platform.registry[message(MSG_REG_KEY)][u"Path"], t.installDir);
    EXPECT_EQ(t.platform.registry[message(MSG_REG_KEY)][u"PatchRunning"], u"") << "the run is no longer marked";
    EXPECT_TRUE(t.view.closeRequested);
    // The worker reports true to the view only when the run completed.
    EXPECT_EQ(t.view.workerEnded, std::vector<bool>{true});
    EXPECT_EQ(t.view.positions[IDC_TOTAL_PROGRESS], 4);
    EXPECT_EQ(drainStatusQueue().back(), message(MSG_RUN_DONE));
    // A folder the installation did not have is made; the files land whole.
    EXPECT_EQ(readFile(t.dir.path() / "game/bin/a.txt"), "content of bin\\a.txt");
    EXPECT_EQ(readFile(t.dir.path() / "game/UPDATESCHEME.XML"), "content of UPDATESCHEME.XML");
    EXPECT_FALSE(fs::exists(t.dir.path() / "game/bin/a.txt.mvnpatch"));
    // Stale temporary files from earlier runs are swept exactly once per run.
    EXPECT_EQ(t.platform.staleSweeps, 1);
    EXPECT_NE(readFile(hostPath(t.platform.logPath)).find("write bin\\a.txt (10 bytes) to " + t.game("bin/a.txt")),
              std::string::npos);
}

TEST(PatchWorker, OnlyTheSchemeFile) {
    PatchRun t;
    t.packages.list = {u"(listfile)", u"UPDATESCHEME.XML"};
    EXPECT_EQ(t.run(), RunResult::Completed);
    // With only the scheme file besides "(listfile)", the range is 0..2, and a completed run still
    // sets the bar to its end.
    EXPECT_EQ(t.view.ranges[IDC_TOTAL_PROGRESS], (std::pair<int, int>{0, 2}));
    EXPECT_EQ(t.view.positions[IDC_TOTAL_PROGRESS], 2) << "a completed run leaves the bar full";
    EXPECT_TRUE(t.packages.called("extractFile UPDATESCHEME.XML"));
    EXPECT_EQ(t.platform.boxTexts(), std::vector<WString>{message(MSG_PATCH_DONE)});
}

// A scheme file absent from the list may fail to extract without failing the run. A listed one
// that fails ends the run with MSG_SCHEME_FAILED, as the next test shows.
TEST(PatchWorker, SchemeFileNotListedMayBeMissing) {
    PatchRun t;
    t.packages.list = {u"a.txt"};
    t.packages.failExtract.insert(u"UPDATESCHEME.XML");
    EXPECT_EQ(t.run(), RunResult::Completed);
    EXPECT_EQ(t.platform.boxTexts(), std::vector<WString>{message(MSG_PATCH_DONE)});
}

// The cases show the rule. An entry is merged when an installed file of that name exists and is a
// package: .mpk in any case, or .mpk.bak. The Download folder is the exception: its installed
// package is replaced, not merged. Names are matched ignoring case, but an entry leading out of
// the installation is never written.
TEST(PatchWorker, MergeOrExtract) {
    struct Case {
        const char* entry;
        const char* installedFile; // nullptr: nothing installed
        bool merged;
        const char* written; // where the entry lands when extracted (nullptr: nowhere)
        size_t files;        // files in the installation afterwards, the version file included
    } cases[] = {
        {"data\\Extra.mpk", nullptr, false, "data/Extra.mpk", 2},
        {"Download\\patch.mpk", "Download/patch.mpk", false, "Download/patch.mpk", 2},
        {"char.mpk.bak", "char.mpk.bak", true, nullptr, 2},
        {"sub\\Lower.Mpk", "sub/Lower.Mpk", true, nullptr, 2},
        {"readme.txt", "readme.txt", false, "readme.txt", 2},
        // Names are matched against the installation ignoring case, as Windows does.
        {"Data\\Model.mpk", "data/model.mpk", true, nullptr, 2},
        {"DATA\\Sub\\ReadMe.TXT", "data/sub/readme.txt", false, "data/sub/readme.txt", 2},
        {"Data\\New\\x.txt", "data/other.txt", false, "data/New/x.txt", 3},
        {"..\\outside.mpk", "../outside.mpk", false, nullptr, 0}, // never opened outside the installation
    };
    for (const Case& c : cases) {
        PatchRun t;
        t.packages.list = {w(c.entry)};
        if (c.installedFile) t.install(c.installedFile);
        t.run();
        EXPECT_EQ(t.packages.called("merge "), c.merged) << c.entry;
        // On Windows hosts the case of the opened path does not matter. Elsewhere, the merge must
        // open the installed file under its real spelling on disk.
        if (c.merged && !kest::kHostPathRules.windows) {
            EXPECT_TRUE(t.packages.called("open " + t.game(c.installedFile))) << c.entry;
        }
        if (c.written) {
            EXPECT_EQ(readFile(t.dir.path() / "game" / c.written), "content of " + std::string(c.entry)) << c.entry;
        }
        // Counts regular files under game, the scheme file written by the run included.
        size_t files = 0;
        for (const auto& e : fs::recursive_directory_iterator(t.dir.path() / "game")) files += e.is_regular_file();
        EXPECT_EQ(files, c.files) << c.entry;
    }
}

// Every early failure ends the same way. There is one owned box, captioned "patch" except for
// digest failures, which use MSG_CAPTION_ERROR. No launcher starts and no directory is saved. The
// mark is cleared, the worker reports false, MSG_RUN_FAILED is the last status line, and temporary
// files are removed.
TEST(PatchWorker, FailuresEndTheRun) {
    struct Case {
        const char* what;
        std::function<void(PatchRun&)> setup;
        int message;
        bool captionError; // caption message 7 instead of the application name
    } cases[] = {
        {"no resource", [](PatchRun& t) { t.platform.resources.clear(); }, MSG_RES_MISSING, false},
        {"empty resource", [](PatchRun& t) { t.platform.setResource(kPackageType, kPackageId, ""); }, MSG_RES_EMPTY,
         false},
        {"no data",
         [](PatchRun& t) {
             // The resource is present but yields no data.
             t.platform.resourcesWithoutData.insert({WString(kPackageType), kPackageId});
         },
         MSG_RES_DATA, false},
        {"no temporary file", [](PatchRun& t) { t.platform.failTempNames = true; }, MSG_TEMP_FAILED, false},
        {"digest mismatch", [](PatchRun& t) { t.setDigest(std::string(40, '0')); }, MSG_DIGEST_MISMATCH, true},
        {"lower-case digest",
         [](PatchRun& t) {
             // Lower-casing the true digest is enough to fail, so the comparison does not ignore
             // case.
             std::string d = t.dlg.session().info.packageDigest();
             for (char& ch : d) ch = char(std::tolower(static_cast<unsigned char>(ch)));
             t.setDigest(d);
         },
         MSG_DIGEST_MISMATCH, true},
        {"empty digest", [](PatchRun& t) { t.setDigest(""); }, MSG_DIGEST_MISMATCH, true},
        {"no package object", [](PatchRun& t) { t.packages.failCreate = true; }, MSG_PKG_OBJECT, false},
        {"package not opened", [](PatchRun& t) { t.packages.failOpenPatch = true; }, MSG_PKG_OPEN, false},
        {"entry not extracted", [](PatchRun& t) { t.packages.failExtract.insert(u"a.txt"); }, MSG_EXTRACT_FAILED,
         false},
        {"listed scheme not extracted", [](PatchRun& t) { t.packages.failExtract.insert(u"UPDATESCHEME.XML"); },
         MSG_SCHEME_FAILED, false},
    };
    for (const Case& c : cases) {
        PatchRun t;
        t.packages.list = {u"(listfile)", u"a.txt", u"UPDATESCHEME.XML"};
        c.setup(t);
        EXPECT_EQ(t.run(), RunResult::Failed) << c.what;
        ASSERT_EQ(t.platform.boxes.size(), 1u) << c.what;
        EXPECT_EQ(firstLine(t.platform.boxes[0].text), message(c.message)) << c.what;
        EXPECT_EQ(t.platform.boxes[0].caption, c.captionError ? WString(message(MSG_CAPTION_ERROR)) : u"patch")
            << c.what;
        EXPECT_TRUE(t.platform.boxes[0].owned) << c.what;
        EXPECT_FALSE(t.view.closeRequested) << c.what;
        EXPECT_TRUE(t.platform.shellOpens.empty()) << c.what;
        EXPECT_EQ(t.platform.registry[message(MSG_REG_KEY)].count(u"Path"), 0u) << c.what;
        EXPECT_EQ(t.platform.registry[message(MSG_REG_KEY)][u"PatchRunning"], u"") << c.what;
        // The box names the run's log; the window may start again.
        EXPECT_NE(detailLines(t.platform.boxes[0].text).find(u8(t.platform.logPath)), std::string::npos) << c.what;
        EXPECT_EQ(t.view.workerEnded, std::vector<bool>{false}) << c.what;
        EXPECT_EQ(drainStatusQueue().back(), message(MSG_RUN_FAILED)) << c.what;
        // Every temporary file goes, whatever the failure.
        for (const WString& temp : t.platform.tempNames) EXPECT_FALSE(fs::exists(hostPath(temp))) << c.what;
        // Some failures happen before any package object exists, so there may be no calls at all.
        // When there are calls, the last one releases the package.
        if (!t.packages.calls.empty()) {
            EXPECT_EQ(t.packages.calls.back(), "release") << c.what;
        }
    }
}

// A failed merge of a.mpk does not stop the merge of b.mpk, but the run fails. Its box has no
// owner and the error caption. The scheme file is not extracted, so the installation keeps its old
// version. The directory is still saved.
TEST(PatchWorker, FailedMergeDoesNotClaimSuccess) {
    struct Case {
        const char* what;
        std::function<void(PatchRun&)> setup;
        int message;
    } cases[] = {
        {"merge fails", [](PatchRun& t) { t.packages.failMerge.insert(w(t.game("a.mpk"))); }, MSG_MERGE_FAILED},
        {"installed package does not open", [](PatchRun& t) { t.packages.failOpen.insert(w(t.game("a.mpk"))); },
         MSG_MERGE_OPEN},
        {"inner package not exported", [](PatchRun& t) { t.packages.failExtract.insert(u"a.mpk"); }, MSG_MERGE_EXPORT},
        {"no installed package object",
         [](PatchRun& t) {
             // Wraps the factory so that its second object is null. The first object is the patch
             // package; the second would serve the installed a.mpk.
             auto inner = t.packages.factory();
             t.dlg.setPackageFactory(
                 [inner, n = 0]() mutable -> std::unique_ptr<IPatchPackage> { return ++n == 2 ? nullptr : inner(); });
         },
         MSG_PKG_OBJECT},
    };
    for (const Case& c : cases) {
        PatchRun t;
        t.packages.list = {u"(listfile)", u"a.mpk", u"b.mpk", u"UPDATESCHEME.XML"};
        t.install("a.mpk");
        t.install("b.mpk");
        // A single scripted answer, Ok, for a box the run may show.
        t.platform.answers = {Answer::Ok};
        c.setup(t);
        EXPECT_EQ(t.run(), RunResult::Failed) << c.what;
        // The failure box: no owner, caption "error"; and no success box.
        ASSERT_EQ(t.platform.boxes.size(), 1u) << c.what;
        EXPECT_EQ(firstLine(t.platform.boxes[0].text), message(c.message)) << c.what;
        EXPECT_NE(detailLines(t.platform.boxes[0].text).find("a.mpk"), std::string::npos) << c.what;
        EXPECT_EQ(t.platform.boxes[0].caption, message(MSG_CAPTION_ERROR)) << c.what;
        EXPECT_FALSE(t.platform.boxes[0].owned) << c.what;
        // The second merge still ran; the scheme file stays old.
        EXPECT_TRUE(t.packages.called("merge " + t.game("b.mpk"))) << c.what;
        EXPECT_FALSE(t.packages.called("extractFile UPDATESCHEME.XML")) << c.what;
        // Both merge entries were counted even though one failed.
        EXPECT_EQ(t.view.positions[IDC_TOTAL_PROGRESS], 2) << c.what;
        EXPECT_TRUE(t.platform.shellOpens.empty()) << c.what;
        EXPECT_FALSE(t.view.closeRequested) << c.what;
        // The package is closed, its copy deleted, the directory saved.
        EXPECT_EQ(t.packages.calls.back(), "release") << c.what;
        EXPECT_FALSE(fs::exists(hostPath(t.platform.tempNames.at(0)))) << c.what;
        EXPECT_EQ(t.platform.registry[message(MSG_REG_KEY)][u"Path"], t.installDir) << c.what;
    }
}

// Cancel at the closing prompt still completes the run and closes the window. It saves the
// directory but starts no launcher.
TEST(PatchWorker, CancelAtTheEnd) {
    PatchRun t;
    t.packages.list = {u"UPDATESCHEME.XML"};
    t.platform.answers = {Answer::Cancel};
    EXPECT_EQ(t.run(), RunResult::Completed);
    EXPECT_TRUE(t.platform.shellOpens.empty());
    EXPECT_EQ(t.platform.registry[message(MSG_REG_KEY)][u"Path"], t.installDir);
    EXPECT_TRUE(t.view.closeRequested);
}

// Path is written only when the remembered value differs from the target. Equality ignores ASCII
// case only under Windows path rules. A missing key is created, and if creating it fails, nothing
// is written.
TEST(SaveInstallDirectory, ComparesIgnoringAsciiCase) {
    const WString key = u"Software\\Ostrelle\\Morvane";
    struct Case {
        const char* what;
        bool keyExists;
        const char16_t* remembered; // nullptr: no value
        bool failCreate;
        bool written;
    } cases[] = {
        // Compared as the host compares paths: on Windows one folder, elsewhere two.
        {"same but for case", true, u"d:\\game\\", false, !kest::kHostPathRules.windows},
        {"other directory", true, u"d:\\game2\\", false, true},
        {"non-ASCII case differs", true, u"D:\\ÄGAME\\", false, true},
        {"no value", true, nullptr, false, true},
        {"no key", false, nullptr, false, true},
        {"key cannot be created", false, nullptr, true, false},
    };
    selectMessageTable(0x0804);
    TempDir dir;
    for (const Case& c : cases) {
        FakePlatform p(dir.path());
        // Using the key with operator[] creates it empty, so the key exists but has no Path value.
        if (c.keyExists) p.registry[key];
        if (c.remembered) p.registry[key][u"Path"] = c.remembered;
        p.failRegCreate = c.failCreate;
        // Stored "Ä" against target "ä": a case difference outside ASCII always counts as a
        // different directory.
        const WString target = c.what == std::string("non-ASCII case differs") ? u"D:\\äGAME\\" : u"D:\\Game\\";
        saveInstallDirectory(p, target);
        EXPECT_EQ(p.regWrites, c.written ? 1 : 0) << c.what;
        if (c.written) {
            EXPECT_EQ(p.registry[key][u"Path"], target) << c.what;
        }
    }
}

// Posts on the first call, then only when more than 1,000 ms have passed, with done/total
// truncated and capped at 100%. A total of 0 posts nothing. In 32 bits, 5001 + 0xFFFFFF00 wraps to
// 4745. 4745 - 5001 taken unsigned is 0xFFFFFF00, well over 1,000, so that step posts. The next
// step, at 4745 + 1200, posts too.
TEST(MergeProgressLines, ThrottledToOneASecond) {
    TempDir dir;
    FakePlatform p(dir.path());
    drainStatusQueue();
    MergeProgress progress;
    progress.currentMergeEntry = u"data.mpk";
    struct Step {
        uint32_t tick, done, total;
        const char* line; // nullptr: nothing posted
    } steps[] = {
        {0, 3, 7, "正在安装资源文件[data.mpk]...42%"}, // the first call always posts
        {500, 9, 7, nullptr},                          // within 1,000 ms
        {1000, 9, 7, nullptr},                         // exactly 1,000 ms
        {1001, 9, 7, "正在安装资源文件[data.mpk]...100%"},
        {5000, 1, 0, nullptr}, // total 0
        {5001, 0, 4, "正在安装资源文件[data.mpk]...0%"},
        {5001 + 0xFFFFFF00u, 4, 4, "正在安装资源文件[data.mpk]...100%"},
        {5001 + 0xFFFFFF00u + 1200u, 2, 4, "正在安装资源文件[data.mpk]...50%"}, // tick count wrapped
    };
    for (const Step& s : steps) {
        p.tick = s.tick;
        progress.onMergeProgress(p, s.done, s.total);
        std::vector<WString> lines = drainStatusQueue();
        if (!s.line) {
            EXPECT_TRUE(lines.empty()) << s.tick;
        } else {
            ASSERT_EQ(lines.size(), 1u) << s.tick;
            EXPECT_EQ(u8(lines[0]), s.line);
        }
    }
}

TEST(MergeProgressLines, LargeCountsDoNotOverflow) {
    TempDir dir;
    FakePlatform p(dir.path());
    drainStatusQueue();
    MergeProgress progress;
    // 0xFFFFFFF0 / 0xFFFFFFFF is just under 1, so the line shows 99%. A 32-bit product done*100
    // would overflow here. No entry name is set, which leaves the brackets empty.
    progress.onMergeProgress(p, 0xFFFFFFF0u, 0xFFFFFFFFu);
    std::vector<WString> lines = drainStatusQueue();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(u8(lines[0]), "正在安装资源文件[]...99%");
}

// A file system with scripted failures, installed for the life of the
// object. `fail` says, for an operation ("open", "write", "replace",
// "delete", "mkdir") on a path, which system error it fails with (0: it goes through).
// `freeBytes` gives the free space of the volume of paths that start with a
// key. `freezeAfter` simulates a kill: after that many changes, no change
// reaches the disk any more.
struct ScriptedEnv : kest::EnvWrapper {
    std::function<uint32_t(const std::string& op, const std::string& path)> fail;
    std::map<std::string, int64_t> freeBytes;
    int freezeAfter = -1;
    int changes = 0;

    // Installs itself as the default environment for its lifetime, so tests scope it in a block
    // that ends before they inspect the disk.
    ScriptedEnv() : EnvWrapper(kest::Env::Platform()) { kest::Env::setDefault(this); }
    ~ScriptedEnv() override { kest::Env::setDefault(nullptr); }

    // Counts every change that passes refuse, frozen or not. With freezeAfter = k, the first k
    // changes go through and every later one is skipped but reported as done.
    bool frozen() { return freezeAfter >= 0 && changes++ >= freezeAfter; }
    bool refuse(const std::string& op, kest::WStringView path) {
        const uint32_t code = fail ? fail(op, u8(path)) : 0;
        // The error is set on the wrapped environment, so the code under test reads it as the last
        // error of the failed call.
        if (code) target()->setLastError(code);
        return code != 0;
    }

    struct File : kest::EnvFileWrapper {
        File(std::unique_ptr<kest::EnvFile> f, ScriptedEnv& env, std::string path)
            : EnvFileWrapper(std::move(f)), m_env(env), m_path(std::move(path)) {}
        int64_t write(const void* d, size_t n) override {
            if (m_env.refuse("write", w(m_path))) return -1;
            if (m_env.frozen()) return int64_t(n); // the process is gone: nothing lands
            return EnvFileWrapper::write(d, n);
        }
        ScriptedEnv& m_env;
        std::string m_path;
    };
    std::unique_ptr<kest::EnvFile> openFile(kest::WStringView p, uint32_t flags) override {
        const bool writes = flags & kest::ENV_WRITE;
        if (writes && refuse("open", p)) return nullptr;
        // A create-always open after the freeze gets a write handle to /dev/null. The target is
        // then neither created nor truncated, while the caller sees success.
        if (writes && (flags & kest::ENV_CREATE_ALWAYS) && frozen())
            return std::make_unique<File>(EnvWrapper::openFile(u"/dev/null", kest::ENV_WRITE | kest::ENV_OPEN_EXISTING),
                                          *this, u8(p));
        auto f = EnvWrapper::openFile(p, flags);
        // Only writing handles are wrapped, so reads pass straight through.
        return f && writes ? std::make_unique<File>(std::move(f), *this, u8(p)) : std::move(f);
    }
    bool replaceFile(kest::WStringView a, kest::WStringView b) override {
        // The refusal is decided by the destination b, the file being replaced.
        if (refuse("replace", b)) return false;
        return frozen() ? true : EnvWrapper::replaceFile(a, b);
    }
    bool deleteFile(kest::WStringView p) override {
        if (refuse("delete", p)) return false;
        return frozen() ? true : EnvWrapper::deleteFile(p);
    }
    bool createDirectory(kest::WStringView p) override {
        if (refuse("mkdir", p)) return false;
        // After the freeze, directory creation reports failure rather than pretending to succeed.
        return frozen() ? false : EnvWrapper::createDirectory(p);
    }
    int64_t freeDiskSpace(kest::WStringView p) override {
        // The first key in map order that prefixes the path decides the free space; other paths
        // get the real value.
        for (const auto& [prefix, bytes] : freeBytes)
            if (u8(p).rfind(prefix, 0) == 0) return bytes;
        return EnvWrapper::freeDiskSpace(p);
    }
};

// Files the player's system marks read-only (copied from a disc) are still
// replaced, merged into and deleted. The system here refuses every change of
// a read-only file, as Windows does.
TEST(PatchWorker, ReadOnlyInstalledFilesArePatched) {
    PatchRun t;
    t.packages.list = {u"(listfile)", u"a.txt", u"b.mpk", u"(deletions)", u"UPDATESCHEME.XML"};
    // old.txt is deleted outright. After "|", gone.txt is removed from inside c.mpk. The list is
    // one item per CRLF-terminated line.
    t.packages.contents[u"(deletions)"] = "old.txt\r\nc.mpk|gone.txt\r\n";
    for (const char* f : {"a.txt", "b.mpk", "c.mpk", "old.txt"}) {
        t.install(f);
        ASSERT_TRUE(kest::env()->setReadOnly(w(t.game(f)), true));
    }
    {
        ScriptedEnv env;
        // Every change to a read-only file is refused with access denied, except making folders.
        // The run can only succeed by clearing the flag first.
        env.fail = [](const std::string& op, const std::string& p) {
            return op != "mkdir" && isReadOnly(w(p)) ? kest::test::kErrAccessDenied : 0;
        };
        // When the run fails, the first box's text is shown to explain why.
        EXPECT_EQ(t.run(), RunResult::Completed) << (t.platform.boxes.empty() ? "" : u8(t.platform.boxes[0].text));
    }
    EXPECT_EQ(readFile(t.dir.path() / "game/a.txt"), "content of a.txt");
    EXPECT_TRUE(t.packages.called("merge " + t.game("b.mpk")));
    EXPECT_TRUE(t.packages.called("remove " + t.game("c.mpk") + " : gone.txt"));
    EXPECT_FALSE(fs::exists(t.dir.path() / "game/old.txt"));
    const std::string log = readFile(hostPath(t.platform.logPath));
    EXPECT_NE(log.find("read-only flag cleared: " + t.game("a.txt")), std::string::npos) << log;
}

#ifndef _WIN32
// The failures below carry POSIX error codes and expect their texts.

TEST(PatchWorker, FailuresNameTheirCause) {
    constexpr int64_t MiB = 1024 * 1024;
    struct Case {
        const char* what;
        std::function<void(PatchRun&, ScriptedEnv&)> setup;
        int message;
        std::string detail; // expected in the lines after the message ("GAME" stands for the installation)
        bool copied;        // the patch package was copied before the failure
    } cases[] = {
        {"temporary folder short of space",
         [](PatchRun& t, ScriptedEnv& e) { e.freeBytes[(t.dir.path() / "tmp").string()] = 3 * MiB; }, MSG_DISK_FULL,
         "MB needed on ", false},
        {"installation short of space",
         [](PatchRun& t, ScriptedEnv& e) {
             // A large entry against 3 MiB free in the installation fails after the copy. The
             // detail gives the space needed and free in MB.
             t.packages.sizes[u"a.txt"] = 120 * MiB;
             e.freeBytes[t.game()] = 3 * MiB;
         },
         MSG_DISK_FULL, "disk full: 125 MB needed on GAME, 3 MB free", true},
        {"disk full while writing",
         [](PatchRun& t, ScriptedEnv& e) {
             e.fail = [g = t.game()](const std::string& op, const std::string& p) {
                 return op == "write" && p.rfind(g, 0) == 0 ? kest::test::kErrDiskFull : 0;
             };
         },
         MSG_DISK_FULL, "a.txt: No space left on device", true},
        {"installation not writable",
         [](PatchRun& t, ScriptedEnv& e) {
             e.fail = [g = t.game()](const std::string& op, const std::string& p) {
                 return op == "open" && p.rfind(g, 0) == 0 ? kest::test::kErrAccessDenied : 0;
             };
         },
         MSG_NO_PERMISSION, "a.txt: Permission denied", true},
        {"file in use",
         [](PatchRun& t, ScriptedEnv& e) {
             e.fail = [g = t.game()](const std::string& op, const std::string& p) {
                 return op == "replace" && p == g + "a.txt" ? kest::test::kErrSharing : 0;
             };
         },
         MSG_EXTRACT_FAILED, "a.txt: Device or resource busy", true},
        {"folder cannot be made",
         [](PatchRun& t, ScriptedEnv& e) {
             t.packages.list = {u"movie\\intro.bik", u"UPDATESCHEME.XML"};
             e.fail = [](const std::string& op, const std::string&) {
                 return op == "mkdir" ? kest::test::kErrReadOnlyFs : 0;
             };
         },
         MSG_NO_PERMISSION, "movie\\intro.bik: Read-only file system", true},
    };
    for (const Case& c : cases) {
        PatchRun t;
        t.packages.list = {u"(listfile)", u"a.txt", u"UPDATESCHEME.XML"};
        t.install("a.txt");
        std::string detail = c.detail;
        // "GAME" in the expected detail becomes the real installation path.
        if (detail.find("GAME") != std::string::npos) detail.replace(detail.find("GAME"), 4, t.game());
        {
            ScriptedEnv env;
            c.setup(t, env);
            EXPECT_EQ(t.run(), RunResult::Failed) << c.what;
        }
        ASSERT_EQ(t.platform.boxes.size(), 1u) << c.what;
        EXPECT_EQ(firstLine(t.platform.boxes[0].text), message(c.message)) << c.what;
        EXPECT_NE(detailLines(t.platform.boxes[0].text).find(detail), std::string::npos)
            << c.what << "\n"
            << detailLines(t.platform.boxes[0].text);
        // Whether the package was opened tells whether the failure came before or after the copy.
        EXPECT_EQ(t.packages.called("open "), c.copied) << c.what;
        // Whatever the failure, the installed a.txt keeps its old content, and no .mvnpatch file
        // or temporary file is left behind.
        EXPECT_EQ(readFile(t.dir.path() / "game/a.txt"), "installed") << c.what;
        EXPECT_FALSE(fs::exists(t.dir.path() / "game/a.txt.mvnpatch")) << c.what;
        for (const auto& e : fs::directory_iterator(t.dir.path() / "tmp"))
            ADD_FAILURE() << c.what << ": temporary file left: " << e.path();
        const std::string log = readFile(hostPath(t.platform.logPath));
        EXPECT_NE(log.find("run failed: "), std::string::npos) << c.what << "\n" << log;
    }
}

TEST(PatchWorker, FullDiskInAMergeStopsTheRunAtOnce) {
    PatchRun t;
    t.packages.list = {u"(listfile)", u"a.mpk", u"b.mpk", u"UPDATESCHEME.XML"};
    t.install("a.mpk");
    t.install("b.mpk");
    {
        ScriptedEnv env;
        // Fails writes of temporary files whose name contains "mpk" after the last separator. That
        // hits the exported inner packages but not the "pat" package copy.
        env.fail = [tmp = (t.dir.path() / "tmp").string()](const std::string& op, const std::string& p) {
            return op == "write" && p.rfind(tmp, 0) == 0 && p.find_first_of("/\\") != std::string::npos &&
                           p.find("mpk", p.find_last_of("/\\")) != std::string::npos
                       ? kest::test::kErrDiskFull
                       : 0;
        };
        EXPECT_EQ(t.run(), RunResult::Failed);
    }
    // One box that says why, not one "internal error" per package.
    ASSERT_EQ(t.platform.boxMessages(), std::vector<WString>{message(MSG_DISK_FULL)});
    EXPECT_NE(detailLines(t.platform.boxes[0].text).find("a.mpk: No space left on device"), std::string::npos);
    // The run stops at a.mpk: nothing further is exported and the scheme file stays old.
    EXPECT_FALSE(t.packages.called("extractFile b.mpk"));
    EXPECT_FALSE(t.packages.called("extractFile UPDATESCHEME.XML"));
    EXPECT_EQ(t.view.workerEnded, std::vector<bool>{false});
    for (const WString& temp : t.platform.tempNames) EXPECT_FALSE(fs::exists(hostPath(temp)));
}

TEST(PatchWorker, AKillAtEveryStepLeavesTheOldFileOrTheNewOne) {
    // Killed after each change the run makes to the disk: every installed
    // file is then either the old one or the new one, whole, and an entry
    // that had no installed file is either absent or whole. Run again, the
    // patch completes and leaves nothing of the killed run behind.
    for (int kill = 0;; ++kill) {
        PatchRun t;
        t.packages.list = {u"(listfile)", u"bin\\a.txt", u"data\\New.mpk", u"UPDATESCHEME.XML"};
        t.install("bin/a.txt");
        t.install("UPDATESCHEME.XML");
        int changes = 0;
        {
            ScriptedEnv env;
            env.freezeAfter = kill;
            t.run();
            // changes ends as the number of changes the run attempted, so it shows whether the
            // freeze point was reached.
            changes = env.changes;
        }
        for (const char* installed : {"bin/a.txt", "UPDATESCHEME.XML"}) {
            const std::string now = readFile(t.dir.path() / "game" / installed);
            std::string entry = installed;
            std::replace(entry.begin(), entry.end(), '/', '\\');
            // Each installed file is whole, either old or new, never a mixture or truncated.
            EXPECT_TRUE(now == "installed" || now == "content of " + entry) << "kill " << kill << ": " << installed;
        }
        const fs::path fresh = t.dir.path() / "game/data/New.mpk";
        EXPECT_TRUE(!fs::exists(fresh) || readFile(fresh) == "content of data\\New.mpk") << "kill " << kill;

        // The next run (a new process) finishes the work.
        PatchRun again;
        again.packages.list = t.packages.list;
        // The killed run's game folder is copied to a fresh world, as a new process would find it.
        fs::remove_all(again.dir.path() / "game");
        fs::copy(t.dir.path() / "game", again.dir.path() / "game", fs::copy_options::recursive);
        EXPECT_EQ(again.run(), RunResult::Completed) << "kill " << kill;
        EXPECT_EQ(readFile(again.dir.path() / "game/bin/a.txt"), "content of bin\\a.txt") << "kill " << kill;
        EXPECT_EQ(readFile(again.dir.path() / "game/data/New.mpk"), "content of data\\New.mpk") << "kill " << kill;
        for (const auto& e : fs::recursive_directory_iterator(again.dir.path() / "game"))
            EXPECT_EQ(e.path().string().find(".mvnpatch"), std::string::npos) << "kill " << kill << ": " << e.path();
        // When the run made no more than kill changes, the freeze never took effect, so every kill
        // point has been tried. A run of more than 10 changes shows the work is split into
        // separate steps.
        if (changes <= kill) {
            EXPECT_GT(kill, 10) << "the run makes its changes one by one";
            break; // the run ended before this kill point: every point was tried
        }
    }
}

#endif // _WIN32

#ifndef _WIN32
// A replaced executable keeps its execute permission, and a non-executable stays so. With
// launcherStarts false, starting the launcher fails, and that failure is shown in a second box
// after the done box.
TEST(PatchWorker, ProgramsStayProgramsAndTheLauncherIsReported) {
    PatchRun t;
    t.packages.list = {u"bin\\tool", u"bin\\notes.txt", u"UPDATESCHEME.XML"};
    t.install("bin/tool");
    t.install("bin/notes.txt");
    fs::permissions(t.dir.path() / "game/bin/tool", fs::perms::owner_exec | fs::perms::group_exec,
                    fs::perm_options::add);
    t.platform.launcherStarts = false;
    EXPECT_EQ(t.run(), RunResult::Completed);
    EXPECT_EQ(readFile(t.dir.path() / "game/bin/tool"), "content of bin\\tool");
    EXPECT_TRUE(kest::env()->isExecutable((t.dir.path() / "game/bin/tool").u16string()));
    EXPECT_FALSE(kest::env()->isExecutable((t.dir.path() / "game/bin/notes.txt").u16string()));
    // OK to the closing prompt: the launcher fails, and the player is told.
    ASSERT_EQ(t.platform.boxMessages(), (std::vector<WString>{message(MSG_PATCH_DONE), message(MSG_LAUNCH_FAILED)}));
    EXPECT_NE(detailLines(t.platform.boxes[1].text).find(t.game("MVNLaunch.exe") + ": Exec format error"),
              std::string::npos);
    EXPECT_TRUE(t.view.closeRequested);
}
#endif // _WIN32

TEST(PatchWorker, VersionFileOfAnyCaseIsReplaced) {
    // On hosts that tell case apart, the entry must replace the installed file under its existing
    // spelling, not add a second file.
    if (kest::kHostPathRules.windows) GTEST_SKIP() << "the system itself ignores the case of names";
    PatchRun t;
    t.packages.list = {u"UpdateScheme.xml"};
    t.install("updatescheme.xml");
    EXPECT_EQ(t.run(), RunResult::Completed);
    EXPECT_EQ(readFile(t.dir.path() / "game/updatescheme.xml"), "content of UpdateScheme.xml");
    EXPECT_FALSE(fs::exists(t.dir.path() / "game/UPDATESCHEME.XML"));
    EXPECT_FALSE(fs::exists(t.dir.path() / "game/UpdateScheme.xml"));
}

TEST(PatchWorker, TheRunIsMarkedWhileItChangesTheInstallation) {
    PatchRun t;
    t.packages.list = {u"a.txt", u"UPDATESCHEME.XML"};
    std::vector<WString> marks;
    // Records the PatchRunning value at each extraction. It must hold the installation directory
    // while files change, and be empty once the run ends.
    t.packages.onExtract = [&](const WString&) {
        marks.push_back(t.platform.registry[message(MSG_REG_KEY)][u"PatchRunning"]);
    };
    EXPECT_EQ(t.run(), RunResult::Completed);
    EXPECT_EQ(marks, (std::vector<WString>{t.installDir, t.installDir}));
    EXPECT_EQ(t.platform.registry[message(MSG_REG_KEY)][u"PatchRunning"], u"");
}

} // namespace
} // namespace patcher::testing
