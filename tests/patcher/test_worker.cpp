#include <gtest/gtest.h>

#include "FakePlatform.h"
#include "core/Messages.h"
#include "core/PatchDlg.h"
#include "core/PatchWorker.h"
#include "core/StatusQueue.h"
#include "kest/base/Path.h"

namespace patcher::testing {
namespace {

std::vector<WString> drainStatusQueue()
{
    std::vector<WString> lines;
    WString line;
    while (statusQueue().try_pop(line))
        lines.push_back(line);
    return lines;
}

const std::string kPackageBytes = "embedded patch package bytes";

std::string digestOf(const TempDir& dir, std::string_view bytes)
{
    fs::path copy = dir.write("digest.bin", bytes);
    WString digest;
    EXPECT_TRUE(computeFileDigest(copy.u16string(), digest));
    return u8(digest);
}

// One patch run's world: a temporary directory with the installation
// "game", the scripted platform, window and packages, and the dialog.
struct PatchRun {
    TempDir dir;
    FakePlatform platform{dir.path() / "tmp"};
    FakeView view;
    PackageScript packages;
    CPatchDlg dlg{platform, view};
    WString installDir = (dir.path() / "game").u16string() + kest::kPathSeparator;

    PatchRun()
    {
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

    void setDigest(const std::string& digest) { PatchInfo::make(5, 9, digest, "内测版", dlg.session().info); }
    std::string game(std::string_view rel = "") const { return u8(installDir) + std::string(rel); }
    void install(const std::string& rel) { dir.write("game/" + rel, "installed"); }
    RunResult run() { return PatchThreadProc(dlg); }
};

TEST(PatchWorker, FullRun)
{
    PatchRun t;
    t.packages.list = {u"(listfile)", u"UPDATESCHEME.XML", u"bin\\a.txt", u"data.mpk"};
    t.install("data.mpk");
    EXPECT_EQ(t.run(), RunResult::Completed);

    const std::vector<std::string> progress = {
        "range 1002 0 100", "pos 1002 25", "pos 1002 80", "pos 1002 100", "range 1003 0 4",
        "pos 1002 0",                                            // UPDATESCHEME.XML: noted for later
        "pos 1002 0", "pos 1002 100", "get 1003", "pos 1003 1",  // bin\a.txt
        "pos 1002 0", "pos 1002 100", "get 1003", "pos 1003 2",  // data.mpk
    };
    EXPECT_EQ(t.view.progressLog, progress);

    const std::string patchTemp = u8(t.platform.tempNames.at(0));
    const std::string mpkTemp = u8(t.platform.tempNames.at(1));
    const auto name = [](const std::string& path) { return path.substr(path.find_last_of("/\\") + 1, 3); };
    EXPECT_EQ(name(patchTemp), "pat");
    EXPECT_EQ(name(mpkTemp), "mpk");
    const std::vector<std::string> calls = {
        "open " + patchTemp,
        "extractFileTo bin\\a.txt -> " + t.game(),
        "extractFile data.mpk -> " + mpkTemp,
        "open " + t.game("data.mpk"),
        "merge " + t.game("data.mpk") + " <- " + mpkTemp + " flag 1",
        "close", "release",
        "extractFileTo UPDATESCHEME.XML -> " + t.game(),
        "close", "release",
    };
    EXPECT_EQ(t.packages.calls, calls);
    EXPECT_EQ(t.platform.deleted, (std::vector<WString>{t.platform.tempNames[1], t.platform.tempNames[0]}));
    EXPECT_FALSE(fs::exists(hostPath(t.platform.tempNames[0])));

    ASSERT_EQ(t.platform.boxes.size(), 1u);
    EXPECT_EQ(t.platform.boxes[0].text, message(MSG_PATCH_DONE));
    EXPECT_EQ(t.platform.boxes[0].caption, message(MSG_CAPTION_NOTE));
    EXPECT_EQ(t.platform.boxes[0].buttons, Buttons::OkCancel);
    EXPECT_TRUE(t.platform.boxes[0].owned);
    ASSERT_EQ(t.platform.shellOpens.size(), 1u);
    EXPECT_EQ(u8(t.platform.shellOpens[0].first), t.game("MVNLaunch.exe"));
    EXPECT_EQ(t.platform.shellOpens[0].second, t.installDir);
    EXPECT_EQ(t.platform.registry[message(MSG_REG_KEY)][u"Path"], t.installDir);
    EXPECT_TRUE(t.view.closeRequested);
}

TEST(PatchWorker, OnlyTheSchemeFile)
{
    PatchRun t;
    t.packages.list = {u"(listfile)", u"UPDATESCHEME.XML"};
    EXPECT_EQ(t.run(), RunResult::Completed);
    EXPECT_EQ(t.view.ranges[IDC_TOTAL_PROGRESS], (std::pair<int, int>{0, 2}));
    EXPECT_EQ(t.view.positions[IDC_TOTAL_PROGRESS], 0);
    EXPECT_TRUE(t.packages.called("extractFileTo UPDATESCHEME.XML"));
    EXPECT_EQ(t.platform.boxTexts(), std::vector<WString>{message(MSG_PATCH_DONE)});
}

TEST(PatchWorker, SchemeFileNotListedMayBeMissing)
{
    PatchRun t;
    t.packages.list = {u"a.txt"};
    t.packages.failExtract.insert(u"UPDATESCHEME.XML");
    EXPECT_EQ(t.run(), RunResult::Completed);
    EXPECT_EQ(t.platform.boxTexts(), std::vector<WString>{message(MSG_PATCH_DONE)});
}

TEST(PatchWorker, MergeOrExtract)
{
    struct Case {
        const char* entry;
        const char* installedFile;  // nullptr: nothing installed
        bool merged;
    } cases[] = {
        {"data\\Extra.mpk", nullptr, false},
        {"Download\\patch.mpk", "Download/patch.mpk", false},
        {"char.mpk.bak", "char.mpk.bak", true},
        {"sub\\Lower.Mpk", "sub/Lower.Mpk", true},
        {"readme.txt", "readme.txt", false},
        {"..\\outside.mpk", "../outside.mpk", false},  // never opened outside the installation
    };
    for (const Case& c : cases) {
        PatchRun t;
        t.packages.list = {w(c.entry)};
        if (c.installedFile)
            t.install(c.installedFile);
        t.run();
        EXPECT_EQ(t.packages.called("merge "), c.merged) << c.entry;
        EXPECT_EQ(t.packages.called("extractFileTo " + std::string(c.entry)), !c.merged) << c.entry;
    }
}

TEST(PatchWorker, FailuresEndTheRun)
{
    struct Case {
        const char* what;
        std::function<void(PatchRun&)> setup;
        int message;
        bool captionError;  // caption message 7 instead of the application name
    } cases[] = {
        {"no resource", [](PatchRun& t) { t.platform.resources.clear(); }, MSG_RES_MISSING, false},
        {"empty resource", [](PatchRun& t) { t.platform.setResource(kPackageType, kPackageId, ""); }, MSG_RES_EMPTY,
         false},
        {"no data",
         [](PatchRun& t) { t.platform.resourcesWithoutData.insert({WString(kPackageType), kPackageId}); },
         MSG_RES_DATA, false},
        {"no temporary file", [](PatchRun& t) { t.platform.failTempNames = true; }, MSG_TEMP_FAILED, false},
        {"digest mismatch", [](PatchRun& t) { t.setDigest(std::string(40, '0')); }, MSG_DIGEST_MISMATCH, true},
        {"lower-case digest",
         [](PatchRun& t) {
             std::string d = t.dlg.session().info.packageDigest();
             for (char& ch : d)
                 ch = char(std::tolower(static_cast<unsigned char>(ch)));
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
        EXPECT_EQ(t.platform.boxes[0].text, message(c.message)) << c.what;
        EXPECT_EQ(t.platform.boxes[0].caption, c.captionError ? WString(message(MSG_CAPTION_ERROR)) : u"patch")
            << c.what;
        EXPECT_TRUE(t.platform.boxes[0].owned) << c.what;
        EXPECT_FALSE(t.view.closeRequested) << c.what;
        EXPECT_TRUE(t.platform.shellOpens.empty()) << c.what;
        EXPECT_EQ(t.platform.regWrites, 0) << c.what;
        if (c.message == MSG_DIGEST_MISMATCH) {
            EXPECT_TRUE(fs::exists(hostPath(t.platform.tempNames.at(0)))) << "the copy stays";
        }
        if (!t.packages.calls.empty()) {
            EXPECT_EQ(t.packages.calls.back(), "release") << c.what;
        }
    }
}

TEST(PatchWorker, FailedMergeDoesNotClaimSuccess)
{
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
             auto inner = t.packages.factory();
             t.dlg.setPackageFactory([inner, n = 0]() mutable -> std::unique_ptr<IPatchPackage> {
                 return ++n == 2 ? nullptr : inner();
             });
         },
         MSG_PKG_OBJECT},
    };
    for (const Case& c : cases) {
        PatchRun t;
        t.packages.list = {u"(listfile)", u"a.mpk", u"b.mpk", u"UPDATESCHEME.XML"};
        t.install("a.mpk");
        t.install("b.mpk");
        t.platform.answers = {Answer::Ok};
        c.setup(t);
        EXPECT_EQ(t.run(), RunResult::Failed) << c.what;
        // The failure box: no owner, caption "error"; and no success box.
        ASSERT_EQ(t.platform.boxes.size(), 1u) << c.what;
        EXPECT_EQ(t.platform.boxes[0].text, message(c.message)) << c.what;
        EXPECT_EQ(t.platform.boxes[0].caption, message(MSG_CAPTION_ERROR)) << c.what;
        EXPECT_FALSE(t.platform.boxes[0].owned) << c.what;
        // The second merge still ran; the scheme file stays old.
        EXPECT_TRUE(t.packages.called("merge " + t.game("b.mpk"))) << c.what;
        EXPECT_FALSE(t.packages.called("extractFileTo UPDATESCHEME.XML")) << c.what;
        EXPECT_EQ(t.view.positions[IDC_TOTAL_PROGRESS], 2) << c.what;
        EXPECT_TRUE(t.platform.shellOpens.empty()) << c.what;
        EXPECT_FALSE(t.view.closeRequested) << c.what;
        // The package is closed, its copy deleted, the directory saved.
        EXPECT_EQ(t.packages.calls.back(), "release") << c.what;
        EXPECT_FALSE(fs::exists(hostPath(t.platform.tempNames.at(0)))) << c.what;
        EXPECT_EQ(t.platform.registry[message(MSG_REG_KEY)][u"Path"], t.installDir) << c.what;
    }
}

TEST(PatchWorker, CancelAtTheEnd)
{
    PatchRun t;
    t.packages.list = {u"UPDATESCHEME.XML"};
    t.platform.answers = {Answer::Cancel};
    EXPECT_EQ(t.run(), RunResult::Completed);
    EXPECT_TRUE(t.platform.shellOpens.empty());
    EXPECT_EQ(t.platform.registry[message(MSG_REG_KEY)][u"Path"], t.installDir);
    EXPECT_TRUE(t.view.closeRequested);
}

TEST(SaveInstallDirectory, ComparesIgnoringAsciiCase)
{
    const WString key = u"Software\\Ostrelle\\Morvane";
    struct Case {
        const char* what;
        bool keyExists;
        const char16_t* remembered;  // nullptr: no value
        bool failCreate;
        bool written;
    } cases[] = {
        {"same but for case", true, u"d:\\game\\", false, false},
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
        if (c.keyExists)
            p.registry[key];
        if (c.remembered)
            p.registry[key][u"Path"] = c.remembered;
        p.failRegCreate = c.failCreate;
        const WString target = c.what == std::string("non-ASCII case differs") ? u"D:\\äGAME\\" : u"D:\\Game\\";
        saveInstallDirectory(p, target);
        EXPECT_EQ(p.regWrites, c.written ? 1 : 0) << c.what;
        if (c.written) {
            EXPECT_EQ(p.registry[key][u"Path"], target) << c.what;
        }
    }
}

TEST(MergeProgressLines, ThrottledToOneASecond)
{
    TempDir dir;
    FakePlatform p(dir.path());
    drainStatusQueue();
    MergeProgress progress;
    progress.currentMergeEntry = u"data.mpk";
    struct Step {
        uint32_t tick, done, total;
        const char* line;  // nullptr: nothing posted
    } steps[] = {
        {0, 3, 7, "正在安装资源文件[data.mpk]...42%"},  // the first call always posts
        {500, 9, 7, nullptr},                            // within 1,000 ms
        {1000, 9, 7, nullptr},                           // exactly 1,000 ms
        {1001, 9, 7, "正在安装资源文件[data.mpk]...100%"},
        {5000, 1, 0, nullptr},                           // total 0
        {5001, 0, 4, "正在安装资源文件[data.mpk]...0%"},
        {5001 + 0xFFFFFF00u, 4, 4, "正在安装资源文件[data.mpk]...100%"},
        {5001 + 0xFFFFFF00u + 1200u, 2, 4, "正在安装资源文件[data.mpk]...50%"},  // tick count wrapped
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

TEST(MergeProgressLines, LargeCountsDoNotOverflow)
{
    TempDir dir;
    FakePlatform p(dir.path());
    drainStatusQueue();
    MergeProgress progress;
    progress.onMergeProgress(p, 0xFFFFFFF0u, 0xFFFFFFFFu);
    std::vector<WString> lines = drainStatusQueue();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(u8(lines[0]), "正在安装资源文件[]...99%");
}

} // namespace
} // namespace patcher::testing
