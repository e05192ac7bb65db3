// What the POSIX seam adds to the common contract: share modes between
// processes made with fork, dot-files as hidden files, symbolic links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "BaseTestUtil.h"
#include "kest/base/Env.h"

using namespace kest;
using kest::test::TempDir;

namespace {
// Short names for the open flags used by the tests below.
constexpr uint32_t R = ENV_READ, W = ENV_WRITE, SR = ENV_SHARE_READ, SW = ENV_SHARE_WRITE;
constexpr uint32_t OE = ENV_OPEN_EXISTING;
} // namespace

TEST(EnvPosix, ShareModesAcrossProcesses) {
    TempDir d("sharep");
    const WString p = d.w("held.mpk");
    d.write("held.mpk", "x");
    // Held for reading and writing with no share flags, so other opens of the file should be
    // refused.
    auto held = Env::Default()->openFile(p, R | W | OE);
    ASSERT_TRUE(held);

    auto childOpens = [&](uint32_t flags) {
        // The child opens the file through Env::Platform() and reports by exit code: 0 admitted, 1
        // sharing violation, 2 any other failure; _exit ends it without running atexit handlers or
        // flushing the stdio buffers copied from the parent.
        const pid_t pid = fork();
        if (pid == 0) {
            auto f = Env::Platform()->openFile(p, flags);
            _exit(f ? 0 : (Env::Platform()->isSharingViolation(Env::Platform()->lastError()) ? 1 : 2));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // -1 when the child did not exit normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // A refusal in another process shows that the share modes hold between processes and not only
    // within one.
    EXPECT_EQ(childOpens(R | SR | SW | OE), 1); // refused: sharing violation
    held.reset();
    EXPECT_EQ(childOpens(R | SR | SW | OE), 0); // admitted once released
}

TEST(EnvPosix, DotFilesAreHiddenAndLinksAreListed) {
    TempDir d("fsposix");
    Env* e = Env::Default();
    d.write(".hidden", "");
    d.write("sub/inner.txt", "");
    // link points at the sub directory, so it is listed both as a directory and as a link.
    std::filesystem::create_directory_symlink(d.path() / "sub", d.path() / "link");

    uint32_t attrs = 0;
    ASSERT_TRUE(e->getAttributes(d.w(".hidden"), attrs));
    EXPECT_TRUE(attrs & ENV_ATTR_HIDDEN);
    std::vector<EnvDirEntry> list;
    ASSERT_TRUE(e->listDirectory(d.w(), list));
    // The entries are .hidden, sub and link; the file inside sub is not listed.
    ASSERT_EQ(list.size(), 3u);
    for (const EnvDirEntry& en : list) {
        SCOPED_TRACE(toUtf8(en.name));
        EXPECT_EQ(en.isDir, en.name == u"sub" || en.name == u"link");
        EXPECT_EQ(en.isLink, en.name == u"link");
        EXPECT_EQ(en.hidden, en.name == u".hidden");
    }
}

// Temporary files hold private copies: nobody else may read or swap them,
// whatever the umask allows.
TEST(EnvPosix, TemporaryFilesAreTheOwnersOnly) {
    TempDir d("private");
    Env* e = Env::Default();
    // With a umask of 0 nothing is masked off, so any mode narrower than 0600 must come from the
    // Env itself; the old mask is restored right after.
    const mode_t old = ::umask(0);
    ASSERT_TRUE(e->createNewFile(d.w("new")));
    const WString temp = e->makeTempFile(d.w(), u"tmp");
    ::umask(old);
    ASSERT_FALSE(temp.empty());
    // Both createNewFile and makeTempFile must give exactly owner read and write.
    for (const std::filesystem::path& p : {d.path() / "new", std::filesystem::path(temp)})
        EXPECT_EQ(std::filesystem::status(p).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << p;
}

TEST(EnvPosix, ExecuteBitsAndAccessDenied) {
    TempDir d("exec");
    Env* e = Env::Default();
    d.write("target", "x");
    d.write("dir/inner", "");
    EXPECT_FALSE(e->isExecutable(d.w("target")));
    ASSERT_TRUE(e->setExecutable(d.w("target"), true));
    EXPECT_TRUE(e->isExecutable(d.w("target")));
    // setExecutable also sets the execute bit for others.
    EXPECT_NE(std::filesystem::status(d.path() / "target").permissions() & std::filesystem::perms::others_exec,
              std::filesystem::perms::none);
    // An open file reports the bit it was opened with, also below a
    // directory held open.
    EXPECT_TRUE(e->openFile(d.w("target"), ENV_READ | ENV_OPEN_EXISTING)->executable());
    auto dir = e->openDirectory(d.w());
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->openFile(u"target", ENV_READ | ENV_OPEN_EXISTING)->executable());
    // Relative opens under a directory handle reject ".." and absolute paths with nullptr.
    EXPECT_EQ(dir->openFile(u"../x", ENV_READ | ENV_OPEN_EXISTING), nullptr) << "never out of the directory";
    EXPECT_EQ(dir->openDirectory(u"/"), nullptr) << "never an absolute path";
    ASSERT_TRUE(e->setExecutable(d.w("target"), false));
    EXPECT_FALSE(e->isExecutable(d.w("target")));
    // After the bit is cleared, a file newly opened through the handle that is still open reports
    // it as cleared.
    EXPECT_FALSE(dir->openFile(u"target", ENV_READ | ENV_OPEN_EXISTING)->executable());
    // A directory does not count as executable.
    EXPECT_FALSE(e->isExecutable(d.w("dir")));
    EXPECT_FALSE(e->setExecutable(d.w("missing"), true));

    // EACCES and EROFS count as access denied; a full disk (ENOSPC) does not.
    EXPECT_TRUE(e->isAccessDenied(EACCES));
    EXPECT_TRUE(e->isAccessDenied(EROFS));
    EXPECT_FALSE(e->isAccessDenied(ENOSPC));
}
