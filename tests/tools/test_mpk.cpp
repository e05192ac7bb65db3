// The mpk tool's reading verbs, run as a program on packages built by the
// independent fixture writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "BuildTree.h"
#include "RunProgram.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/pkg/fixture_writer.h"
#include "kest/pkg/test_pkg_write_util.h"
#include "kest/pkg/test_util.h"
#include "kest/stream/FileStream.h"

namespace fs = std::filesystem;
using pkgtest::TempDir;

namespace {

struct Result {
    int rc = -1;
    std::string out, err;
};

// Builds the tool's path under the test build tree: binaryDir/tools/mpk/mpk, with ".exe" appended
// on Windows only.
fs::path mpkBinary() {
    fs::path p = testpaths::binaryDir() / "tools" / "mpk" / "mpk";
#ifdef _WIN32
    p += ".exe";
#endif
    return p;
}

// Wraps the text in double quotes so that a path with spaces stays one shell argument. Nothing
// inside the text is escaped.
std::string quote(const std::string& s) {
    return "\"" + s + "\"";
}

// Runs the tool through the shell with stdout and stderr redirected into two files in dir, then
// reads both files back. Each call overwrites the files of the previous call, so a Result must be
// read before the next call. rc is whatever runShell reports for the command.
Result mpk(const TempDir& dir, const std::vector<std::string>& args) {
    std::string cmd = quote(mpkBinary().string());
    for (const std::string& a : args) cmd += " " + quote(a);
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    cmd += " >" + quote(out.string()) + " 2>" + quote(err.string());
    Result r;
    r.rc = testpaths::runShell(cmd);
    r.out = fixture::readFile(out);
    r.err = fixture::readFile(err);
    return r;
}

// The same list is used to build the fixture package and, in the tests, as the expected names and
// contents. Both therefore come from this one function.
std::vector<fixture::Entry> entries() {
    return fixture::mixedEntries({20000, 9000, 777, 3000, {1000, 7, 1500}});
}

class Mpk : public ::testing::Test {
protected:
    // Fails the test at once if the tool was not built. It then writes the fixture package, built
    // with reversed chunks and list method 2, to p.mpk in the per-test temporary directory.
    void SetUp() override {
        ASSERT_TRUE(fs::exists(mpkBinary())) << mpkBinary();
        fixture::Options opt;
        opt.reverseChunks = true;
        opt.listMethod = 2;
        built = fixture::build(entries(), opt);
        pkg = (dir / "p.mpk").string();
        fixture::writeFile(pkg, built.bytes);
    }
    TempDir dir;
    fixture::Built built;
    std::string pkg;
};

} // namespace

TEST_F(Mpk, InfoPrintsTheHeaderAndCounts) {
    Result r = mpk(dir, {"info", pkg});
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto& h = built.header;
    std::ostringstream want;
    // Only the prefix up to "wasteRatio: " is compared, so the ratio's value, which follows it, is
    // not pinned. The expected counts are 8 entries, of which 7 are live.
    want << "magic: 0x1A4B504D\nversion: 0x30303032\narchiveSize: " << h.archiveSize << "\nheaderSize: 40\n"
         << "hashTableOffset: " << h.hashTableOffset << "\nhashTableSize: " << h.hashTableSize
         << "\nblockTableOffset: " << h.blockTableOffset << "\nblockTableSize: " << h.blockTableSize
         << "\ndataEnd: " << h.dataEnd << "\nreserved: 0\nentries: 8\nlive: 7\nwasteRatio: ";
    EXPECT_EQ(r.out.substr(0, want.str().size()), want.str());
}

// Plain list prints the list file's order and leaves out the removed gone.txt and "(listfile)".
// The --all form starts with "(listfile)" and includes gone.txt.
TEST_F(Mpk, ListInListFileOrder) {
    Result r = mpk(dir, {"list", pkg});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "readme.txt\ndata\\lzma.bin\ndata\\bz.txt\ndata\\keyed.bin\nsub\\chained.bin\nempty.txt\n");
    r = mpk(dir, {"list", "--all", pkg});
    EXPECT_EQ(r.out.substr(0, 11), "(listfile)\n");
    EXPECT_NE(r.out.find("gone.txt\n"), std::string::npos);
    // --long is accepted after the package path as well as before it.
    r = mpk(dir, {"list", pkg, "--long"});
    ASSERT_EQ(r.rc, 0);
    const auto& b = built.blocks[2];
    std::ostringstream line;
    line << "2\t"
         << "0x" << std::hex << std::uppercase;
    // width applies only to the next value written, so it is set again before the key, while
    // fill('0') stays in force. For example, flags 0x2000 print as "0x00002000".
    line.width(8);
    line.fill('0');
    line << b.flags << std::dec << "\t" << b.fOffset << "\t" << b.fSize << "\t" << b.cSize << "\t0x" << std::hex;
    line.width(8);
    line << b.key << "\tLZMA\t" << (b.flags & 0x2000 ? "substitution" : "none") << "\tdata\\lzma.bin\n";
    // rfind with position 0 returns 0 only when the output starts with the header line.
    EXPECT_EQ(r.out.rfind("index\tflags\toffset\tsize\tpacked\tkey\tcodec\tcipher\tname\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(line.str()), std::string::npos) << r.out;
}

// Each live entry must come back byte for byte through cat. A removed name and an unknown name
// both make the tool exit with 1.
TEST_F(Mpk, CatAndExtractGiveTheUnpackedBytes) {
    for (const auto& e : entries()) {
        if (e.removed) continue;
        Result r = mpk(dir, {"cat", pkg, fixture::narrow(e.name)});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(r.out == e.data) << fixture::narrow(e.name);
    }
    EXPECT_EQ(mpk(dir, {"cat", pkg, "gone.txt"}).rc, 1);
    EXPECT_EQ(mpk(dir, {"cat", pkg, "missing"}).rc, 1);

    // Backslashes in entry names become directories under -C. A removed entry must not be written
    // at all.
    Result r = mpk(dir, {"extract", pkg, "-C", (dir / "out").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    for (const auto& e : entries()) {
        std::string rel = fixture::narrow(e.name);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        EXPECT_EQ(fs::exists(dir / "out" / rel), !e.removed) << rel;
        if (!e.removed) {
            EXPECT_TRUE(fixture::readFile(dir / "out" / rel) == e.data) << rel;
        }
    }
    // Extracting with --compress 2 and --encrypt 0x4 writes the entry wrapped in the EFSH format,
    // smaller than its 9000 bytes of text. The efsh verb then unwraps it back to the same text.
    r = mpk(dir,
            {"extract", pkg, "-C", (dir / "efsh").string(), "data\\bz.txt", "--compress", "2", "--encrypt", "0x4"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string packed = fixture::readFile(dir / "efsh" / "data" / "bz.txt");
    EXPECT_EQ(packed.substr(0, 4), "EFSH");
    EXPECT_LT(packed.size(), 9000u);
    r = mpk(dir, {"efsh", (dir / "efsh" / "data" / "bz.txt").string()});
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.out == fixture::text(9000));
    EXPECT_EQ(mpk(dir, {"extract", pkg, "-C", (dir / "x").string(), "missing"}).rc, 1);
}

TEST_F(Mpk, UnsafeNamesAreRefusedByExtract) {
    auto b = fixture::build({{u"ok.txt", "ok"}, {u"..\\up.txt", "x"}});
    fixture::writeFile(dir / "evil.mpk", b.bytes);
    Result r = mpk(dir, {"extract", (dir / "evil.mpk").string(), "-C", (dir / "a" / "b").string()});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("..\\up.txt"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "a" / "b" / "ok.txt"));
    EXPECT_FALSE(fs::exists(dir / "a" / "up.txt"));
}

TEST_F(Mpk, VerifyReportsEachProblem) {
    Result r = mpk(dir, {"verify", pkg});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;

    auto damaged = built;
    // A chunk chain that loops, and an LZMA entry claiming a byte too many.
    const uint32_t first = damaged.blocks[5].fOffset;
    // The chunk header at the chained entry's first offset is overwritten so that it points back
    // to that same offset. writeTables then rewrites the tables with blocks[2]'s enlarged fSize.
    fixture::put(damaged.bytes, first, kest::BlockInfo{1012, 0, first});
    damaged.blocks[2].fSize += 1;
    fixture::writeTables(damaged);
    fixture::writeFile(pkg, damaged.bytes);
    r = mpk(dir, {"verify", pkg});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("sub\\chained.bin: damaged chunk chain"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("data\\lzma.bin: does not decode"), std::string::npos) << r.out;
    // Exactly two problem lines are expected, so no other entry may be reported.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);

    auto swapped = built;
    // Swapping two hash entries breaks the order that verify checks.
    std::swap(swapped.hashes[1], swapped.hashes[2]);
    fixture::writeTables(swapped);
    fixture::writeFile(pkg, swapped.bytes);
    r = mpk(dir, {"verify", pkg});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("hash table out of order"), std::string::npos) << r.out;

    // A file that is not a package fails while opening, and the error goes to stderr rather than
    // stdout.
    fixture::writeFile(pkg, std::string("not a package"));
    r = mpk(dir, {"verify", pkg});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("openPackageForReading, header error:"), std::string::npos);
}

TEST_F(Mpk, VerifyNamesAnEntryOverwrittenWithGarbage) {
    // The packed bytes of one entry replaced by as many other bytes: its
    // codec must notice, and only that entry is named.
    const struct {
        const char* name;
        size_t block;
    } cases[] = {{"data\\lzma.bin", 2}, {"data\\bz.txt", 3}};
    for (const auto& [name, block] : cases) {
        auto damaged = built;
        const auto& b = built.blocks[block];
        const std::string garbage = pkgw::pattern(b.cSize, 77);
        // The garbage has the same length as the packed size and starts 12 bytes past the entry's
        // offset, so the tables and every other entry stay untouched.
        std::copy(garbage.begin(), garbage.end(), damaged.bytes.begin() + b.fOffset + 12);
        fixture::writeFile(pkg, damaged.bytes);
        Result r = mpk(dir, {"verify", pkg});
        EXPECT_EQ(r.rc, 1) << name;
        // The whole output must be this one line, which proves that the other entries still
        // decode.
        EXPECT_EQ(r.out, std::string(name) + ": does not decode to its " + std::to_string(b.fSize) + " bytes\n");
    }
}

TEST_F(Mpk, VerifyAndRestoreAnInterruptedMerge) {
    // A merge killed before its last header write: its new chunks lie over
    // the old list file and tables, the backup holds the old state.
    const fs::path start = dir / "start.mpk", source = dir / "source.mpk", work = dir / "work.mpk";
    // An ASSERT inside this lambda returns only from the lambda, and the test then carries on.
    // start uses method 2 and source uses method 1.
    auto make = [](const fs::path& path, uint32_t method,
                   const std::vector<std::pair<std::u16string, std::string>>& items) {
        auto p = pkgw::newPkg();
        ASSERT_TRUE(p->createPackage(nullptr, pkgtest::W(path), 2, method));
        for (const auto& [n, d] : items) ASSERT_TRUE(p->addBuffer(n, pkgw::bytes(d), uint32_t(d.size()), true, false));
        ASSERT_TRUE(p->flushPackage());
    };
    make(start, 2, {{u"a.txt", pkgw::text(5000)}, {u"b.bin", pkgw::pattern(3000)}, {u"c.txt", pkgw::text(800)}});
    make(source, 1, {{u"a.txt", pkgw::pattern(7000, 2)}, {u"new.txt", pkgw::text(9000)}});
    ASSERT_TRUE(pkgw::interruptMerge(start, source, work));
    // The snapshot of start is the state that the backup must bring back.
    const auto before = pkgw::snapshot(start);
    ASSERT_TRUE(before);

    // verify reads the interrupted package through its backup and still succeeds. The output text
    // is compared whole.
    Result r = mpk(dir, {"verify", work.string()});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "interrupted update: opened from the backup; run the operation again, or `mpk restore`\n"
                     "ok: 4 entries\n");

    // restore deletes the .bak, clears the header's reserved field, and leaves work byte-identical
    // to start.
    r = mpk(dir, {"restore", work.string()});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_FALSE(fs::exists(work.string() + ".bak"));
    EXPECT_EQ(pkgw::headerOf(work).reserved, 0u);
    const auto after = pkgw::snapshot(work);
    EXPECT_TRUE(after && *after == *before);
    EXPECT_TRUE(fixture::readFile(work) == fixture::readFile(start));
    EXPECT_EQ(mpk(dir, {"verify", work.string()}).out, "ok: 4 entries\n");

    // A second restore finds nothing to undo and still exits 0. A package that does not exist
    // exits 1.
    r = mpk(dir, {"restore", work.string()});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "no interrupted update: nothing to restore\n");
    EXPECT_TRUE(fixture::readFile(work) == fixture::readFile(start));
    EXPECT_EQ(mpk(dir, {"restore", (dir / "missing.mpk").string()}).rc, 1);
}

TEST_F(Mpk, RestoredPackageListsItsOldEntries) {
    // Builds an interrupted state by hand. Ten bytes of 0xAA are appended after dataEnd and the
    // header's reserved field is set to 1. Without a backup, list then fails.
    auto interrupted = built.bytes;
    interrupted.resize(built.header.dataEnd + 10, 0xAA);
    auto h = built.header;
    h.reserved = 1;
    fixture::put(interrupted, 0, h);
    fixture::writeFile(pkg, interrupted);
    EXPECT_EQ(mpk(dir, {"list", pkg}).rc, 1);
    // Once the backup built from the fixture is present, list shows the old entries.
    fixture::writeFile(pkg + ".bak", fixture::backupOf(built));
    Result r = mpk(dir, {"list", pkg});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 11), "readme.txt\n");
    // Reading writes nothing back: the interruption stays for a writer to finish.
    EXPECT_TRUE(fixture::readFile(pkg) == std::string(interrupted.begin(), interrupted.end()));
    // The backup file is left unchanged as well.
    const auto bak = fixture::backupOf(built);
    EXPECT_TRUE(fixture::readFile(pkg + ".bak") == std::string(bak.begin(), bak.end()));
}

TEST_F(Mpk, ReadOnlyOrSharedPackageIsListedAndExtracted) {
    // A file without write permission, held meanwhile by another opener that
    // reads and writes but shares both (a running game client, say).
    kest::FileStream holder(pkgtest::W(fs::path(pkg)));
    ASSERT_TRUE(
        holder.open(kest::OpenRead | kest::OpenWrite | kest::ShareRead | kest::ShareWrite | kest::OpenExisting));
    fs::permissions(pkg, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Result r = mpk(dir, {"list", pkg});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 11), "readme.txt\n");
    r = mpk(dir, {"extract", pkg, "-C", (dir / "out").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    for (const auto& e : entries()) {
        if (e.removed) continue;
        std::string rel = fixture::narrow(e.name);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        EXPECT_TRUE(fixture::readFile(dir / "out" / rel) == e.data) << rel;
    }
    holder.close();
    // Write permission is given back only after the holder is closed. The package bytes must be
    // unchanged.
    fs::permissions(pkg, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(fixture::readFile(pkg) == std::string(built.bytes.begin(), built.bytes.end()));
}

TEST_F(Mpk, HashAndUsage) {
    // The tool lowercases the name before hashing. "Data\\A.txt" must print the same four hashes,
    // types 0 to 3, that hashName gives for "data\\a.txt".
    Result r = mpk(dir, {"hash", "Data\\A.txt"});
    ASSERT_EQ(r.rc, 0);
    char want[64];
    std::snprintf(want, sizeof want, "0x%08X 0x%08X 0x%08X 0x%08X\n", kest::hashName(u"data\\a.txt", 0),
                  kest::hashName(u"data\\a.txt", 1), kest::hashName(u"data\\a.txt", 2),
                  kest::hashName(u"data\\a.txt", 3));
    EXPECT_EQ(r.out, want);

    struct Case {
        std::vector<std::string> args;
        int rc;
    };
    // Exit code 2 stands for bad usage, including an --encrypt value of 16 and a non-numeric
    // --compress. Help on any level gives 0, and a missing input file for efsh gives 1.
    const Case cases[] = {
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"list"}, 2},
        {{"list", pkg, "--bogus"}, 2},
        {{"extract", pkg}, 2},
        {{"extract", pkg, "-C"}, 2},
        {{"extract", pkg, "-C", "d", "--encrypt", "16"}, 2},
        {{"extract", pkg, "-C", "d", "--compress", "x"}, 2},
        {{"hash"}, 2},
        {{"--help"}, 0},
        {{"info", "--help"}, 0},
        {{"efsh", "--help"}, 0},
        {{"efsh", (dir / "missing").string()}, 1},
    };
    for (const Case& c : cases) {
        Result u = mpk(dir, c.args);
        EXPECT_EQ(u.rc, c.rc) << (c.args.empty() ? "" : c.args[0]) << " " << u.err;
    }
}
