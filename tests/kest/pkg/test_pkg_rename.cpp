// Renaming and removing entries, and the directory forms of both.
#include "test_pkg_write_util.h"

using namespace pkgw;

namespace {

// A package holding `names`, each with its own name as data.
fs::path makePackage(const TempDir& dir, const std::vector<WString>& names) {
    const fs::path path = dir / "r.mpk";
    auto pkg = newPkg();
    EXPECT_TRUE(pkg->createPackage(W(path)));
    for (const WString& n : names) {
        // Each entry holds its own name in UTF-8, so the data seen under a name after a rename
        // shows which entry that name now leads to.
        const std::string data = toUtf8(n);
        EXPECT_TRUE(pkg->addBuffer(n, bytes(data), uint32_t(data.size()), false, false));
    }
    EXPECT_TRUE(pkg->flushPackage());
    return path;
}

} // namespace

TEST(PkgRename, RenameKeepsIndexAndData) {
    TempDir dir;
    const fs::path path = makePackage(dir, {u"a.txt", u"b.txt"});
    {
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->openPackage(W(path)));
        // The source name is looked up ignoring case, so "A.TXT" finds "a.txt"; the new name may
        // contain a directory separator.
        ASSERT_TRUE(pkg->renameFile(u"A.TXT", u"dir\\c.txt"));
        EXPECT_FALSE(pkg->renameFile(u"missing", u"x"));
        // A line break would split the name across two list lines, and "(listfile)" is reserved,
        // so both renames are refused.
        EXPECT_FALSE(pkg->renameFile(u"b.txt", u"bad\r\nname")) << "a name the list cannot carry";
        EXPECT_FALSE(pkg->renameFile(u"b.txt", u"(listfile)"));
    }
    auto s = snapshot(path);
    ASSERT_TRUE(s);
    // The renamed entry keeps its list position; only its line text changes.
    EXPECT_EQ(s->list, (std::vector<WString>{u"(listfile)", u"dir\\c.txt", u"b.txt"}));
    EXPECT_EQ(s->live.at(u"dir\\c.txt"), "a.txt");
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(path)));
    EXPECT_LT(pkg->findFile(u"a.txt"), 0);
    // The new name still resolves to block index 1, the block whose data is "a.txt".
    EXPECT_EQ(impl(pkg)->m_aHash[size_t(pkg->findFile(u"dir\\c.txt"))].blkIndex, 1u);

    // Only the letters' case: same hash key, same position, new list line.
    const int32_t pos = pkg->findFile(u"b.txt");
    ASSERT_TRUE(pkg->renameFile(u"b.txt", u"B.TXT"));
    EXPECT_EQ(pkg->findFile(u"b.txt"), pos);
    EXPECT_EQ(pkg->getFileList()[2], u"B.TXT");
}

TEST(PkgRename, RenameOntoExistingNameHidesItsHolder) {
    TempDir dir;
    const fs::path path = makePackage(dir, {u"a", u"b"});
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(path)));
    ASSERT_TRUE(pkg->renameFile(u"a", u"b"));
    pkg->closePackage();
    auto s = snapshot(path);
    ASSERT_TRUE(s);
    // Both list lines read "b"; the old holder keeps its block, so three blocks remain, but only
    // two hash slots exist because both "b" lines share one key.
    EXPECT_EQ(s->list, (std::vector<WString>{u"(listfile)", u"b", u"b"}));
    EXPECT_EQ(s->live.at(u"b"), "a") << "the name now leads to the renamed entry";
    EXPECT_EQ(s->blocks.size(), 3u) << "the former holder keeps its block";
    ASSERT_TRUE(pkg->openPackage(W(path)));
    EXPECT_EQ(impl(pkg)->m_aHash.size(), 2u);
}

TEST(PkgRename, RemoveKeepsLineAndHashAndCanBeRevived) {
    TempDir dir;
    const fs::path path = makePackage(dir, {u"a", u"b"});
    const auto length = fs::file_size(path);
    {
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->openPackage(W(path)));
        ASSERT_TRUE(pkg->removeFile(u"A"));
        // Removal only clears the entry's exists flag, so removing twice succeeds, while a name
        // never present fails.
        EXPECT_TRUE(pkg->removeFile(u"a")) << "removing again succeeds";
        EXPECT_FALSE(pkg->removeFile(u"c"));
        EXPECT_FALSE(pkg->renameFile(u"a", u"z")) << "a removed entry cannot be renamed";
    }
    // Removal does not shrink the file; the list line, hash slot and block all stay.
    EXPECT_EQ(fs::file_size(path), length);
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(path)));
    EXPECT_EQ(pkg->getFileList().size(), 3u);
    ASSERT_GE(pkg->findFile(u"a"), 0);
    EXPECT_EQ(pkg->getBlockEntry(u"a")->flags & BLOCK_EXISTS, 0u);
    EXPECT_EQ(pkg->openFile(u"a"), nullptr);

    // With the fourth argument false the add is refused because the name is still present; with it
    // true the entry is revived in its old block index 1 and no list line is added.
    EXPECT_FALSE(pkg->addBuffer(u"a", bytes("new"), 3, false, true)) << "present though removed";
    ASSERT_TRUE(pkg->addBuffer(u"a", bytes("new"), 3, true, true));
    EXPECT_EQ(impl(pkg)->m_aHash[size_t(pkg->findFile(u"a"))].blkIndex, 1u);
    EXPECT_EQ(pkg->getFileList().size(), 3u);
    EXPECT_EQ(entryData(*pkg, u"a"), "new");
}

TEST(PkgRename, DirectoryPrefixRules) {
    const std::vector<WString> names = {u"data\\x", u"data\\sub\\y", u"database\\z",
                                        u"data",    u"DATA\\w",      u"other\\data\\v"};
    struct Case {
        WString from, to;
        std::vector<WString> list;
    } cases[] = {
        {u"data", u"base", {u"base\\x", u"base\\sub\\y", u"database\\z", u"data", u"base\\w", u"other\\data\\v"}},
        {u"data\\", u"base\\", {u"base\\x", u"base\\sub\\y", u"database\\z", u"data", u"base\\w", u"other\\data\\v"}},
        {u"data\\sub", u"s", {u"data\\x", u"s\\y", u"database\\z", u"data", u"DATA\\w", u"other\\data\\v"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path path = makePackage(dir, names);
        {
            auto pkg = newPkg();
            ASSERT_TRUE(pkg->openPackage(W(path)));
            ASSERT_TRUE(pkg->renameDirectory(c.from, c.to));
        }
        auto s = snapshot(path);
        ASSERT_TRUE(s);
        // The first list line is "(listfile)", so it is skipped before comparing.
        EXPECT_EQ(std::vector<WString>(s->list.begin() + 1, s->list.end()), c.list);
        EXPECT_EQ(s->live.size(), names.size());
    }
    TempDir dir;
    const fs::path path = makePackage(dir, names);
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(path)));
    // Removal uses the same prefix rule, so only "data\x", "data\sub\y" and "DATA\w" lose their
    // data.
    ASSERT_TRUE(pkg->removeDirectory(u"DATA\\"));
    pkg->closePackage();
    auto s = snapshot(path);
    ASSERT_TRUE(s);
    std::vector<WString> live;
    for (const auto& [n, d] : s->live) live.push_back(n);
    EXPECT_EQ(live, (std::vector<WString>{u"data", u"database\\z", u"other\\data\\v"}));
}

TEST(PkgRename, DirectoryOperationMatchingNothingWritesNothing) {
    TempDir dir;
    const fs::path path = makePackage(dir, {u"a\\b"});
    const std::string before = readFile(path);
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(path)));
    // Both calls report success when no name matches, and the file must stay byte-for-byte the
    // same.
    EXPECT_TRUE(pkg->renameDirectory(u"x", u"y"));
    EXPECT_TRUE(pkg->removeDirectory(u"x"));
    pkg->closePackage();
    EXPECT_EQ(readFile(path), before);
}
