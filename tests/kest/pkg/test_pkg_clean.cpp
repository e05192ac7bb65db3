// Cleaning packages: what the compacted package holds, the result codes and
// the files left behind by each failure.
#include "fixture_writer.h"
#include "kest/pkg/PkgClean.h"
#include "kest/stream/FileStream.h"
#include "test_pkg_write_util.h"

using namespace pkgw;

namespace {

// A package with a replaced entry, a removed one and an empty one.
fs::path makeWasteful(const TempDir& dir) {
    // The clean's side files are named from this path's stem, data.seg.mpk and data.old.mpk, and
    // the tests below check for those exact names.
    const fs::path path = dir / "data.mpk";
    auto pkg = newPkg();
    EXPECT_TRUE(pkg->createPackage(W(path)));
    // Only keep\a.txt is added with compress flags 2, and the flags go back to 0 for the rest, so
    // the package holds one compressed entry and several stored ones.
    pkg->setCompressFlags(2);
    EXPECT_TRUE(pkg->addBuffer(u"keep\\a.txt", bytes(text(5000)), 5000, false, true));
    pkg->setCompressFlags(0);
    EXPECT_TRUE(pkg->addBuffer(u"grown", bytes(pattern(3000)), 3000, false, true));
    // Adding "grown" again with the fourth argument set replaces its 3000 bytes with 4000, so the
    // first copy's data stays in the file as dead space for the clean to drop.
    EXPECT_TRUE(pkg->addBuffer(u"grown", bytes(pattern(4000, 2)), 4000, true, true));
    EXPECT_TRUE(pkg->addBuffer(u"removed", bytes(pattern(200)), 200, false, true));
    // The removed entry's 200 bytes also stay behind as waste; after the clean it must appear
    // neither in the list nor in the callback.
    EXPECT_TRUE(pkg->removeFile(u"removed"));
    // A zero-length entry with a null buffer checks that the clean copies entries that have no
    // data at all.
    EXPECT_TRUE(pkg->addBuffer(u"empty", nullptr, 0, false, true));
    return path;
}

} // namespace

TEST(PkgClean, CompactsToTheLiveEntries) {
    TempDir dir;
    const fs::path path = makeWasteful(dir);
    auto before = snapshot(path);
    ASSERT_TRUE(before);
    // The waste ratio is read from a separate open inside its own block, so that handle is closed
    // before cleanPackage opens the same file.
    float wasteBefore = 0;
    {
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->openPackage(W(path)));
        wasteBefore = pkg->getWasteRatio();
    }
    std::vector<std::pair<WString, uint32_t>> calls;
    const int result =
        cleanPackage(W(path), [&](const WChar* name, uint32_t done, uint32_t total, const PkgBlockEntry* b) {
            // total is 4, the length of the list with (listfile) included, while done counts only
            // the three entries reported, 1 to 3.
            EXPECT_EQ(total, 4u);
            EXPECT_NE(b, nullptr);
            calls.emplace_back(name, done);
        });
    EXPECT_EQ(result, CLEAN_OK);
    // Callbacks follow list order, skip the list file and the removed entry, and number the
    // entries from 1.
    EXPECT_EQ(calls, (std::vector<std::pair<WString, uint32_t>>{{u"keep\\a.txt", 1}, {u"grown", 2}, {u"empty", 3}}));
    // A successful clean leaves neither side file behind.
    EXPECT_FALSE(fs::exists(dir / "data.seg.mpk"));
    EXPECT_FALSE(fs::exists(dir / "data.old.mpk"));

    auto after = snapshot(path);
    ASSERT_TRUE(after);
    // The live contents, name to bytes, are the same before and after the clean.
    EXPECT_EQ(after->live, before->live);
    EXPECT_EQ(after->list, (std::vector<WString>{u"(listfile)", u"keep\\a.txt", u"grown", u"empty"}));
    // Flags (counts and generation included) and keys survive; the data is
    // laid out from offset 40 in list order.
    uint32_t offset = 40;
    // Index 0 is the list file and is not checked against the running offset. Each entry's chunk
    // is its cSize plus a 12-byte header; for example, if keep\a.txt compresses to 1000 bytes,
    // grown starts at 40 + 1012 = 1052.
    for (size_t i = 1; i < after->list.size(); ++i) {
        // The entry's old index is looked up by name, because the list before the clean may hold
        // names in other positions.
        const size_t old =
            size_t(std::find(before->list.begin(), before->list.end(), after->list[i]) - before->list.begin());
        EXPECT_EQ(after->blocks[i].flags, before->blocks[old].flags);
        EXPECT_EQ(after->blocks[i].key, before->blocks[old].key);
        EXPECT_EQ(after->blocks[i].fOffset, offset);
        offset += after->blocks[i].cSize + 12;
    }
    const std::string raw = readFile(path);
    // The empty entry still gets a chunk, one whose header size of 12 leaves no room for data.
    EXPECT_EQ(readAt<BlockInfo>(raw, after->blocks[3].fOffset).size, 12u) << "the empty entry's chunk";
    EXPECT_EQ(after->blocks[0].encryptMask(), 0u) << "the list file is stored plain";
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(path)));
    // The clean removed the replaced and removed data, so the ratio must fall below the one
    // measured earlier.
    EXPECT_LT(pkg->getWasteRatio(), wasteBefore);
}

TEST(PkgClean, PackageOfOnlyTheListFile) {
    TempDir dir;
    {
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->createPackage(W(dir / "e.mpk")));
    }
    int calls = 0;
    // With no entries besides the list file, the callback is never called, yet the clean still
    // succeeds.
    EXPECT_EQ(cleanPackage(W(dir / "e.mpk"), [&](const WChar*, uint32_t, uint32_t, const PkgBlockEntry*) { ++calls; }),
              CLEAN_OK);
    EXPECT_EQ(calls, 0);
    auto s = snapshot(dir / "e.mpk");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->list.size(), 1u);
    EXPECT_EQ(fs::file_size(dir / "e.mpk"), 100u);
}

// The fixture writer builds chained, reverse-ordered chunks that this library's writer would not
// produce. The clean must rewrite each entry as one chunk whose header size is cSize + 12 and
// whose nextPos is 0.
TEST(PkgClean, ChainedEntriesOfAnotherWriterBecomeSingleChunks) {
    TempDir dir;
    std::vector<fixture::Entry> entries(2);
    entries[0].name = u"chained.bin";
    entries[0].data = pattern(3000);
    entries[0].chunks = {100, 1000};
    entries[1].name = u"lzma.txt";
    entries[1].data = text(4000);
    entries[1].method = 1;
    entries[1].mask = 4;
    entries[1].chunks = {10};
    fixture::Options options;
    options.reverseChunks = true;
    fixture::writeFile(dir / "f.mpk", fixture::build(entries, options).bytes);
    EXPECT_EQ(cleanPackage(W(dir / "f.mpk"), nullptr), CLEAN_OK);
    auto s = snapshot(dir / "f.mpk");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->live.at(u"chained.bin"), pattern(3000));
    EXPECT_EQ(s->live.at(u"lzma.txt"), text(4000));
    const std::string raw = readFile(dir / "f.mpk");
    // Indices 1 and 2 are the two fixture entries; index 0 is the list file.
    for (size_t i = 1; i < 3; ++i) {
        const BlockInfo chunk = readAt<BlockInfo>(raw, s->blocks[i].fOffset);
        EXPECT_EQ(chunk.size, s->blocks[i].cSize + 12);
        EXPECT_EQ(chunk.nextPos, 0u);
    }
}

TEST(PkgClean, ResultCodesAndFilesLeftBehind) {
    struct Case {
        const char* what;
        int result;
        std::function<void(const fs::path& dir)> prepare;
        std::function<std::unique_ptr<Env>()> env;
        bool packageChanged; // the package holds the compacted form
        bool segLeft, oldLeft;
    };
    const Case cases[] = {
        // Files that are not leftovers of this package's clean are left alone.
        {"unrelated old file", CLEAN_OK, [](const fs::path& d) { writeFile(d / "data.old.mpk", "stale"); }, nullptr,
         true, false, true},
        {"unrelated segment file", CLEAN_CREATE_FAILED,
         [](const fs::path& d) { writeFile(d / "data.seg.mpk", "mine"); }, nullptr, false, true, false},
        {"segment path taken by a directory", CLEAN_CREATE_FAILED,
         [](const fs::path& d) { fs::create_directories(d / "data.seg.mpk"); }, nullptr, false, true, false},
        {"entry cannot be read", CLEAN_READ_FAILED,
         [](const fs::path& d) {
             auto pkg = newPkg();
             ASSERT_TRUE(pkg->openPackage(W(d / "data.mpk")));
             // An offset far past the file's end makes that entry unreadable. m_dirty is set so
             // that flushPackage writes the damaged block table to disk.
             impl(pkg)->m_aBlock[2].fOffset = 0x7FFFFF00;
             impl(pkg)->m_dirty = true;
             ASSERT_TRUE(pkg->flushPackage());
         },
         nullptr, false, false, false},
        {"entry cannot be added", CLEAN_ADD_FAILED, nullptr,
         // Creating the segment package takes six writes; the seventh is the
         // first entry's chunk header, the eighth its data.
         [] { return std::unique_ptr<Env>(new CrashEnv(7, false)); }, false, false, false},
        {"the replacing move fails", CLEAN_MOVE_FAILED, nullptr,
         [] { return std::unique_ptr<Env>(new RefuseEnv(u".seg.mpk", u"")); }, false, false, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path path = makeWasteful(dir);
        // prepare runs on the fresh package, before the raw bytes are snapshotted for the
        // packageChanged check.
        if (c.prepare) c.prepare(dir.path());
        const std::string before = readFile(path);
        int result = 0;
        {
            // The env exists only inside this block, so it is gone before the files left behind
            // are examined.
            std::unique_ptr<Env> env = c.env ? c.env() : nullptr;
            result = cleanPackage(W(path), nullptr);
        }
        EXPECT_EQ(result, c.result) << c.what;
        ASSERT_TRUE(fs::exists(path)) << c.what;
        // packageChanged compares raw bytes, so a failed clean must leave the package byte for
        // byte as it was.
        EXPECT_EQ(readFile(path) != before, c.packageChanged) << c.what;
        EXPECT_EQ(fs::exists(dir / "data.seg.mpk"), c.segLeft) << c.what;
        EXPECT_EQ(fs::exists(dir / "data.old.mpk"), c.oldLeft) << c.what;
    }
    // An empty path is refused before any file is touched.
    EXPECT_EQ(cleanPackage(u"", nullptr), CLEAN_BAD_PATH);
    TempDir dir;
    {
        // Another program holds the package for writing (sharing it): the
        // swap would drop what it writes meanwhile, so the clean is refused.
        const fs::path held = makeWasteful(dir);
        const std::string before = readFile(held);
        FileStream holder(W(held));
        ASSERT_TRUE(holder.open(OpenRead | OpenWrite | ShareRead | ShareWrite | OpenExisting));
        EXPECT_EQ(cleanPackage(W(held), nullptr), CLEAN_OPEN_FAILED);
        holder.close();
        EXPECT_EQ(readFile(held), before);
        EXPECT_FALSE(fs::exists(dir / "data.seg.mpk"));
        // Once the other handle is closed, the same package cleans normally.
        EXPECT_EQ(cleanPackage(W(held), nullptr), CLEAN_OK);
    }
    // Both a missing file and a file that is not a package give CLEAN_OPEN_FAILED.
    EXPECT_EQ(cleanPackage(W(dir / "missing.mpk"), nullptr), CLEAN_OPEN_FAILED);
    writeFile(dir / "junk.mpk", "junk");
    EXPECT_EQ(cleanPackage(W(dir / "junk.mpk"), nullptr), CLEAN_OPEN_FAILED);
}

TEST(PkgClean, PackageLeftUnderTheOldNameIsPutBack) {
    TempDir dir;
    const fs::path path = makeWasteful(dir);
    const auto before = snapshot(path);
    // The package is left only under the old name, as if a clean had stopped between its two
    // moves. cleanPackage must restore it under its own name and then clean it.
    fs::rename(path, dir / "data.old.mpk");
    EXPECT_EQ(cleanPackage(W(path), nullptr), CLEAN_OK);
    EXPECT_FALSE(fs::exists(dir / "data.old.mpk"));
    auto after = snapshot(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->live, before->live);
}
