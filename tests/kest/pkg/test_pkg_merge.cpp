// Merging packages and the update protocol under it: backup, update bit,
// the disk-space budget, failures part-way, and the three source forms.
#include "kest/pkg/PkgClean.h"
#include "kest/stream/FileStream.h"
#include "kest/stream/MemStream.h"
#include "test_pkg_write_util.h"

using namespace pkgw;

namespace {

// One entry for makePackage: mask and method are set as the package's encrypt and compress flags
// just before the entry is added, so each entry carries its own. With removed set, the entry is
// added and then removed, which leaves its name in the list file while it no longer counts as
// live.
struct Item {
    WString name;
    std::string data;
    uint32_t mask = 0x2;
    uint32_t method = 0;
    bool removed = false;
};

// Creates the package, then adds and optionally removes each item in vector order. The order fixes
// the list order and the block indexes the tests rely on. EXPECT is used instead of ASSERT because
// gtest's ASSERT macros only work in functions returning void. The path is returned so a call can
// be nested where the path is needed.
fs::path makePackage(const fs::path& path, const std::vector<Item>& items) {
    auto pkg = newPkg();
    EXPECT_TRUE(pkg->createPackage(W(path)));
    for (const Item& i : items) {
        pkg->setEncryptFlags(i.mask);
        pkg->setCompressFlags(i.method);
        EXPECT_TRUE(pkg->addBuffer(i.name, bytes(i.data), uint32_t(i.data.size()), true, false));
        if (i.removed) {
            EXPECT_TRUE(pkg->removeFile(i.name));
        }
    }
    EXPECT_TRUE(pkg->flushPackage());
    return path;
}

// One recorded progress call. hasBlock notes whether a block entry was passed, and flags is its
// flags, or 0 when none was passed.
struct Call {
    WString name;
    uint32_t done, total;
    bool hasBlock;
    uint32_t flags;
};

// The returned callback holds a reference to calls, so the vector must outlive every merge that
// uses it.
PkgProgress recorder(std::vector<Call>& calls) {
    return [&calls](const WChar* name, uint32_t done, uint32_t total, const PkgBlockEntry* b) {
        calls.push_back(Call{name, done, total, b != nullptr, b ? b->flags : 0});
    };
}

// Three entries: a, b and c. b's text is longer than the source's 8-byte B. c is added and then
// removed, so its name stays in the list but it is not live.
const std::vector<Item> kTarget = {
    {u"a", "target a"}, {u"b", "target b, long enough to take the source's"}, {u"c", "gone", 2, 0, true}};
// B differs from the target's b only in ASCII case, so it replaces b, since lookups fold ASCII
// case. d is compressed with method 1. e is removed in the source. f is empty.
const std::vector<Item> kSource = {
    {u"B", std::string("source b"), 0x4, 0},
    {u"d", text(3000), 0x2, 1},
    {u"e", "removed in source", 2, 0, true},
    {u"f", "", 2, 0},
};

} // namespace

// The list keeps the target's order, (listfile), a, b, c, and appends the source's new names d and
// f. B lands on b under the target's spelling. Block indexes follow the list. In the target, 2 is
// b and 4 is d. In the source, 1 is B and 2 is d.
TEST(PkgMerge, EntriesAndCallbacks) {
    TempDir dir;
    const fs::path target = makePackage(dir / "t.mpk", kTarget);
    const fs::path source = makePackage(dir / "s.mpk", kSource);
    auto src = snapshot(source);
    ASSERT_TRUE(src);
    std::vector<Call> calls;
    {
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->openPackage(W(target)));
        ASSERT_TRUE(pkg->mergePackage(W(source), 1, recorder(calls)));
        // The in-memory updating state is already off when mergePackage returns.
        EXPECT_FALSE(impl(pkg)->m_write.updating);
    }
    // A successful merge leaves no backup and clears the updating bit in the header on disk.
    EXPECT_FALSE(fs::exists(dir / "t.mpk.bak"));
    EXPECT_EQ(headerOf(target).reserved, 0u);
    auto s = snapshot(target);
    ASSERT_TRUE(s);
    // c keeps its place in the list although it stays removed. The source's removed e is never
    // added.
    EXPECT_EQ(s->list, (std::vector<WString>{u"(listfile)", u"a", u"b", u"c", u"d", u"f"}));
    EXPECT_EQ(s->live.at(u"a"), "target a");
    EXPECT_EQ(s->live.at(u"b"), "source b");
    EXPECT_EQ(s->live.at(u"d"), text(3000));
    EXPECT_EQ(s->live.at(u"f"), "");
    EXPECT_EQ(s->live.count(u"c"), 0u) << "a removed target entry stays removed";
    EXPECT_EQ(s->live.count(u"e"), 0u);
    // The source's flags and key travel with the data.
    EXPECT_EQ(s->blocks[2].flags, src->blocks[1].flags);
    EXPECT_EQ(s->blocks[2].key, src->blocks[1].key);
    EXPECT_EQ(s->blocks[4].flags, src->blocks[2].flags);
    EXPECT_EQ(s->blocks[4].compressMethod(), 1u);

    // total is 4 while only three calls arrive, and done counts 1, 2, 3, so the skipped entry
    // never advances done.
    ASSERT_EQ(calls.size(), 3u) << "the removed source entry is neither added nor counted";
    const WString names[] = {u"B", u"d", u"f"};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].name, names[i]);
        // done is the 1-based count of entries handled so far.
        EXPECT_EQ(calls[i].done, i + 1);
        EXPECT_EQ(calls[i].total, 4u);
        EXPECT_TRUE(calls[i].hasBlock);
    }
    EXPECT_EQ(calls[0].flags, src->blocks[1].flags);
}

// The target and the source are byte copies, so every source entry is already held with the same
// data.
TEST(PkgMerge, SelfCopyChangesNothing) {
    TempDir dir;
    const fs::path target = makePackage(dir / "t.mpk", kSource);
    fs::copy_file(target, dir / "copy.mpk");
    auto before = snapshot(target);
    ASSERT_TRUE(before);
    const std::string image = readFile(target);
    std::vector<Call> calls;
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(target)));
    ASSERT_TRUE(pkg->mergePackage(W(dir / "copy.mpk"), 1, recorder(calls)));
    pkg->closePackage();
    // The file must match byte for byte, so not even the tables or the header may be rewritten.
    EXPECT_EQ(readFile(target), image) << "entries that hold the source's data are not written again";
    EXPECT_EQ(snapshot(target), before);
    // The callback still fires once for each live source entry (B, d and f), even though nothing
    // is written.
    EXPECT_EQ(calls.size(), 3u);
}

// Merges the same source as a path, as a byte buffer and as a stream into fresh copies of t0.
// Every result must equal the first snapshot and the bytes of t1, the result from the file form.
TEST(PkgMerge, SourceForms) {
    TempDir dir;
    const fs::path source = makePackage(dir / "s.mpk", kSource);
    const std::string image = readFile(source);
    makePackage(dir / "t0.mpk", kTarget);
    std::optional<Snapshot> expected;
    for (int form = 0; form < 3; ++form) {
        const fs::path target = dir / ("t" + std::to_string(form + 1) + ".mpk");
        fs::copy_file(dir / "t0.mpk", target);
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->openPackage(W(target)));
        bool ok = false;
        if (form == 0) ok = pkg->mergePackage(W(source), 1, nullptr);
        if (form == 1) ok = pkg->mergePackage(bytes(image), uint32_t(image.size()), 1, nullptr);
        if (form == 2) {
            // The const_cast is needed because MemoryStream takes a non-const char pointer. The
            // stream only reads image here, so the string stays as it was.
            StreamRef stream(new MemoryStream(const_cast<char*>(image.data()), uint32_t(image.size()), 0));
            ok = pkg->mergePackage(stream, 1, nullptr);
        }
        ASSERT_TRUE(ok) << form;
        pkg->closePackage();
        auto s = snapshot(target);
        ASSERT_TRUE(s);
        if (expected)
            EXPECT_EQ(*s, *expected) << form;
        else
            expected = s;
        EXPECT_EQ(readFile(target), readFile(dir / "t1.mpk")) << form;
    }
}

// Three sources fail: a missing file, a file of plain text, and the target's own bytes cut to 10,
// which is shorter than a header. The error text names the stage that failed: open or header. The
// target stays unchanged and gets no backup, so these failures come before any update starts.
TEST(PkgMerge, SourceThatDoesNotOpenIsAFailure) {
    TempDir dir;
    const fs::path target = makePackage(dir / "t.mpk", kTarget);
    writeFile(dir / "junk.mpk", "not a package at all, just some bytes of text");
    const std::string before = readFile(target);
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(target)));
    EXPECT_FALSE(pkg->mergePackage(W(dir / "missing.mpk"), 1, nullptr));
    EXPECT_NE(pkg->getErrorText().find(u"openPackageForReading, open failed:"), WString::npos);
    EXPECT_FALSE(pkg->mergePackage(W(dir / "junk.mpk"), 1, nullptr));
    EXPECT_NE(pkg->getErrorText().find(u"openPackageForReading, header error:"), WString::npos);
    EXPECT_FALSE(pkg->mergePackage(bytes(before), 10, 1, nullptr));
    pkg->closePackage();
    EXPECT_EQ(readFile(target), before);
    EXPECT_FALSE(fs::exists(dir / "t.mpk.bak"));
}

// reference.mpk receives the merge while nothing holds the source, which gives the bytes the held
// merge must reproduce.
TEST(PkgMerge, SourceIsOnlyReadSoAReadOnlyOrHeldOneMerges) {
    // A source without write permission that another program holds for
    // reading and writing (sharing both): an exclusive open would be
    // refused, whoever runs the test.
    TempDir dir;
    const fs::path source = makePackage(dir / "s.mpk", kSource);
    const fs::path target = makePackage(dir / "t.mpk", kTarget);
    fs::copy_file(target, dir / "reference.mpk");
    {
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->openPackage(W(dir / "reference.mpk")));
        ASSERT_TRUE(pkg->mergePackage(W(source), 1, nullptr));
    }
    const std::string image = readFile(source);
    // holder keeps the source open for reading and writing while sharing both. The permission
    // change then removes every write bit.
    FileStream holder(W(source));
    ASSERT_TRUE(holder.open(OpenRead | OpenWrite | ShareRead | ShareWrite | OpenExisting));
    fs::permissions(source, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // This shows the setup is in force: a writing open of the source is refused. The merge
    // succeeding afterwards therefore means it opens the source for reading only.
    ASSERT_FALSE(newPkg()->openPackage(W(source)));
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(target)));
    EXPECT_TRUE(pkg->mergePackage(W(source), 1, nullptr)) << toUtf8(pkg->getErrorText());
    pkg->closePackage();
    holder.close();
    // Write permission goes back only after holder is closed. The source's bytes must be unchanged
    // by the merge.
    fs::permissions(source, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(readFile(target), readFile(dir / "reference.mpk"));
    EXPECT_EQ(readFile(source), image);
}

TEST(PkgMerge, LargeEntriesGoOverInPiecesWithTheirStoredBytes) {
    // Entries above the size copied whole in memory, enciphered with the
    // keystream (whose bytes depend on their place in the whole entry):
    // merged and cleaned piece by piece, they keep their stored bytes, and
    // a second merge writes nothing.
    TempDir dir;
    // 6u << 20 is 6 MiB, and (7u << 20) + 5 is 7340037 bytes, which is not a multiple of a 4-byte
    // word.
    const std::string big = pattern(6u << 20, 21), bigger = pattern((7u << 20) + 5, 22);
    const fs::path source = makePackage(dir / "s.mpk", {{u"big", big, 0x4}, {u"new\\bigger", bigger, 0x6}});
    const fs::path target = makePackage(dir / "t.mpk", {{u"big", "small before", 0x2}, {u"keep", text(100)}});
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(target)));
    ASSERT_TRUE(pkg->mergePackage(W(source), 1, nullptr)) << toUtf8(pkg->getErrorText());
    pkg->closePackage();
    // Reads the entry's stored bytes through the raw reader, without deciphering or decompressing
    // them. The result is empty when there is no reader.
    auto packed = [](IPkgOperation& p, const WString& name) {
        StreamRef r = p.getRawReader(name);
        std::string bytes(r ? r->getLength() : 0, '\0');
        EXPECT_TRUE(r && r->read(bytes.data(), uint32_t(bytes.size())));
        return bytes;
    };
    auto sourcePkg = newPkg(), merged = newPkg();
    ASSERT_TRUE(sourcePkg->openPackageForReading(W(source)));
    ASSERT_TRUE(merged->openPackageForReading(W(target)));
    for (const WString name : {u"big", u"new\\bigger"}) {
        EXPECT_TRUE(packed(*merged, name) == packed(*sourcePkg, name)) << toUtf8(name);
        const PkgBlockEntry *a = merged->getBlockEntry(name), *b = sourcePkg->getBlockEntry(name);
        ASSERT_TRUE(a && b);
        // big replaced the target's small entry, so its block has BLOCK_REPLACED set. Apart from
        // that bit, the merged flags equal the source's.
        EXPECT_EQ(a->flags & ~BLOCK_REPLACED, b->flags);
        EXPECT_EQ(a->key, b->key);
    }
    EXPECT_TRUE(entryData(*merged, u"big") == big);
    merged->closePackage();

    const std::string once = readFile(target);
    // pkg is reused after closePackage. A second merge of the same source must leave the file
    // byte-identical.
    ASSERT_TRUE(pkg->openPackage(W(target)));
    ASSERT_TRUE(pkg->mergePackage(W(source), 1, nullptr));
    pkg->closePackage();
    EXPECT_TRUE(readFile(target) == once);

    const auto before = snapshot(target);
    // Cleaning drops the dead chunks, such as the old "small before" data. This makes the file
    // smaller than once while every live entry keeps its contents.
    ASSERT_EQ(cleanPackage(W(target), nullptr), CLEAN_OK);
    EXPECT_LT(fs::file_size(target), once.size());
    const auto after = snapshot(target);
    ASSERT_TRUE(before && after);
    EXPECT_TRUE(before->live == after->live);
}

// Before any entry is written, the merge needs 10 MiB (0xA00000) plus tables. tables counts the
// backup and the rewritten tables: twice the target's table area, a 40-byte header, and 20 + 16 +
// 2 * length + 2 for each source name. For example, the name "d" adds 40. Each non-empty entry
// then needs 1 + its packed size + 50. B needs 59.
TEST(PkgMerge, DiskSpaceBudget) {
    // The source's non-empty entries in list order: B (8 bytes), d (packed).
    TempDir dir;
    const fs::path source = makePackage(dir / "s.mpk", kSource);
    uint32_t dSize = 0;
    // The backup and the tables written anew are counted before any entry:
    // twice the target's table area, a header, and per source name its
    // block and hash entries and a list line.
    int64_t tables = 0;
    {
        auto s = newPkg();
        ASSERT_TRUE(s->openPackage(W(source)));
        dSize = s->getBlockEntry(u"d")->cSize;
        // Every name in the source's list is counted, including (listfile) and the removed e.
        for (const WString& n : s->getFileList()) tables += 20 + 16 + 2 * int64_t(n.size()) + 2;
        const PkgHeader t = headerOf(makePackage(dir / "probe.mpk", kTarget));
        tables += 2 * int64_t(t.archiveSize - t.dataEnd) + 40;
    }
    const int64_t reserve = 0xA00000 + tables;
    // f is empty and adds nothing to the budget, so after B and d the total exactly fills it.
    const int64_t needB = 1 + 8 + 50, needD = 1 + dSize + 50;
    struct Case {
        const char* what;
        int64_t free;
        bool ok;
        const char* error;
        std::vector<WString> added; // names new to the target's list
        bool backupKept;
    } cases[] = {
        {"below the 10 MiB reserve", 0xA00000 - 1, false, "innerAddMpk, disk free space too small", {}, false},
        {"no room for backup and tables", reserve - 1, false, "innerAddMpk, disk free space too small", {}, false},
        {"exactly the reserve", reserve, false, "innerAddMpk, disk full, stream:", {}, true},
        {"room for the first only", reserve + needB + needD - 1, false, "innerAddMpk, disk full, stream:", {}, true},
        {"exactly enough", reserve + needB + needD, true, nullptr, {u"d", u"f"}, false},
    };
    // Each case uses a fresh target. FreeSpaceEnv is given c.free for the span of one case.
    for (const Case& c : cases) {
        TempDir d;
        const fs::path target = makePackage(d / "t.mpk", kTarget);
        const std::string before = readFile(target);
        FreeSpaceEnv space(c.free);
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->openPackage(W(target)));
        EXPECT_EQ(pkg->mergePackage(W(source), 1, nullptr), c.ok) << c.what;
        if (c.error) {
            EXPECT_NE(toUtf8(pkg->getErrorText()).find(c.error), std::string::npos) << c.what;
        }
        pkg->closePackage();
        // A budget shortfall fails before the backup is written. A disk-full failure during the
        // entry copy leaves the backup behind. In every case the header's updating bit ends
        // cleared.
        EXPECT_EQ(fs::exists(d / "t.mpk.bak"), c.backupKept) << c.what;
        EXPECT_EQ(headerOf(target).reserved, 0u) << c.what;
        auto s = snapshot(target);
        ASSERT_TRUE(s) << c.what;
        // The target's list holds (listfile), a, b and c, so the names from index 4 on are the
        // ones the merge added.
        std::vector<WString> added(s->list.begin() + 4, s->list.end());
        EXPECT_EQ(added, c.added) << c.what;
        // Below the reserve, nothing reaches the file at all.
        if (c.free < reserve) {
            EXPECT_EQ(readFile(target), before) << c.what;
        }
        // At needB + needD - 1 over the reserve, B fits and d does not. b therefore keeps the
        // source's data while d is never listed.
        if (c.free == reserve + needB + needD - 1) {
            EXPECT_EQ(s->live.at(u"b"), "source b") << "first entry kept";
        }
    }

    // A source of empty entries only needs no budget.
    const fs::path empties = makePackage(dir / "e.mpk", {{u"x", ""}, {u"y", ""}});
    // With only empty entries, the source needs just the reserve to merge.
    const fs::path target = makePackage(dir / "t.mpk", kTarget);
    FreeSpaceEnv space(reserve);
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(target)));
    EXPECT_TRUE(pkg->mergePackage(W(empties), 1, nullptr));
}

// From a file, entries whose chunks follow each other in the source go
// over in runs with one copy each; from memory, entry by entry. Every kind
// of entry breaks or joins a run here: new ones, replacements that fit a
// committed chunk and ones that do not, an entry the target already holds,
// one removed in the source, an empty one, and entries enough to pass the
// size at which a run stops growing. Both ways give the same file and call
// back once per entry in list order.
TEST(PkgMerge, RunsFromAFileGiveTheBytesOfTheEntryByEntryCopy) {
    TempDir dir;
    std::vector<Item> target = kTarget;
    target.push_back({u"same", "held already"});
    target.push_back({u"small", "short"});
    std::vector<Item> source = {{u"n1", "one"},
                                {u"b", "fits b's old chunk"},
                                {u"same", "held already"},
                                {u"small", "longer than the old chunk of small"},
                                {u"gone", "removed in the source", 2, 0, true},
                                {u"n2", text(5000), 0x2, 1},
                                {u"empty", ""}};
    // Six entries of 2 MiB plus one letter, 'a' through 'f', give each its own content. big5 ends
    // in 'f'.
    for (int i = 0; i < 6; ++i) source.push_back({u"big" + toWString(uint32_t(i)), text(2 << 20) + char('a' + i)});
    makePackage(dir / "s.mpk", source);
    const std::string image = readFile(dir / "s.mpk");
    makePackage(dir / "t0.mpk", target);
    // One call log per form: [0] for the file path and [1] for the memory buffer.
    std::vector<Call> calls[2];
    for (int form = 0; form < 2; ++form) {
        const fs::path copy = dir / ("t" + std::to_string(form + 1) + ".mpk");
        fs::copy_file(dir / "t0.mpk", copy);
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->openPackage(W(copy)));
        const bool ok = form == 0 ? pkg->mergePackage(W(dir / "s.mpk"), 1, recorder(calls[form]))
                                  : pkg->mergePackage(bytes(image), uint32_t(image.size()), 1, recorder(calls[form]));
        ASSERT_TRUE(ok) << form;
    }
    // A file copied in runs and a buffer copied entry by entry must produce identical target
    // files.
    EXPECT_TRUE(readFile(dir / "t1.mpk") == readFile(dir / "t2.mpk"));
    ASSERT_EQ(calls[0].size(), calls[1].size());
    for (size_t i = 0; i < calls[0].size(); ++i) {
        EXPECT_EQ(calls[0][i].name, calls[1][i].name) << i;
        // done counts 1 upward in call order, with no gaps.
        EXPECT_EQ(calls[0][i].done, uint32_t(i + 1));
        EXPECT_EQ(calls[0][i].flags, calls[1][i].flags) << i;
    }
    auto s = snapshot(dir / "t1.mpk");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->live.at(u"small"), "longer than the old chunk of small");
    EXPECT_EQ(s->live.at(u"big5"), text(2 << 20) + 'f');
    EXPECT_EQ(s->live.count(u"gone"), 0u);
}

// The merge runs through innerAddMpk on the source object directly. This lets the test corrupt the
// source's block table in memory after it has been opened.
TEST(PkgMerge, FailureOnTheThirdEntryKeepsTheFirstTwo) {
    TempDir dir;
    const std::vector<Item> source = {{u"n1", "one"}, {u"n2", "two"}, {u"n3", "three"}, {u"n4", "four"}};
    makePackage(dir / "s.mpk", source);
    const fs::path target = makePackage(dir / "t.mpk", kTarget);
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(target)));
    // The source's third entry cannot be read: its chunk points past the file.
    auto src = newPkg();
    ASSERT_TRUE(src->openPackage(W(dir / "s.mpk")));
    // Block 3 is n3, because block 0 holds the list file and n1, n2 follow it. 0x7FFFFFF0 lies
    // past the end of the source file.
    impl(src)->m_aBlock[3].fOffset = 0x7FFFFFF0;
    std::vector<Call> calls;
    EXPECT_FALSE(impl(pkg)->innerAddMpk(*impl(src), 1, recorder(calls)));
    EXPECT_NE(pkg->getErrorText().find(u"innerAddMpk, read failed, stream:"), WString::npos);
    // Only n1 and n2 got callbacks, since the failure stopped the merge at n3.
    EXPECT_EQ(calls.size(), 2u);
    pkg->closePackage();
    // After a failed entry, the backup stays, yet the updating bit is cleared. n1 and n2 remain
    // readable and n3 is absent.
    EXPECT_TRUE(fs::exists(dir / "t.mpk.bak"));
    EXPECT_EQ(headerOf(target).reserved, 0u);
    auto s = snapshot(target);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->live.at(u"n1"), "one");
    EXPECT_EQ(s->live.at(u"n2"), "two");
    EXPECT_EQ(s->live.count(u"n3"), 0u);
}

TEST(PkgBackup, BackupAndUpdatingFlag) {
    // ShareReadingEnv lets readFile read the package while pkg holds it open.
    pkgtest::ShareReadingEnv sharing; // the test reads the package while it is open
    TempDir dir;
    const fs::path path = makePackage(dir / "t.mpk", kTarget);
    const std::string raw = readFile(path);
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(path)));
    PkgOperation& op = *impl(pkg);
    const PkgHeader h = op.m_header;
    ASSERT_TRUE(op.writeBackup());
    const std::string backup = readFile(dir / "t.mpk.bak");
    // The backup holds the 40-byte header followed by the table area from dataEnd to archiveSize,
    // with nothing from the data area in between.
    EXPECT_EQ(backup.size(), 40 + h.archiveSize - h.dataEnd);
    EXPECT_EQ(backup, raw.substr(0, 40) + raw.substr(h.dataEnd, h.archiveSize - h.dataEnd));

    op.setUpdatingFlag(true);
    std::string now = readFile(path);
    // Offset 36 holds reserved, and bit 0 is the updating bit. Setting it writes that field on
    // disk only.
    EXPECT_EQ(readAt<uint32_t>(now, 36), 1u);
    now[36] = raw[36];
    EXPECT_EQ(now, raw) << "only bit 0 of reserved differs";
    EXPECT_EQ(std::memcmp(&op.m_header, &h, sizeof h), 0) << "the header in memory is unchanged";

    // Clearing the bit works from the in-memory reserved value. With 0x101 in memory, 0x100
    // reaches the disk, and memory keeps 0x101.
    op.m_header.reserved = 0x101;
    op.setUpdatingFlag(false);
    EXPECT_EQ(headerOf(path).reserved, 0x100u);
    EXPECT_EQ(op.m_header.reserved, 0x101u);

    op.m_header.reserved = 0;
    op.setUpdatingFlag(true);
    pkg->closePackage();
    // An interrupted update opens from the backup, and the next flush ends it.
    ASSERT_TRUE(pkg->openPackage(W(path)));
    EXPECT_TRUE(op.m_restored);
    ASSERT_TRUE(pkg->addBuffer(u"new", bytes("n"), 1, false, true));
    EXPECT_FALSE(op.m_restored) << "the header on disk no longer carries the bit";
    EXPECT_FALSE(fs::exists(dir / "t.mpk.bak"));
    EXPECT_EQ(headerOf(path).reserved, 0u);
    // With the backup already gone, removeBackup reports false.
    EXPECT_TRUE(op.removeBackup() == false);
}

// The interrupted update is faked by hand. A backup is written, the bit is set, and then junk
// overwrites everything from dataEnd to archiveSize, covering the tables.
TEST(PkgBackup, RestoredMergeWithNothingToAddWritesTablesAnew) {
    // An interrupted merge has overwritten the tables; a re-run whose source
    // yields nothing must not clear the bit over the damaged tables.
    TempDir dir;
    const fs::path target = makePackage(dir / "t.mpk", kTarget);
    const auto before = snapshot(target);
    {
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->openPackage(W(target)));
        PkgOperation& op = *impl(pkg);
        ASSERT_TRUE(op.writeBackup());
        op.setUpdatingFlag(true);
        ASSERT_TRUE(op.seekPackage(op.m_header.dataEnd));
        const std::string junk = pattern(op.m_header.archiveSize - op.m_header.dataEnd);
        ASSERT_TRUE(op.m_fsPkg->write(junk.data(), uint32_t(junk.size())));
    }
    const fs::path empty = makePackage(dir / "empty.mpk", {});
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(target)));
    ASSERT_TRUE(impl(pkg)->m_restored);
    // The empty source adds nothing, yet the merge still rewrites the tables from the restored
    // state before clearing the bit. The snapshot therefore matches the state before the damage
    // and no backup remains.
    EXPECT_TRUE(pkg->mergePackage(W(empty), 1, nullptr));
    pkg->closePackage();
    EXPECT_FALSE(fs::exists(dir / "t.mpk.bak"));
    EXPECT_EQ(snapshot(target), before);
}
