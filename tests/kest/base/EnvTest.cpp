// The contract of the OS seam, the same on every platform; each platform's
// own behaviour is tested in posix/ and win32/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "BaseTestUtil.h"
#include "OsCodes.h"
#include "kest/base/Api.h"
#include "kest/base/Env.h"
#include "kest/base/Path.h"

using namespace kest;
using namespace kest::test;

namespace {

constexpr uint32_t R = ENV_READ, W = ENV_WRITE, SR = ENV_SHARE_READ, SW = ENV_SHARE_WRITE;
constexpr uint32_t OE = ENV_OPEN_EXISTING, CA = ENV_CREATE_ALWAYS, OA = ENV_OPEN_ALWAYS;
#ifdef _WIN32
constexpr bool kSystemShareModes = true; // the system checks every open
#else
constexpr bool kSystemShareModes = false;
#endif

std::string readAll(EnvFile& f) {
    f.seek(0, ENV_SEEK_BEGIN);
    std::string s(static_cast<size_t>(f.size()), '\0');
    EXPECT_EQ(f.read(s.data(), s.size()), static_cast<int64_t>(s.size()));
    return s;
}

} // namespace

TEST(Env, DispositionsCreateOpenAndTruncate) {
    TempDir d("env");
    Env* e = Env::Default();
    const WString p = d.w("f.bin");

    e->setLastError(0);
    EXPECT_EQ(e->openFile(p, R | OE), nullptr); // missing
    EXPECT_TRUE(e->isNotFoundError(e->lastError()));

    auto f = e->openFile(p, R | W | OA); // created
    ASSERT_TRUE(f);
    EXPECT_EQ(f->write("hello world", 11), 11);
    EXPECT_EQ(f->seek(-5, ENV_SEEK_END), 6);
    char buf[8] = {};
    EXPECT_EQ(f->read(buf, 8), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(f->read(buf, 8), 0); // end of file
    EXPECT_EQ(f->seek(-1, ENV_SEEK_BEGIN), -1);
    EXPECT_EQ(f->tell(), 11);
    EXPECT_TRUE(f->truncate(5));
    EXPECT_EQ(f->size(), 5);
    EXPECT_EQ(f->tell(), 11); // position unchanged
    EXPECT_TRUE(f->flush());
    EXPECT_TRUE(f->sync());
    EXPECT_TRUE(f->close());
    EXPECT_EQ(f->write("x", 1), -1); // closed
    EXPECT_FALSE(f->close());

    EXPECT_EQ(e->fileSize(p), 5);
    f = e->openFile(p, R | OA); // existing kept
    ASSERT_TRUE(f);
    EXPECT_EQ(readAll(*f), "hello");
    f.reset();
    f = e->openFile(p, W | CA); // truncated
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 0);
    f.reset();

    EXPECT_EQ(e->openFile(d.w(), R | OE), nullptr); // a directory is no file
    EXPECT_EQ(e->openFile(u"", R | OE), nullptr);
}

// Every pair of opens of one file: admitted or refused as sharing demands.
TEST(Env, ShareModesBetweenTwoOpens) {
    struct Case {
        uint32_t first, second;
        bool admitted;
    } cases[] = {
        {R | SR, R | SR, true},           // two readers sharing reading
        {R | SR, R, false},               // second denies reading to a reader
        {R, R | SR, false},               // first denies reading
        {R | SR, R | W | SR, false},      // first denies writing
        {R | SR | SW, R | W | SR, true},  // shared writing
        {R | W, R | SR | SW, false},      // package held read-write unshared
        {R | W | SR, R | SR | SW, true},  // writer shares reading with a reader that shares writing
        {R | W | SR, R | SR, false},      // reader denies writing, but someone writes
        {W | SR | SW, W | SR | SW, true}, // two writers sharing everything
        {R | W, W | SR | SW | CA, false}, // create-always on a held file
        // A read that takes no part in the checks (Windows enforces the
        // holder's share mode on every open, so there it is refused)...
        {R | W, R | ENV_SHARE_ANY, !kSystemShareModes},
        {R | ENV_SHARE_ANY, R | W, !kSystemShareModes}, // ...and keeps no one out (Windows: an
                                                        // unshared open denies the reader)
        {R | W, R | W | ENV_SHARE_ANY, false},          // writers are always checked
    };
    TempDir d("share");
    const WString p = d.w("pkg.mpk");
    d.write("pkg.mpk", "content");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first << " then " << c.second);
        auto a = Env::Default()->openFile(p, c.first | OE);
        ASSERT_TRUE(a);
        auto b = Env::Default()->openFile(p, c.second | (c.second & CA ? 0 : OE));
        EXPECT_EQ(static_cast<bool>(b), c.admitted);
        if (!b) {
            EXPECT_TRUE(Env::Default()->isSharingViolation(Env::Default()->lastError()));
        }
        a.reset();
        b.reset();
        // Everything is released once both are closed.
        EXPECT_TRUE(Env::Default()->openFile(p, R | W | OE));
    }
    // A refused create-always must not have truncated the held file.
    EXPECT_EQ(d.read("pkg.mpk"), "content");
}

TEST(Env, FilesAndDirectories) {
    TempDir d("fs");
    Env* e = Env::Default();
    d.write("a.txt", "12345");
    d.write("b.bin", "");
    d.write("sub/inner.txt", "");

    uint32_t attrs = 0;
    ASSERT_TRUE(e->getAttributes(d.w("sub"), attrs));
    EXPECT_EQ(attrs, ENV_ATTR_DIRECTORY);
    ASSERT_TRUE(e->setReadOnly(d.w("a.txt"), true));
    ASSERT_TRUE(e->getAttributes(d.w("a.txt"), attrs));
    EXPECT_EQ(attrs, ENV_ATTR_READONLY);
    ASSERT_TRUE(e->setReadOnly(d.w("a.txt"), false));
    EXPECT_FALSE(e->getAttributes(d.w("missing"), attrs));
    EXPECT_EQ(e->fileSize(d.w("a.txt")), 5);
    EXPECT_EQ(e->fileSize(d.w("sub")), -1);

    std::vector<EnvDirEntry> list;
    ASSERT_TRUE(e->listDirectory(d.w(), list));
    ASSERT_EQ(list.size(), 3u);
    for (const EnvDirEntry& en : list) {
        SCOPED_TRACE(toUtf8(en.name));
        EXPECT_EQ(en.isDir, en.name == u"sub");
        EXPECT_FALSE(en.isLink);
        EXPECT_FALSE(en.hidden);
    }
    EXPECT_FALSE(e->listDirectory(d.w("missing"), list));

    // Moves never replace an existing target.
    d.write("b.txt", "b");
    EXPECT_FALSE(e->moveFile(d.w("a.txt"), d.w("b.txt")));
    EXPECT_EQ(d.read("b.txt"), "b");
    EXPECT_EQ(d.read("a.txt"), "12345");
    EXPECT_TRUE(e->moveFile(d.w("a.txt"), d.w("c.txt")));
    EXPECT_FALSE(e->exists(d.w("a.txt")));
    EXPECT_TRUE(e->exists(d.w("c.txt")));

    EXPECT_FALSE(e->deleteFile(d.w("sub"))); // not for directories
    EXPECT_TRUE(e->deleteFile(d.w("c.txt")));
    EXPECT_FALSE(e->deleteFile(d.w("c.txt")));
    EXPECT_TRUE(e->createDirectory(d.w("new")));
    EXPECT_FALSE(e->createDirectory(d.w("new")));
    EXPECT_FALSE(e->createDirectory(d.w("no/parent")));
    EXPECT_TRUE(e->removeDirectory(d.w("new")));
    EXPECT_FALSE(e->removeDirectory(d.w("sub"))); // not empty

    const WString t1 = e->makeTempFile(d.w(), u"mvnTemp"), t2 = e->makeTempFile(d.w(), u"mvnTemp");
    ASSERT_FALSE(t1.empty());
    EXPECT_NE(t1, t2);
    EXPECT_EQ(e->fileSize(t1), 0);
    EXPECT_NE(t1.find(u"mvn"), WString::npos); // Windows keeps three letters of the prefix
    EXPECT_TRUE(e->makeTempFile(d.w("missing"), u"x").empty());

    // A new file only where nothing is: never over a file or a directory.
    EXPECT_TRUE(e->createNewFile(d.w("fresh")));
    EXPECT_EQ(e->fileSize(d.w("fresh")), 0);
    EXPECT_FALSE(e->createNewFile(d.w("fresh")));
    EXPECT_FALSE(e->createNewFile(d.w("b.txt")));
    EXPECT_EQ(d.read("b.txt"), "b");
    EXPECT_FALSE(e->createNewFile(d.w("sub")));
    EXPECT_FALSE(e->createNewFile(d.w("missing/x")));

    // A NUL inside a path never cuts it short to another file.
    d.write("cut", "keep");
    const WString cut = d.w("cut") + WString(u"\0/x", 3);
    EXPECT_FALSE(e->deleteFile(cut));
    EXPECT_FALSE(e->exists(cut));
    EXPECT_EQ(e->openFile(cut, W | CA), nullptr);
    EXPECT_TRUE(e->makeTempFile(cut, u"x").empty());
    EXPECT_FALSE(e->createNewFile(cut));
    EXPECT_EQ(d.read("cut"), "keep");

    EXPECT_GT(e->freeDiskSpace(d.w()), 0);
    EXPECT_EQ(e->freeDiskSpace(d.w("missing")), -1);
    EXPECT_TRUE(e->exists(e->executablePath()));
    EXPECT_TRUE(e->processRunning(e->processId()));
    EXPECT_FALSE(e->processRunning(0)); // never "every process of the group"
    EXPECT_FALSE(e->tempDirectory().empty());
}

TEST(Env, ReplacingMoves) {
    TempDir d("replace");
    Env* e = Env::Default();
    d.write("new", "new content");
    d.write("old", "old");
    ASSERT_TRUE(e->replaceFile(d.w("new"), d.w("old")));
    EXPECT_EQ(d.read("old"), "new content");
    EXPECT_FALSE(e->exists(d.w("new")));
    d.write("fresh", "x");
    EXPECT_TRUE(e->replaceFile(d.w("fresh"), d.w("target"))); // no target yet
    EXPECT_EQ(d.read("target"), "x");
    EXPECT_FALSE(e->replaceFile(d.w("missing"), d.w("target")));
    EXPECT_TRUE(e->isNotFoundError(e->lastError()));
    d.write("dir/inner", "");
    EXPECT_FALSE(e->replaceFile(d.w("dir"), d.w("target"))); // files only
    EXPECT_EQ(d.read("target"), "x");
    EXPECT_FALSE(e->replaceFile(d.w("target"), d.w("dir"))); // never onto a directory
    EXPECT_EQ(d.read("target"), "x");
    EXPECT_TRUE(e->exists(d.w("dir/inner")));

#ifdef _WIN32
    // No execute bits: nothing is reported, every existing file accepts the call.
    EXPECT_FALSE(e->isExecutable(d.w("target")));
    EXPECT_TRUE(e->setExecutable(d.w("target"), true));
    EXPECT_FALSE(e->setExecutable(d.w("missing"), true));
#else
    EXPECT_FALSE(e->isExecutable(d.w("target")));
    ASSERT_TRUE(e->setExecutable(d.w("target"), true));
    EXPECT_TRUE(e->isExecutable(d.w("target")));
    EXPECT_NE(std::filesystem::status(d.path() / "target").permissions() & std::filesystem::perms::others_exec,
              std::filesystem::perms::none);
    ASSERT_TRUE(e->setExecutable(d.w("target"), false));
    EXPECT_FALSE(e->isExecutable(d.w("target")));
    EXPECT_FALSE(e->isExecutable(d.w("dir")));
    EXPECT_FALSE(e->setExecutable(d.w("missing"), true));
#endif

    EXPECT_TRUE(e->isAccessDenied(kErrAccessDenied));
    EXPECT_FALSE(e->isAccessDenied(kErrDiskFull));
}

// Which file a path names, whatever its spelling, while another handle holds
// it unshared and after a move; and forcing a folder's entries out.
TEST(Env, FileIdentityAndDirectorySync) {
    TempDir d("ident");
    Env* e = Env::Default();
    d.write("sub/a.txt", "a");
    d.write("sub/b.txt", "b");
    EnvFileId a, b, folder, other;
    ASSERT_TRUE(e->fileIdentity(d.w("sub/a.txt"), a));
    ASSERT_TRUE(e->fileIdentity(d.w("sub/b.txt"), b));
    ASSERT_TRUE(e->fileIdentity(d.w("sub"), folder));
    EXPECT_NE(a, b);
    EXPECT_NE(a, folder);
    ASSERT_TRUE(e->fileIdentity(d.w("sub/./a.txt"), other));
    EXPECT_EQ(other, a);
    {
        auto held = e->openFile(d.w("sub/a.txt"), R | W | OE);
        ASSERT_TRUE(held);
        ASSERT_TRUE(e->fileIdentity(d.w("sub/a.txt"), other));
        EXPECT_EQ(other, a);
    }
    ASSERT_TRUE(e->moveFile(d.w("sub/a.txt"), d.w("sub/c.txt")));
    ASSERT_TRUE(e->fileIdentity(d.w("sub/c.txt"), other));
    EXPECT_EQ(other, a);
    EXPECT_FALSE(e->fileIdentity(d.w("sub/a.txt"), other));
    EXPECT_TRUE(e->isNotFoundError(e->lastError()));

    EXPECT_TRUE(e->syncDirectory(d.w("sub")));
    EXPECT_FALSE(e->syncDirectory(d.w("sub/b.txt"))); // a file is no folder
    EXPECT_FALSE(e->syncDirectory(d.w("missing")));
    EXPECT_TRUE(e->isNotFoundError(e->lastError()));
}

TEST(Env, ErrorsAndInstalledEnv) {
    Env* e = Env::Default();
    EXPECT_FALSE(e->errorText(kErrNotFound).empty());
    EXPECT_TRUE(e->errorText(99999).empty());
    EXPECT_TRUE(e->isDiskFullError(kErrDiskFull));
    EXPECT_FALSE(e->isDiskFullError(kErrNotFound));
    EXPECT_TRUE(e->isNotFoundError(kErrNotFound));
    EXPECT_TRUE(e->isSharingViolation(kErrSharing));
    e->setLastError(kErrDiskFull);
    EXPECT_EQ(e->lastError(), kErrDiskFull);

    // A wrapper whose files fail after a number of writes.
    struct FailingFile : EnvFileWrapper {
        using EnvFileWrapper::EnvFileWrapper;
        int64_t write(const void* d, size_t n) override {
            if (m_left-- <= 0) {
                Env::Platform()->setLastError(kErrDiskFull);
                return -1;
            }
            return EnvFileWrapper::write(d, n);
        }
        int m_left = 1;
    };
    struct FailingEnv : EnvWrapper {
        FailingEnv() : EnvWrapper(Env::Platform()) {}
        std::unique_ptr<EnvFile> openFile(WStringView p, uint32_t f) override {
            auto inner = EnvWrapper::openFile(p, f);
            return inner ? std::make_unique<FailingFile>(std::move(inner)) : nullptr;
        }
    } failing;
    TempDir d("inject");
    Env* old = Env::setDefault(&failing);
    EXPECT_EQ(old, Env::Platform());
    EXPECT_EQ(Env::Default(), &failing);
    auto f = env()->openFile(d.w("x"), W | CA);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->write("a", 1), 1);
    EXPECT_EQ(f->write("b", 1), -1);
    EXPECT_TRUE(env()->isDiskFullError(env()->lastError()));
    EXPECT_EQ(Env::setDefault(nullptr), &failing);
    EXPECT_EQ(Env::Default(), Env::Platform());
}

// copyRange: the platform's copy (inside the kernel where it can) and the
// plain copy of the base class give the same file: bytes at the target's
// position, the position advanced, a short count where the source ends,
// and the source's position untouched.
TEST(Env, CopyRangeMatchesThePlainCopy) {
    struct PlainEnv : EnvWrapper {
        using EnvWrapper::EnvWrapper;
        int64_t copyRange(EnvFile& from, uint64_t offset, EnvFile& to, uint64_t size) override {
            return Env::copyRange(from, offset, to, size);
        }
    };
    TempDir d("envcopy");
    Env* platform = Env::Platform();
    PlainEnv plain(platform);
    std::string data(3 * (1 << 20) + 77, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + (i >> 11));
    auto src = platform->openFile(d.w("src.bin"), R | W | CA);
    ASSERT_TRUE(src);
    ASSERT_EQ(src->write(data.data(), data.size()), int64_t(data.size()));
    struct Case {
        uint64_t offset, size;
        int64_t copied;
    };
    const Case cases[] = {{0, 0, 0},
                          {5, 1, 1},
                          {4093, 2 * (1 << 20) + 5, 2 * (1 << 20) + 5},
                          {data.size() - 10, 25, 10},
                          {data.size() + 3, 8, 0}};
    for (Env* e : {platform, static_cast<Env*>(&plain)}) {
        for (const Case& c : cases) {
            auto dst = platform->openFile(d.w("dst.bin"), R | W | CA);
            ASSERT_TRUE(dst);
            ASSERT_EQ(dst->write("head", 4), 4);
            ASSERT_EQ(src->seek(1234, ENV_SEEK_BEGIN), 1234);
            EXPECT_EQ(e->copyRange(*src, c.offset, *dst, c.size), c.copied) << c.offset;
            EXPECT_EQ(src->tell(), 1234) << c.offset;
            EXPECT_EQ(dst->tell(), 4 + c.copied);
            const std::string want =
                "head" + data.substr(size_t(std::min<uint64_t>(c.offset, data.size())), size_t(c.copied));
            EXPECT_TRUE(readAll(*dst) == want) << c.offset << " " << c.size;
        }
    }
}

// Read-only views: the file's bytes at any offset, across page and
// allocation-granularity boundaries, up to the end and no further; the
// position is kept, a view outlives the file's close, a wrapper forwards,
// and a file opened for writing only gives no view where the system needs
// read access for one.
TEST(Env, ReadOnlyViews) {
    TempDir d("envview");
    Env* platform = Env::Platform();
    std::string data(3 * 65536 + 123, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + (i >> 9));
    d.write("f.bin", data);
    auto file = platform->openFile(d.w("f.bin"), R | SR | OE);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->seek(11, ENV_SEEK_BEGIN), 11);
    struct Case {
        uint64_t offset;
        size_t size;
        bool given;
    };
    const Case cases[] = {
        {0, 1, true},
        {4093, 10, true},               // across a page boundary
        {65530, 65536 + 9, true},       // across two units of the allocation granularity
        {data.size() - 5, 5, true},     // up to the end
        {data.size() - 5, 6, false},    // one byte past it
        {data.size(), 1, false},        // at the end
        {data.size() + 4096, 1, false}, // beyond it
        {7, 0, false},                  // no bytes
    };
    EnvFileWrapper wrapped(platform->openFile(d.w("f.bin"), R | SR | OE));
    for (EnvFile* f : {file.get(), static_cast<EnvFile*>(&wrapped)}) {
        for (const Case& c : cases) {
            const auto view = f->mapView(c.offset, c.size);
            ASSERT_EQ(view != nullptr, c.given) << c.offset << " " << c.size;
            if (!view) continue;
            ASSERT_EQ(view->size(), c.size);
            EXPECT_TRUE(std::string(reinterpret_cast<const char*>(view->data()), c.size) ==
                        data.substr(c.offset, c.size))
                << c.offset;
        }
    }
    EXPECT_EQ(file->tell(), 11);
    auto kept = file->mapView(65536, 100);
    ASSERT_TRUE(kept);
    file->close();
    EXPECT_FALSE(file->mapView(0, 1));
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(kept->data()), 100) == data.substr(65536, 100));
    kept.reset();
    auto writeOnly = platform->openFile(d.w("w.bin"), W | CA);
    ASSERT_TRUE(writeOnly);
    ASSERT_EQ(writeOnly->write(data.data(), 5000), 5000);
    const auto view = writeOnly->mapView(100, 10);
#ifdef _WIN32
    EXPECT_FALSE(view) << "no read access, no view";
#endif
    if (view) {
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(view->data()), 10) == data.substr(100, 10));
    }
}

// A directory held open: the platform's handle and the joined paths of the
// base class (what a wrapper gets) list and open the same things.
TEST(Env, DirectoryHeldOpen) {
    TempDir d("envdir");
    d.write("a.txt", "alpha");
    d.write(".hidden", "h");
    d.write("sub/deep/b.txt", "beta");
    EnvWrapper joined(Env::Platform());
    for (Env* e : {Env::Platform(), static_cast<Env*>(&joined)}) {
        SCOPED_TRACE(e == Env::Platform() ? "platform" : "joined paths");
        auto dir = e->openDirectory(d.w());
        ASSERT_TRUE(dir);
        std::vector<EnvDirEntry> list;
        ASSERT_TRUE(dir->list(list));
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(narrow(list[0].name), ".hidden");
        EXPECT_TRUE(list[0].hidden);
        EXPECT_EQ(narrow(list[1].name), "a.txt");
        EXPECT_FALSE(list[1].isDir || list[1].hidden || list[1].isLink);
        EXPECT_EQ(narrow(list[2].name), "sub");
        EXPECT_TRUE(list[2].isDir);

        auto f = dir->openFile(u"a.txt", R | SR | OE | ENV_SHARE_ANY);
        ASSERT_TRUE(f);
        EXPECT_EQ(readAll(*f), "alpha");
        EXPECT_FALSE(f->executable());
        auto sub = dir->openDirectory(u"sub");
        ASSERT_TRUE(sub);
        WString below = u"deep";
        below += kPathSeparator;
        below += u"b.txt";
        f = sub->openFile(below, R | OE);
        ASSERT_TRUE(f);
        EXPECT_EQ(readAll(*f), "beta");
        // Written below the handle like any open.
        f = sub->openFile(u"new.txt", R | W | CA);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->write("n", 1), 1);
        f.reset();
        EXPECT_EQ(d.read("sub/new.txt"), "n");
        std::filesystem::remove(d.path() / "sub" / "new.txt");

        e->setLastError(0);
        EXPECT_EQ(dir->openFile(u"missing", R | OE), nullptr);
        EXPECT_TRUE(e->isNotFoundError(e->lastError()));
        EXPECT_EQ(dir->openFile(u"sub", R | OE), nullptr) << "a directory is no file";
        EXPECT_EQ(dir->openDirectory(u"a.txt"), nullptr) << "a file is no directory";
        EXPECT_EQ(e->openDirectory(d.w("a.txt")), nullptr);
        EXPECT_EQ(e->openDirectory(d.w("missing")), nullptr);
    }
}
