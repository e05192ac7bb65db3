/*
 * Tests PosixPlatform's locale numbers, lock-file mutexes, settings files, resources appended to
 * an executable, program launching and temporary-file naming and cleanup. Each case reads its
 * input from environment variables (LC_ALL, LC_MESSAGES, LANG, XDG_RUNTIME_DIR, XDG_CONFIG_HOME,
 * TMPDIR) or from a TempDir. PosixPlatform reads these variables when its methods are called, so a
 * test can change them after the object exists, as VariablesInOrder does. Changed variables are
 * restored at scope end by ScopedEnv, or by hand in LeftoversOfEndedPatchersGo.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "FakePlatform.h"
#include "core/PatchInfo.h"
#include "core/ResourceTrailer.h"
#include "core/TempFiles.h"
#include "core/posix/PosixPlatform.h"

namespace patcher::testing {
namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // Records whether the variable existed, so the destructor either restores the old value or
    // unsets it. m_name is stored as a pointer, so the name must outlive the object; string
    // literals do.
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old, m_had = true;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_had)
            ::setenv(m_name, m_old.c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

// The language and territory pick the number regardless of case, separator ("ZH-tw"), encoding or
// @modifier. C, POSIX, empty and unknown names fall back to 0x0409, the same number as en_US.
TEST(PosixLocale, NamesMapToLocaleNumbers) {
    struct Case {
        const char* name;
        uint32_t number;
    } cases[] = {
        {"zh_TW.UTF-8", 0x0404},
        {"zh_HK.Big5-HKSCS", 0x0C04},
        {"zh_SG", 0x1004},
        {"zh_MO.UTF-8", 0x1404},
        {"zh_CN.GB18030", 0x0804},
        {"en_US.UTF-8", 0x0409},
        {"en_GB.UTF-8@euro", 0x0809},
        {"ja_JP", 0x0411},
        {"C", 0x0409},
        {"POSIX", 0x0409},
        {"", 0x0409},
        {"xx_YY", 0x0409},
        {"ZH-tw", 0x0404},
    };
    for (const Case& c : cases) EXPECT_EQ(PosixPlatform::localeNumber(c.name), c.number) << c.name;
}

TEST(PosixLocale, VariablesInOrder) {
    // An empty LC_ALL is skipped, so LC_MESSAGES (zh_HK, 0x0C04) wins over LANG. A set LC_ALL wins
    // over both. With LC_MESSAGES also empty, LANG's en_US gives 0x0409.
    ScopedEnv all("LC_ALL", ""), messages("LC_MESSAGES", "zh_HK.UTF-8"), lang("LANG", "en_US.UTF-8");
    PosixPlatform platform;
    EXPECT_EQ(platform.threadLocale(), 0x0C04u);
    {
        ScopedEnv all2("LC_ALL", "zh_TW.UTF-8");
        EXPECT_EQ(platform.threadLocale(), 0x0404u);
    }
    ScopedEnv messages2("LC_MESSAGES", "");
    EXPECT_EQ(platform.threadLocale(), 0x0409u);
}

TEST(PosixMutex, LockFilesBehaveLikeNamedMutexes) {
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    PosixPlatform platform;
    // The lock file is XDG_RUNTIME_DIR/<name>.lock.
    EXPECT_EQ(PosixPlatform::mutexPath(u"quarlenmvnPatchMutex"), dir.path().string() + "/quarlenmvnPatchMutex.lock");

    // A second creator (even in the same process) sees the name taken.
    EXPECT_EQ(platform.createMutex(u"m1"), MutexCreate::Created);
    PosixPlatform other;
    // A separate open of the same file conflicts under flock even within one process.
    EXPECT_EQ(other.createMutex(u"m1"), MutexCreate::AlreadyExists);

    // A mutex exists while somebody holds its lock; a left-over file does not count.
    EXPECT_EQ(platform.openMutex(u"never"), kNoMutex);
    dir.write("stale.lock", "");
    // A lock file nobody holds counts as no mutex.
    EXPECT_EQ(platform.openMutex(u"stale"), kNoMutex);

    // The game holds its lock; the patcher waits, then takes it when the game ends.
    const std::string gamePath = PosixPlatform::mutexPath(u"game");
    int game = ::open(gamePath.c_str(), O_RDONLY | O_CREAT, 0666);
    ASSERT_GE(game, 0);
    ASSERT_EQ(::flock(game, LOCK_EX | LOCK_NB), 0);
    MutexId id = platform.openMutex(u"game");
    ASSERT_NE(id, kNoMutex);
    // The game's lock is held, so a short wait times out. Once the game's descriptor closes, the
    // next wait acquires the lock.
    EXPECT_EQ(platform.waitMutex(id, 32), WaitResult::Timeout);
    ::close(game);
    EXPECT_EQ(platform.waitMutex(id, 32), WaitResult::Acquired);
    // ... and keeps it: a game starting now sees it taken.
    int again = ::open(gamePath.c_str(), O_RDONLY);
    EXPECT_NE(::flock(again, LOCK_EX | LOCK_NB), 0);
    ::close(again);
    // An id that openMutex never returned fails.
    EXPECT_EQ(platform.waitMutex(99, 1), WaitResult::Failed);
}

TEST(PosixSettings, KeysAndStringValues) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    PosixPlatform platform;
    const WString key = u"Software\\Ostrelle\\Morvane";
    // Backslashes in the key become directories under XDG_CONFIG_HOME, and ".." parts are dropped,
    // so A\..\B maps to A/B.
    EXPECT_EQ(PosixPlatform::keyDirectory(key), dir.path().string() + "/Software/Ostrelle/Morvane");
    EXPECT_EQ(PosixPlatform::keyDirectory(u"A\\..\\B"), dir.path().string() + "/A/B");

    WString out;
    // A value cannot be read or set before its key is created.
    EXPECT_EQ(platform.regQueryString(key, u"Path", out), RegStatus::NoKey);
    EXPECT_FALSE(platform.regSetString(key, u"Path", u"/x/"));
    ASSERT_TRUE(platform.regCreateKey(key));
    EXPECT_EQ(platform.regQueryString(key, u"Path", out), RegStatus::NoValue);
    ASSERT_TRUE(platform.regSetString(key, u"Path", u"/srv/游戏/"));
    ASSERT_TRUE(platform.regSetString(key, u"Other", u"a=b"));
    // Setting PATH overwrites Path in place; the file keeps the first spelling.
    ASSERT_TRUE(platform.regSetString(key, u"PATH", u"/srv/game/")); // names ignore case
    EXPECT_EQ(platform.regQueryString(key, u"path", out), RegStatus::Ok);
    EXPECT_EQ(out, u"/srv/game/");
    EXPECT_EQ(platform.regQueryString(key, u"Other", out), RegStatus::Ok);
    EXPECT_EQ(out, u"a=b");
    // The file holds one name=value per line, so values with a newline and names containing '='
    // are refused.
    EXPECT_FALSE(platform.regSetString(key, u"Path", u"two\nlines"));
    EXPECT_FALSE(platform.regSetString(key, u"a=b", u"x"));

    std::ifstream in(dir.path() / "Software/Ostrelle/Morvane/values.ini");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "Path=/srv/game/\nOther=a=b\n");
}

TEST(PosixResources, AppendedToTheExecutable) {
    TempDir dir;
    fs::path stub = dir.write("stub", std::string(1000, '\x7f'));
    fs::path pkg = dir.write("patch.mpk", std::string(300000, 'p'));
    fs::path out = dir.path() / "out";
    std::string error;
    ASSERT_TRUE(writeWithResources(stub.u16string(), out.u16string(),
                                   {{"MPK", kPackageId, pkg.u16string(), ""},
                                    {"PATCH_INFO", kPatchInfoId, u"", std::string(66, 'i')},
                                    {"EMPTY", 7, u"", ""}},
                                   error))
        << error;
    // Building again from the result replaces the resources instead of adding to them.
    fs::path out2 = dir.path() / "out2";
    // Rebuilding from out drops its resources. The result is the 1000-byte stub, 3 bytes of data,
    // one 32-byte table entry and a 32-byte trailer: 1067 bytes.
    ASSERT_TRUE(writeWithResources(out.u16string(), out2.u16string(), {{"MPK", kPackageId, u"", "new"}}, error));
    EXPECT_EQ(fs::file_size(out2), 1000u + 3 + 32 + 32);

    PosixPlatform platform;
    platform.setResourceFile(out.string());
    Resource r = platform.findResource(u"MPK", kPackageId);
    ASSERT_TRUE(r.found);
    ASSERT_EQ(r.size, 300000u);
    ASSERT_NE(r.data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data), r.size), std::string(300000, 'p'));
    r = platform.findResource(u"PATCH_INFO", kPatchInfoId);
    EXPECT_TRUE(r.found && r.size == 66 && r.data && r.data[0] == 'i');
    r = platform.findResource(u"EMPTY", 7);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.size, 0u);
    // A lookup matches both the exact type name (case-sensitive) and the id.
    EXPECT_FALSE(platform.findResource(u"MPK", 156).found);
    EXPECT_FALSE(platform.findResource(u"mpk", kPackageId).found);
}

TEST(PosixResources, DamagedTablesAreNotTrusted) {
    TempDir dir;
    fs::path stub = dir.write("stub", "ELF");
    fs::path good = dir.path() / "good";
    std::string error;
    ASSERT_TRUE(writeWithResources(stub.u16string(), good.u16string(), {{"MPK", kPackageId, u"", "data"}}, error));
    std::ifstream in(good, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    struct Case {
        const char* what;
        // Each case changes one byte, counted from the end, in the trailer or in the one table
        // entry before it. The lookup must then report not found.
        size_t at; // offset from the end of the file
        char value;
    } cases[] = {
        {"magic", 1, 'X'},
        {"version", 12, 2},
        {"count", 16, 2},
        {"table offset", 24, 0x30},
        {"resource size", 32 + 12, 0x40},
        {"resource offset", 32 + 8, 0x01},
    };
    for (const Case& c : cases) {
        std::string bad = image;
        bad[bad.size() - c.at] = c.value;
        fs::path p = dir.write(std::string("bad_") + c.what, bad);
        PosixPlatform platform;
        platform.setResourceFile(p.string());
        EXPECT_FALSE(platform.findResource(u"MPK", kPackageId).found) << c.what;
    }
    PosixPlatform plain;
    plain.setResourceFile(stub.string());
    EXPECT_FALSE(plain.findResource(u"MPK", kPackageId).found);
    // A 17-character type name is refused when building.
    EXPECT_FALSE(writeWithResources(stub.u16string(), (dir.path() / "x").u16string(),
                                    {{std::string(17, 'T'), 1, u"", ""}}, error));
}

TEST(PosixShell, StartsAnExecutableInTheWorkingDirectory) {
    TempDir dir;
    // The launcher is a shell script named like the game's launcher, in a folder whose name
    // contains a space.
    fs::path script = dir.write("game dir/MVNLaunch.exe", "#!/bin/sh\npwd > started.txt\n");
    fs::permissions(script, fs::perms::owner_all);
    PosixPlatform platform;
    WString reason;
    EXPECT_TRUE(platform.shellOpen(script.u16string(), (dir.path() / "game dir").u16string(), reason));
    fs::path marker = dir.path() / "game dir" / "started.txt";
    // The program starts asynchronously, so this polls up to 500 × 10 ms for its output.
    for (int i = 0; i < 500 && !(fs::exists(marker) && fs::file_size(marker) > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(marker);
    std::string cwd;
    std::getline(in, cwd);
    EXPECT_EQ(fs::path(cwd), dir.path() / "game dir");
}

TEST(PosixShell, ALauncherThatCannotStartIsReported) {
    TempDir dir;
    // Executable, but nothing the system can run.
    fs::path broken = dir.write("MVNLaunch.exe", "MZ not a program for this system");
    fs::permissions(broken, fs::perms::owner_all);
    PosixPlatform platform;
    WString reason;
    EXPECT_FALSE(platform.shellOpen(broken.u16string(), dir.wpath(), reason));
    EXPECT_NE(u8(reason).find("Exec format error"), std::string::npos) << u8(reason);
    reason.clear();
    EXPECT_FALSE(platform.shellOpen((dir.path() / "missing.exe").u16string(), dir.wpath(), reason));
    EXPECT_EQ(u8(reason), "No such file or directory");
}

TEST(PosixTempFiles, LeftoversOfEndedPatchersGo) {
    TempDir dir;
    // TMPDIR is saved and restored by hand at the end, not with ScopedEnv.
    const std::string oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    PosixPlatform platform;
    const WString mine = platform.tempFileName(u"patch");
    // The platform's own temporary name starts with the prefix built from its tag and this
    // process's pid.
    EXPECT_EQ(hostPath(mine).filename().string().rfind(u8(tempFilePrefix(u"patch", uint32_t(::getpid()))), 0), 0u);
    // A process that has ended: a child that exited and was reaped.
    pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const fs::path stale = dir.write(u8(tempFilePrefix(u"mpk", uint32_t(ended))) + "AbCdEf", "left by a killed run");
    // The parent process is running, so its file stays. Files without the prefix, or with a
    // non-numeric pid part, are never touched.
    const fs::path running = dir.write(u8(tempFilePrefix(u"pat", uint32_t(::getppid()))) + "AbCdEf", "in use");
    const fs::path foreign = dir.write("patch-notes.txt", "not ours");
    const fs::path lookalike = dir.write("pat~mvnx~AbCdEf", "not ours either");
    platform.removeStaleTempFiles();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(hostPath(mine)));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::exists(lookalike));
    if (oldTmp.empty())
        ::unsetenv("TMPDIR");
    else
        ::setenv("TMPDIR", oldTmp.c_str(), 1);
}

TEST(PosixPlatformNames, TemporaryFilesAndApplicationName) {
    PosixPlatform platform;
    // The name comes from the running test executable.
    EXPECT_EQ(platform.appName(), u"test_patcher");
    WString temp = platform.tempFileName(u"patch");
    ASSERT_FALSE(temp.empty());
    // tempFileName creates the file, not just a name.
    EXPECT_TRUE(platform.isFile(temp));
    EXPECT_EQ(hostPath(temp).filename().string().substr(0, 3), "pat");
    platform.deleteFile(temp);
    EXPECT_FALSE(platform.isFile(temp));
    uint32_t t0 = platform.tickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Ticks are milliseconds. Unsigned subtraction keeps the difference right even if the counter
    // wraps between the two reads.
    EXPECT_GE(platform.tickCount() - t0, 20u);
}

} // namespace
} // namespace patcher::testing
#endif
