/*
 * Checks the path helpers in two layers. The first is string functions that take a PathRules
 * argument, so both the Win32 and POSIX rule sets are tested on any host, together with checks on
 * backslash-separated entry names. The second is filesystem helpers that resolve relative paths
 * against the executable's directory, create and remove directory trees, and walk directories with
 * callbacks. ExeDirEnv redirects the executable's directory for a scope, and TraceCapture gathers
 * logged errors and assertion lines.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>

#include "BaseTestUtil.h"
#include "kest/base/Env.h"
#include "kest/base/Path.h"

using namespace kest;
using kest::test::TempDir;
using kest::test::TraceCapture;

namespace {
// Short aliases so that each case can name the rule set it is checked under.
const PathRules& W = kWin32PathRules;
const PathRules& P = kPosixPathRules;
} // namespace

// Under Win32, "C:" alone is not absolute while "C:\\", "C:a" and a UNC name are. Under POSIX,
// only a leading '/' counts. An empty path is never absolute.
TEST(PathRules, AbsolutePaths) {
    struct Case {
        const char16_t* path;
        bool win, posix;
    } cases[] = {
        {u"C:", false, false},        {u"C:\\", true, false},  {u"C:a", true, false},
        {u"\\\\srv\\s", true, false}, {u"a\\b", false, false}, {u"/x/y", false, true},
        {u"/", false, true},          {u"", false, false},     {u"ab", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.path));
        EXPECT_EQ(isAbsolutePath(c.path, W), c.win);
        EXPECT_EQ(isAbsolutePath(c.path, P), c.posix);
    }
}

TEST(PathRules, StringOperations) {
    // The second argument says whether the last component is a file. For "C:\\a\\b\\" as a
    // directory, the trailing separator is dropped first, so the parent is "C:\\a". As a file, the
    // parent is "C:\\a\\b". A name with no separator has an empty parent.
    EXPECT_EQ(PathString(u"C:\\a\\b\\", false, W).parentDir(), u"C:\\a");
    EXPECT_EQ(PathString(u"C:\\a\\b\\", true, W).parentDir(), u"C:\\a\\b");
    EXPECT_EQ(PathString(u"nobackslash", false, W).parentDir(), u"");
    EXPECT_EQ(PathString(u"/srv/game/bin/", false, P).parentDir(), u"/srv/game");
    PathString dir(u"/a/b/", false, P);
    dir.parentDir();
    // str() stays "/a/b" rather than "/a", so parentDir returns the parent without changing the
    // object.
    EXPECT_EQ(dir.str(), u"/a/b"); // a directory path loses its trailing separator

    // fileTitle drops only the last extension ("patch.tar.gz" gives "patch.tar") and treats the
    // drive colon as a boundary. It gives an empty result for a directory path or for a
    // 300-character name.
    EXPECT_EQ(PathString(u"D:\\res\\patch.mpk", true, W).fileTitle(), u"patch");
    EXPECT_EQ(PathString(u"D:patch.tar.gz", true, W).fileTitle(), u"patch.tar");
    EXPECT_EQ(PathString(u"/res/patch.mpk", true, P).fileTitle(), u"patch");
    EXPECT_EQ(PathString(u"/res/patch.mpk", false, P).fileTitle(), u"");
    EXPECT_EQ(PathString(u"/" + WString(300, u'x'), true, P).fileTitle(), u"");

    // In the four-argument form, the third flag turns both separators into the rule set's own
    // separator. With false, the text is kept as given.
    EXPECT_EQ(PathString(u"a/b\\c", false, true, W).str(), u"a\\b\\c");
    EXPECT_EQ(PathString(u"a/b\\c", false, true, P).str(), u"a/b/c");
    EXPECT_EQ(PathString(u"a/b\\c", false, false, W).str(), u"a/b\\c");

    // A separator is added only when one is not already there.
    EXPECT_EQ(addSlash(u"C:\\x", W), u"C:\\x\\");
    EXPECT_EQ(addSlash(u"C:\\x\\", W), u"C:\\x\\");
    EXPECT_EQ(addSlash(u"/x", P), u"/x/");

    // An empty relative path gives the base, and an absolute path is returned unchanged. Otherwise
    // the two are joined with one separator.
    EXPECT_EQ(resolvePath(u"", u"C:\\Game", W), u"C:\\Game");
    EXPECT_EQ(resolvePath(u"data\\x.mpk", u"C:\\Game", W), u"C:\\Game\\data\\x.mpk");
    EXPECT_EQ(resolvePath(u"D:\\y", u"C:\\Game", W), u"D:\\y");
    EXPECT_EQ(resolvePath(u"..\\y", u"C:\\Game", W), u"C:\\Game\\..\\y"); // nothing else resolved

    // The expected root for each working directory. Both bin and bin\\x64 under C:\\Game map to
    // C:\\Game, and so does C:\\Game itself.
    struct Root {
        const char16_t *work, *root;
        const PathRules& rules;
    } roots[] = {
        {u"C:\\Game\\bin", u"C:\\Game", W},  {u"C:\\Game\\bin\\x64", u"C:\\Game", W}, {u"C:\\Game", u"C:\\Game", W},
        {u"C:\\Game\\BIN2", u"C:\\Game", W}, {u"/opt/game/bin", u"/opt/game", P},     {u"/opt/game", u"/opt/game", P},
    };
    for (const Root& r : roots) EXPECT_EQ(rootDirOf(r.work, r.rules), r.root) << toUtf8(r.work);
}

// Entry names must be non-empty and relative, with no drive and no leading separator of either
// kind. "." is allowed, but a component of two or more dots, or ".." followed by a space, is
// refused. Dots inside a name such as "a..b" are fine.
TEST(PathRules, EntryNames) {
    struct Case {
        const char16_t* entry;
        bool safe;
    } cases[] = {
        {u"data\\x.mpk", true}, {u"UPDATESCHEME.XML", true}, {u"a\\.\\b", true},       {u"a..b\\c", true},
        {u"", false},           {u"\\abs", false},           {u"/abs", false},         {u"C:\\x", false},
        {u"c:x", false},        {u"..\\x", false},           {u"a\\..\\..\\x", false}, {u"a/../x", false},
        {u"a\\..", false},      {u"a\\...\\x", false},       {u"a\\.. \\x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isSafeEntryName(c.entry), c.safe) << toUtf8(c.entry);
    // The length 3 keeps the embedded NUL in the string, and that NUL makes the name unsafe.
    EXPECT_FALSE(isSafeEntryName(WString(u"a\0b", 3)));
    // Both '/' and '\\' become the rule set's separator. joinEntryPath converts the entry the same
    // way and joins it to the root.
    EXPECT_EQ(entryToHostPath(u"data\\sub\\x.mpk", P), u"data/sub/x.mpk");
    EXPECT_EQ(entryToHostPath(u"data\\sub/x.mpk", W), u"data\\sub\\x.mpk");
    EXPECT_EQ(joinEntryPath(u"/game", u"data\\x", P), u"/game/data/x");
}

TEST(Path, WorkDirIsTheExecutablesDirectory) {
    const WString exe = Env::Default()->executablePath();
    ASSERT_FALSE(exe.empty());
    // The work directory is the parent of the executable's path. An empty path becomes the work
    // directory itself, and a relative path is appended after kPathSeparator with its '/' left
    // unchanged.
    EXPECT_EQ(getWorkDir(), PathString(exe, true).parentDir());
    EXPECT_EQ(getRootDir(), rootDirOf(getWorkDir()));
    WString p;
    makeAbsolutePath(p);
    EXPECT_EQ(p, getWorkDir());
    p = u"data/x.mpk";
    makeAbsolutePath(p);
    EXPECT_EQ(p, getWorkDir() + kPathSeparator + u"data/x.mpk");

    TempDir d("workdir");
    d.write("bin/x/file", "");
    {
        // With the executable placed in bin/x, the root is the temporary directory two levels up.
        // Relative queries resolve against bin/x, so the empty path names that directory.
        kest::test::ExeDirEnv exeEnv(d.w("bin/x"));
        EXPECT_EQ(getWorkDir(), d.w("bin/x"));
        EXPECT_EQ(getRootDir(), d.w());
        EXPECT_TRUE(isFile(u"file")); // relative to the executable's directory
        EXPECT_FALSE(isDirectory(u"file"));
        EXPECT_TRUE(isDirectory(u""));
        uint32_t a = 0;
        EXPECT_TRUE(getPathAttributes(u"file", a));
        EXPECT_FALSE(getPathAttributes(u"nothing", a));
        EXPECT_FALSE(directoryExists(u"x")); // used as given
    }
}

TEST(Path, CreateAndRemoveRecursive) {
    TempDir d("mkdir");
    TraceCapture cap;
    const WString deep = d.w("a/b/c");
    // Missing parents are created. Calling again on an existing path, even with a trailing slash,
    // succeeds at once and logs nothing.
    EXPECT_TRUE(createDirectoryRecursive(deep));
    EXPECT_TRUE(directoryExists(deep));
    EXPECT_TRUE(createDirectoryRecursive(deep + u"/")); // exists: true at once
    d.write("a/b/c/f.txt", "x");
    d.write("a/.dot/inner", "x");
    d.write("a/ro.txt", "x");
    // The read-only file and the hidden directory make the later recursive removal deal with both.
    Env::Default()->setReadOnly(d.w("a/ro.txt"), true);
    EXPECT_TRUE(cap.lines().empty());

    // A file in the way: the failure is logged with the parent and the code.
    d.write("file", "");
    // A regular file sits where a parent directory is needed. The log names that file and is
    // matched by prefix, because the error code that follows varies.
    EXPECT_FALSE(createDirectoryRecursive(d.w("file/sub")));
    EXPECT_EQ(cap.count(u"[Base]ERROR: 【createDirectoryRecursive】failed:" + d.w("file") + u", errorcode:"), 1u);

    // A link to a directory outside is removed, never followed (Windows
    // programs without the privilege cannot make such links).
    TempDir outside("outside");
    outside.write("keep.txt", "keep");
#ifndef _WIN32
    std::filesystem::create_directory_symlink(outside.path(), d.path() / "a" / "link");
#endif

    // The whole tree goes, including the hidden directory, the read-only file and the link, and
    // the outside file survives. A path that does not exist counts as already removed.
    EXPECT_TRUE(removeDirectoryRecursive(d.w("a")));
    EXPECT_FALSE(Env::Default()->exists(d.w("a")));
    EXPECT_EQ(outside.read("keep.txt"), "keep");
    EXPECT_TRUE(removeDirectoryRecursive(d.w("missing"))); // nothing to remove

    // Roots and paths just below one are refused; on Windows "/" and "\\"
    // are the current drive's root, never the executable's directory ("/a/"
    // is a folder of the current drive there).
#ifdef _WIN32
    for (const char16_t* root : {u"/", u"//", u"\\", u"\\\\", u"C:", u"C:\\", u"C:/"})
#else
    for (const char16_t* root : {u"/", u"//", u"/a/", u"\\"})
#endif
        EXPECT_FALSE(removeDirectoryRecursive(root)) << toUtf8(root);

    // Clearing first leaves only the two assertion lines logged by the empty-path calls, which
    // both return false.
    cap.clear();
    EXPECT_FALSE(createDirectoryRecursive(u""));
    EXPECT_FALSE(removeDirectoryRecursive(u""));
    EXPECT_EQ(cap.count(u"ASSERT: stringIsValid(absolutePath)"), 2u);
}

namespace {

// The texts with '/' turned into the host's separator.
std::vector<WString> hostSeparators(std::vector<WString> texts) {
    // Lets the expectations be written with '/' and still match on either host.
    for (WString& t : texts) std::replace(t.begin(), t.end(), u'/', kPathSeparator);
    return texts;
}

} // namespace

// Entries whose names start with a dot are never reported. The lists give the exact order
// expected: each directory comes before its contents. With only WALK_FILES, subdirectories are not
// entered. With only WALK_DIRECTORIES, the walk still descends.
TEST(Path, WalkDirectory) {
    TempDir d("walk");
    d.write("x.txt", "");
    d.write(".hidden.txt", "");
    d.write("sub/x.txt", "");
    d.write("sub/deeper/y.txt", "");
    d.write(".hid/z.txt", "");

    struct Case {
        uint32_t kinds;
        bool recursive;
        std::vector<WString> seen; // D: directory, F: file
    } cases[] = {
        {WALK_FILES | WALK_DIRECTORIES,
         true,
         {u"D sub", u"D sub/deeper", u"F sub/deeper/y.txt", u"F sub/x.txt", u"F x.txt"}},
        {WALK_FILES | WALK_DIRECTORIES, false, {u"D sub", u"F x.txt"}},
        {WALK_FILES, true, {u"F x.txt"}}, // directories are not entered
        {WALK_DIRECTORIES, true, {u"D sub", u"D sub/deeper"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kinds << (c.recursive ? " recursive" : ""));
        std::vector<WString> seen;
        const WString root = d.w();
        // Each callback checks that the user pointer is passed through and that the absolute path
        // equals root, separator and relative path, then records the tag and the relative path.
        auto record = [&](const char16_t* tag) {
            return [&, tag](const WString& abs, const WString& rel, void* user) {
                EXPECT_EQ(user, &seen);
                EXPECT_EQ(abs, root + kPathSeparator + rel);
                seen.push_back(tag + rel);
                return true;
            };
        };
        EXPECT_TRUE(walkDirectory(root, u"", record(u"D "), record(u"F "), &seen, c.kinds, c.recursive));
        EXPECT_EQ(seen, hostSeparators(c.seen));
    }

    // A relative start, a stop from the file callback.
    std::vector<WString> rel;
    // The relative start "base" prefixes every relative path. A callback returning false stops the
    // walk, which then returns false, so only the one file is recorded.
    EXPECT_FALSE(walkDirectory(
        d.w("sub"), u"base", nullptr,
        [&](const WString&, const WString& r, void*) {
            rel.push_back(r);
            return false;
        },
        nullptr, WALK_FILES | WALK_DIRECTORIES, true));
    EXPECT_EQ(rel, hostSeparators({u"base/deeper/y.txt"}));
    // A directory that does not exist is walked successfully with no callbacks.
    EXPECT_TRUE(walkDirectory(d.w("missing"), u"", nullptr, nullptr, nullptr, 3, true));
}

TEST(Path, WalkDirectoryEx) {
    TempDir d("walkex");
    d.write("a/in_a.txt", "");
    d.write("b/in_b.txt", "");
    d.write(".h/in_h.txt", "");
    d.write("top.txt", "");
    std::vector<WString> seen;
    // Descend into a only (1), step over b and .h (2).
    auto cb = [&](int kind, const WString&, const WString& rel, const WString& name, void*) {
        seen.push_back((kind == 0 ? u"D " : u"F ") + rel + u":" + name);
        return kind == 0 && name != u"a" ? 2 : 1;
    };
    EXPECT_TRUE(walkDirectoryEx(d.w(), u"", cb, nullptr, 3, true, true));
    EXPECT_EQ(seen, hostSeparators({u"D .h:.h", u"D a:a", u"F a/in_a.txt:in_a.txt", u"D b:b", u"F top.txt:top.txt"}));

    seen.clear();
    // With the last flag false, dot-named entries are not reported, so "a" comes first.
    EXPECT_TRUE(walkDirectoryEx(d.w(), u"", cb, nullptr, 3, true, false)); // hidden skipped
    EXPECT_EQ(seen.front(), u"D a:a");

    seen.clear(); // 0 stops
    EXPECT_FALSE(walkDirectoryEx(
        d.w(), u"", [&](int, const WString&, const WString&, const WString&, void*) { return 0; }, nullptr, 3, true,
        false));
    // An empty root, a null callback and zero kinds each make the walk return false.
    EXPECT_FALSE(walkDirectoryEx(u"", u"", cb, nullptr, 3, true, false));
    EXPECT_FALSE(walkDirectoryEx(d.w(), u"", nullptr, nullptr, 3, true, false));
    EXPECT_FALSE(walkDirectoryEx(d.w(), u"", cb, nullptr, 0, true, false));
}
