// The real patcher, built by mkpatch, run unattended on temporary
// installations.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "BuildTree.h"
#include "FakePlatform.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgStream.h"

extern char** environ;

namespace patcher::testing {
namespace {

using Files = std::map<std::string, std::string>;

// Writes a package holding the given entries.
void makePackage(const fs::path& path, const Files& entries) {
    // ASSERT_TRUE returns from this void function on failure, so closePackage runs only when every
    // add and the flush succeeded.
    kest::PkgOperationPtr op(kest::createPkgOperation());
    ASSERT_TRUE(op->createPackage(path.u16string()));
    for (const auto& [name, data] : entries)
        ASSERT_TRUE(
            op->addBuffer(w(name), reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()), true, false));
    ASSERT_TRUE(op->flushPackage());
    op->closePackage();
}

// The entries of a package, unpacked.
void readPackage(const fs::path& path, Files& out) {
    kest::PkgOperationPtr op(kest::createPkgOperation());
    if (!op->openPackage(path.u16string())) return; // a damaged package has no entries
    std::vector<WString> names = op->getFileList();
    for (const WString& name : names) {
        // makePackage never writes this index entry, so skipping it lets snapshots compare only
        // the entries a test wrote.
        if (name == u"(listfile)") continue;
        std::unique_ptr<kest::PkgStream> entry(op->openFile(name));
        // A failed open ends the read through ASSERT, and entries already unpacked stay in out.
        ASSERT_TRUE(entry && entry->open(0x111)) << u8(name);
        std::string data(entry->getLength(), '\0');
        // A zero-length entry needs no read, so read's result is checked only when there are bytes
        // to fetch.
        EXPECT_TRUE(data.empty() || entry->read(data.data(), uint32_t(data.size()))) << u8(name);
        out[u8(name)] = data;
    }
    op->closePackage();
}

// Every loose file of a directory (packages unpacked), by relative path.
Files snapshot(const fs::path& dir) {
    Files out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::string rel = fs::relative(e.path(), dir).string();
        if (e.path().extension() == ".mpk") {
            Files entries;
            readPackage(e.path(), entries);
            for (const auto& [name, data] : entries) out[rel + ":" + name] = data;
        } else {
            out[rel] = readFile(e.path());
        }
    }
    return out;
}

// The client name here must equal the --client that build passes to mkpatch. FullPatch expects the
// patched copy to equal scheme(target) byte for byte.
std::string scheme(uint32_t version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update>\n <client name=\"内测版\">\n"
           "  <local_version ver=\"" +
           std::to_string(version) + "\"/>\n </client>\n</update>\n";
}

// Each test owns a TempDir with run, config, tmp, game and content folders. mkpatch and the built
// patcher run as child processes whose environment points every runtime, state, config, home and
// temp location into that folder. This keeps lock files, settings, logs and temporary files
// separate per test and open to inspection afterwards.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path root = testpaths::binaryDir();
        patcherExe = root / "patcher/console/patcher";
        mkpatchExe = root / "tools/mkpatch/mkpatch";
        // Failing in SetUp skips the test body, so no test runs against missing binaries.
        if (!fs::exists(patcherExe) || !fs::exists(mkpatchExe)) FAIL() << "patcher or mkpatch not built below " << root;
        for (const char* d : {"run", "config", "tmp", "game", "content"}) fs::create_directories(dir.path() / d);
        // spawn passes only this list, so nothing of the caller's environment leaks in. Empty
        // LC_ALL and LC_MESSAGES leave LANG to choose the zh_CN locale that the message checks
        // below rely on.
        env = {"XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
               "HOME=" + dir.path().string(),
               "XDG_STATE_HOME=" + (dir.path() / "state").string(),
               "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
               "TMPDIR=" + (dir.path() / "tmp").string(),
               "LANG=zh_CN.UTF-8",
               "LC_ALL=",
               "LC_MESSAGES=",
               "PATH=/usr/bin:/bin"};
    }

    // The installation at 19050611 and the patch content to 19050711.
    void makeInstallation(int innerEntries = 3) {
        // keep.txt has no counterpart in the content, so it shows untouched files stay. With the
        // default three entries, the old package holds dir\old0..2.txt of 100, 101 and 102 bytes
        // of 'a', 'b', 'c'. The new package holds dir\new0..2.bin of 2000..2002 bytes of 'A'..'C'.
        // shared.txt exists in both.
        dir.write("game/UPDATESCHEME.XML", scheme(19050611));
        dir.write("game/readme.txt", "old readme");
        dir.write("game/keep.txt", "untouched");
        Files old;
        for (int i = 0; i < innerEntries; ++i)
            old["dir\\old" + std::to_string(i) + ".txt"] = std::string(size_t(100 + i % 50), char('a' + i % 26));
        old["shared.txt"] = "old shared";
        makePackage(dir.path() / "game/data.mpk", old);

        dir.write("content/UPDATESCHEME.XML", scheme(19050711));
        dir.write("content/readme.txt", "new readme");
        dir.write("content/bin/new.txt", "fresh file");
        Files update;
        for (int i = 0; i < innerEntries; ++i)
            update["dir\\new" + std::to_string(i) + ".bin"] = std::string(size_t(2000 + i % 100), char('A' + i % 26));
        update["shared.txt"] = "new shared";
        fs::create_directories(dir.path() / "content");
        makePackage(dir.path() / "content/data.mpk", update);
    }

    // Runs a program with the test's environment; returns its exit status.
    pid_t spawn(const std::vector<std::string>& args, const std::string& tag) {
        // argv and envp point into the local copies a and e, which live until posix_spawn returns.
        // posix_spawn does not search PATH, so args[0] must be a full path.
        std::vector<char*> argv, envp;
        std::vector<std::string> a = args, e = env;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : e) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout and stderr go to <tag>.out and <tag>.err, truncated on each spawn,
        // which stderrOf and the tests read back.
        const std::string out = (dir.path() / (tag + ".out")).string(), err = (dir.path() / (tag + ".err")).string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        // Despite the comment above, this returns the child's pid, with a test failure recorded if
        // spawning failed. run and waitExit turn it into a status.
        return pid;
    }
    static int waitExit(pid_t pid) {
        int status = 0;
        // Retries only when a signal interrupted the wait.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        // A death by signal maps to 128 + signal number as a shell reports it, so SIGKILL (9)
        // gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int run(const std::vector<std::string>& args, const std::string& tag = "run") { return waitExit(spawn(args, tag)); }
    std::string stderrOf(const std::string& tag = "run") { return readFile(dir.path() / (tag + ".err")); }

    // Builds the patcher; extra arguments go to mkpatch.
    fs::path build(std::vector<std::string> extra = {}, const std::string& name = "patch.run") {
        // Builds a patch from 19050611 to 19050711 for the client named in scheme. Extra arguments
        // are appended after the defaults. The refusal cases pass their own --from and --to this
        // way and expect them to take effect.
        fs::path out = dir.path() / name;
        std::vector<std::string> args = {mkpatchExe.string(),
                                         "--from",
                                         "19050611",
                                         "--to",
                                         "19050711",
                                         "--client",
                                         "内测版",
                                         "--dir",
                                         (dir.path() / "content").string(),
                                         "--compress",
                                         "1",
                                         "--encrypt",
                                         "6",
                                         "--stub",
                                         patcherExe.string(),
                                         "-o",
                                         out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        // A failing mkpatch is recorded but not fatal, and the path is still returned.
        EXPECT_EQ(run(args, "mkpatch"), 0) << stderrOf("mkpatch");
        return out;
    }
    std::vector<std::string> silent(const fs::path& exe, const fs::path& game, std::vector<std::string> extra = {}) {
        // --silent runs unattended; callers add --wait, --launch and similar flags through extra.
        std::vector<std::string> args = {exe.string(), "--silent", "--dir", game.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    TempDir dir;
    fs::path patcherExe, mkpatchExe;
    std::vector<std::string> env;
};

TEST_F(EndToEnd, FullPatch) {
    makeInstallation();
    fs::path exe = build();
    const fs::path game = dir.path() / "game";
    // Exit status 0 means success; the success text is looked for on stderr.
    ASSERT_EQ(run(silent(exe, game)), 0) << stderrOf();
    EXPECT_NE(stderrOf().find("提示: 《Morvane》更新成功! "), std::string::npos) << stderrOf();

    Files after = snapshot(game);
    EXPECT_EQ(after["UPDATESCHEME.XML"], scheme(19050711));
    EXPECT_EQ(after["readme.txt"], "new readme");
    EXPECT_EQ(after["bin/new.txt"], "fresh file");
    EXPECT_EQ(after["keep.txt"], "untouched");
    EXPECT_EQ(after["data.mpk:shared.txt"], "new shared");
    // An old entry absent from the content package survives, so the merge adds and replaces inner
    // entries but keeps the rest.
    EXPECT_EQ(after["data.mpk:dir\\old0.txt"], std::string(100, 'a'));
    EXPECT_EQ(after["data.mpk:dir\\new2.bin"], std::string(2002, 'C'));
    EXPECT_FALSE(fs::exists(game / "data.mpk.bak"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << "temporary files are removed";
    // The settings file lives under XDG_CONFIG_HOME. After the run it holds an empty PatchRunning
    // value and the installation path with a trailing slash.
    EXPECT_EQ(readFile(dir.path() / "config/Software/Ostrelle/Morvane/values.ini"),
              "PatchRunning=\nPath=" + game.string() + "/\n");
    // The run's log is named on stdout and tells what was written.
    const std::string out = readFile(dir.path() / "run.out");
    // The log path is the rest of the stdout line after the marker, up to the next newline.
    const size_t named = out.find("日志文件: ");
    ASSERT_NE(named, std::string::npos) << out;
    const std::string logPath = out.substr(named + std::string("日志文件: ").size(),
                                           out.find('\n', named) - named - std::string("日志文件: ").size());
    EXPECT_EQ(fs::path(logPath).parent_path(), dir.path() / "state/morvane-patcher");
    const std::string log = readFile(logPath);
    // "new readme" is 10 bytes, which is the size the log must name.
    EXPECT_NE(log.find("write readme.txt (10 bytes) to " + (game / "readme.txt").string()), std::string::npos) << log;
    EXPECT_NE(log.find("run ended: patched to 19050711"), std::string::npos) << log;

    // The same patch is accepted again by an installation at its target version.
    ASSERT_EQ(run(silent(exe, game)), 0) << stderrOf();
    // A second run at the target version exits 0 and leaves every file and inner entry exactly as
    // the first run did.
    EXPECT_EQ(snapshot(game), after);
}

TEST_F(EndToEnd, LargeEntryIntoANewFolderProgramsAndLeftovers) {
    makeInstallation();
    // Above the size that is extracted as a stream, into a folder the
    // installation does not have yet.
    std::string movie(10 * 1024 * 1024 + 4096, '\0');
    // The bytes change along the file, so a chunk written at the wrong offset would not compare
    // equal.
    for (size_t i = 0; i < movie.size(); ++i) movie[i] = char((i * 7919) >> 9);
    dir.write("content/movie/intro.bik", movie);
    dir.write("content/bin/run.sh", "#!/bin/sh\necho new\n");
    dir.write("game/bin/run.sh", "#!/bin/sh\necho old\n");
    // Gives the old program execute bits so the check below shows the replacement keeps them.
    fs::permissions(dir.path() / "game/bin/run.sh", fs::perms::owner_all | fs::perms::group_exec,
                    fs::perm_options::add);
    // What a killed patcher left in the temporary folder.
    pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    waitExit(ended);
    const fs::path stale = dir.write("tmp/pat~mvn" + std::to_string(ended) + "~Xy12Ab", std::string(1000, 'x'));
    fs::path exe = build();
    const fs::path game = dir.path() / "game";
    ASSERT_EQ(run(silent(exe, game)), 0) << stderrOf();
    EXPECT_EQ(readFile(game / "movie/intro.bik"), movie);
    EXPECT_EQ(readFile(game / "bin/run.sh"), "#!/bin/sh\necho new\n");
    EXPECT_NE(fs::status(game / "bin/run.sh").permissions() & fs::perms::owner_exec, fs::perms::none)
        << "a replaced program keeps its execute permission";
    // The stale leftover is removed along with the run's own temporary files.
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

TEST_F(EndToEnd, TruncatedDownloadIsNamedAsSuch) {
    makeInstallation();
    fs::path exe = build();
    // Cutting 100 bytes off the end removes the resource trailer that mkpatch appends there, and
    // the patcher exits with 2 and asks for a new download.
    fs::resize_file(exe, fs::file_size(exe) - 100);
    EXPECT_EQ(run(silent(exe, dir.path() / "game")), 2);
    EXPECT_NE(stderrOf().find("补丁文件不完整或已损坏,请重新下载补丁!"), std::string::npos) << stderrOf();
}

TEST_F(EndToEnd, RefusalsAndFailures) {
    makeInstallation();
    const fs::path game = dir.path() / "game";
    // Taken once: every refusal below must leave the installation equal to this.
    const Files before = snapshot(game);
    struct Case {
        const char* what;
        std::vector<std::string> mkpatch;
        int status;
        const char* message;
    } cases[] = {
        {"digest mismatch",
         {"--digest", std::string(40, '0')},
         2,
         "错误: 补丁包哈西值不匹配!文件可能已损坏,请联系官网客服!"},
        {"no description", {"--omit", "info"}, 2, "patch: 读取补丁信息失败,该补丁不可用,请联系官网客服!"},
        {"empty description", {"--empty", "info"}, 2, "patch: 补丁信息不合法,该补丁不可用,请联系官网客服!"},
        {"no package", {"--omit", "mpk"}, 2, "patch: 提取资源包失败,请联系官网客服!"},
        {"empty package", {"--empty", "mpk"}, 2, "patch: 提取资源包失败,资源长度为0,请联系官网客服!"},
        {"installed version too new",
         {"--to", "19050610", "--from", "0", "--no-scheme-check"},
         4,
         "提示: 当前版本为【内测版:19050611】"},
        {"installed version too old",
         {"--to", "19050712", "--from", "19050612", "--no-scheme-check"},
         1,
         "你需要更新到【内测版:19050612】后才可以使用该补丁包"},
    };
    for (const Case& c : cases) {
        fs::path exe = build(c.mkpatch);
        EXPECT_EQ(run(silent(exe, game)), c.status) << c.what << "\n" << stderrOf();
        EXPECT_NE(stderrOf().find(c.message), std::string::npos) << c.what << "\n" << stderrOf();
        EXPECT_EQ(snapshot(game), before) << c.what;
    }
    // Usage errors of the patch builder.
    EXPECT_EQ(run({mkpatchExe.string(), "--from", "1", "--to", "2", "--client", "一二三四五六", "--package", "x", "-o",
                   (dir.path() / "x").string()},
                  "mkpatch"),
              2);
    EXPECT_NE(stderrOf("mkpatch").find("longer than 16 bytes"), std::string::npos);
    // The exit codes are told in the help.
    EXPECT_EQ(run({patcherExe.string(), "--help"}, "help"), 0);
    const std::string help = readFile(dir.path() / "help.out");
    // The help text must list the exit codes that scripts depend on.
    for (const char* line :
         {"  1  the installation is older", "  4  the installation is newer", "  5  another patcher"})
        EXPECT_NE(help.find(line), std::string::npos) << help;
}

TEST_F(EndToEnd, FailedMergeKeepsTheOldVersion) {
    makeInstallation();
    makePackage(dir.path() / "game/char.mpk", {{"hero.txt", "old hero"}});
    makePackage(dir.path() / "content/char.mpk", {{"hero.txt", "new hero"}});
    // Only data.mpk's merge can fail here. char.mpk and the loose files are still updated, but the
    // version document keeps 19050611, so the patch stays applicable.
    dir.write("game/data.mpk", "not a package at all"); // damaged installed package: cannot be opened
    fs::path exe = build();
    const fs::path game = dir.path() / "game";
    // Status 2 holds even with --launch, and no success message may appear.
    EXPECT_EQ(run(silent(exe, game, {"--launch"})), 2);
    const std::string err = stderrOf();
    EXPECT_NE(err.find("错误: 合并资源文件失败,打不开原始资源包,请联系官网客服!"), std::string::npos) << err;
    EXPECT_EQ(err.find("更新成功"), std::string::npos) << err;
    Files after = snapshot(game);
    EXPECT_EQ(after["UPDATESCHEME.XML"], scheme(19050611));
    EXPECT_EQ(after["char.mpk:hero.txt"], "new hero") << "the other merge still ran";
    EXPECT_EQ(after["readme.txt"], "new readme");
    // Each entry left in tmp counts as a failure.
    for (const auto& e : fs::directory_iterator(dir.path() / "tmp"))
        ADD_FAILURE() << "temporary file left behind (the package and inner package copies go): " << e.path();

    // Mended, the installation takes the same patch again.
    fs::remove(game / "data.mpk");
    // A package that opens again lets the same patch finish, since the installation still reports
    // 19050611.
    makePackage(game / "data.mpk", {{"shared.txt", "old shared"}});
    EXPECT_EQ(run(silent(exe, game)), 0) << stderrOf();
    EXPECT_EQ(readFile(game / "UPDATESCHEME.XML"), scheme(19050711));
}

TEST_F(EndToEnd, WaitsForTheGameAndRefusesASecondPatcher) {
    makeInstallation();
    fs::path exe = build();
    const fs::path game = dir.path() / "game";
    const std::string gameLock = (dir.path() / "run/quarlenmvnGameMutex.lock").string();
    // O_CLOEXEC keeps spawned patchers from inheriting this descriptor. Otherwise the flock would
    // stay held through their copy after close below.
    int held = ::open(gameLock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    // Without waiting: the game keeps running.
    EXPECT_EQ(run(silent(exe, game)), 3);
    EXPECT_NE(stderrOf().find("提示: 请先关闭所有正在运行中的《Morvane》客户端"), std::string::npos) << stderrOf();

    // A patcher that waits holds the single-instance mutex meanwhile.
    pid_t first = spawn(silent(exe, game, {"--wait", "30"}), "first");
    // Polls up to 1000 × 5 ms = 5 s for the first patcher's first stderr output, after which it
    // already holds the patcher lock.
    for (int i = 0; i < 1000 && stderrOf("first").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(stderrOf("first").empty());
    // A second patcher exits with 5 and writes exactly one line.
    EXPECT_EQ(run(silent(exe, game), "second"), 5);
    EXPECT_EQ(stderrOf("second"), "信息: 已经有一个《Morvane》补丁程序正在运行！\n");

    ::close(held); // the game ends
    EXPECT_EQ(waitExit(first), 0) << stderrOf("first");
    EXPECT_EQ(readFile(game / "UPDATESCHEME.XML"), scheme(19050711));
}

TEST_F(EndToEnd, KilledDuringAMergeCompletesWhenRunAgain) {
    // 1500 inner entries make the merge last long enough for the poll below to catch the backup
    // file.
    makeInstallation(1500);
    fs::path exe = build();
    const fs::path game = dir.path() / "game";
    // A copy patched without interruption gives the expected end state.
    fs::copy(game, dir.path() / "reference", fs::copy_options::recursive);
    ASSERT_EQ(run(silent(exe, dir.path() / "reference"), "reference"), 0) << stderrOf("reference");
    const Files expected = snapshot(dir.path() / "reference");

    // Killed while the backup of the installed package exists, i.e. during the merge.
    const fs::path backup = game / "data.mpk.bak";
    pid_t pid = spawn(silent(exe, game), "killed");
    bool seen = false;
    // Polls up to 200000 times, 50 µs apart, and gives up early if the patcher has already exited.
    for (int i = 0; i < 200000 && !seen; ++i) {
        seen = fs::exists(backup);
        if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (!seen && waitpid(pid, nullptr, WNOHANG) == pid) break;
    }
    ASSERT_TRUE(seen) << "the merge was never caught in progress";
    ::kill(pid, SIGKILL);
    // SIGKILL gives 128 + 9 through waitExit.
    EXPECT_EQ(waitExit(pid), 128 + SIGKILL);
    EXPECT_EQ(readFile(game / "UPDATESCHEME.XML"), scheme(19050611)) << "the old version stays";

    // The rerun reports the unfinished earlier run, then leaves the installation equal to the
    // reference with no backup left.
    ASSERT_EQ(run(silent(exe, game), "again"), 0) << stderrOf("again");
    EXPECT_NE(stderrOf("again").find("提示: 上次更新没有完成,请重新运行补丁以完成更新."), std::string::npos)
        << stderrOf("again");
    EXPECT_EQ(snapshot(game), expected);
    EXPECT_FALSE(fs::exists(backup));
}

} // namespace
} // namespace patcher::testing
#endif
