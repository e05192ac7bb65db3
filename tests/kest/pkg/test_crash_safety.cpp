// Interrupting every change of a package after each single write, move or
// delete: the package must then open in exactly its old state or exactly its
// new one, and an interrupted merge run again must give the bytes of an
// uninterrupted one.
#include <cstdio>

#include "kest/pkg/PkgClean.h"
#include "kest/pkg/PkgTree.h"
#include "kest/pkg/PkgRestore.h"
#include "test_pkg_write_util.h"

using namespace pkgw;

namespace {

struct Item {
    WString name;
    std::string data;
};

fs::path makePackage(const fs::path& path, const std::vector<Item>& items, uint32_t compress = 0) {
    auto pkg = newPkg();
    EXPECT_TRUE(pkg->createPackage(W(path)));
    pkg->setCompressFlags(compress);
    for (const Item& i : items)
        EXPECT_TRUE(pkg->addBuffer(i.name, bytes(i.data), uint32_t(i.data.size()), true, false));
    EXPECT_TRUE(pkg->flushPackage());
    return path;
}

const std::vector<Item> kTarget = {
    {u"keep", text(3000)}, {u"grows", pattern(500)},      {u"shrinks", pattern(4000, 3)},
    {u"renamed", "r"},     {u"removed", pattern(700, 4)}, {u"dir\\x", "x"},
};
const std::vector<Item> kSource = {
    {u"grows", pattern(6000, 5)}, // to a new place
    {u"new\\a", text(9000)},      // appended
    {u"new\\empty", ""},
    {u"new\\b", pattern(20000, 6)},
};

// Copies a file over another (the file-system library of mingw-w64 refuses
// to overwrite an existing target).
void copyOver(const fs::path& from, const fs::path& to) {
    fs::remove(to);
    fs::copy_file(from, to);
}

// Runs `change` with the change number `limit` failing (and everything after
// it when sticky); returns the number of changes it made when nothing failed.
template <class F>
long runCut(long limit, bool sticky, F&& change) {
    CrashEnv crash(limit, sticky);
    change();
    return crash.changes();
}

// How the package reopened after one cut.
enum class Outcome { Old, New, Other };

// Cut points tried and how the package reopened, per kind of cut; printed
// at the end of each test so the figures can be quoted.
struct Tally {
    long tried[2] = {0, 0}; // [0] killed, [1] disk full
    long exact[2] = {0, 0}; // reopened exactly old or exactly new
    void print(const char* what) const {
        std::printf("[ cut points ] %s: kills %ld (old or new %ld), disk full %ld (old or new %ld)\n", what, tried[0],
                    exact[0], tried[1], exact[1]);
    }
};

// Every single interruption of `change` applied to a copy of `start`: a
// kill before each write, sync, move and delete, and a full disk from each
// write on. `check` decodes the package and says what it reopened as.
template <class Change, class Check>
Tally everyCut(const fs::path& start, const fs::path& work, Change&& change, Check&& check) {
    copyOver(start, work);
    const long total = runCut(-1, true, [&] { change(work); });
    EXPECT_GT(total, 3);
    Tally tally;
    for (bool sticky : {true, false}) {
        for (long limit = 0; limit <= total; ++limit) {
            fs::remove(work.string() + ".bak");
            copyOver(start, work);
            runCut(limit, sticky, [&] { change(work); });
            const Outcome o = check(limit, sticky);
            ++tally.tried[sticky ? 0 : 1];
            if (o != Outcome::Other) ++tally.exact[sticky ? 0 : 1];
        }
    }
    return tally;
}

const char* cutName(bool sticky) {
    return sticky ? " kill" : " disk full";
}

} // namespace

TEST(CrashSafety, AddsRenamesAndRemovesWithFlush) {
    // Three changes, each ending with a flush: the package must always read
    // as it was after one of them (or before the first).
    TempDir dir;
    const fs::path start = makePackage(dir / "start.mpk", kTarget);
    auto change = [](const fs::path& p, int steps) {
        auto pkg = newPkg();
        if (!pkg->openPackage(W(p))) return;
        if (steps < 1) return;
        pkg->addBuffer(u"grows", bytes(pattern(900, 7)), 900, true, false);
        pkg->addBuffer(u"shrinks", bytes(pattern(1000, 8)), 1000, true, false);
        pkg->addBuffer(u"added", bytes(text(2500)), 2500, false, false);
        pkg->flushPackage();
        if (steps < 2) return;
        pkg->renameFile(u"renamed", u"moved\\renamed");
        if (steps < 3) return;
        pkg->removeFile(u"removed");
    };
    std::vector<Snapshot> states;
    for (int steps = 0; steps <= 3; ++steps) {
        const fs::path reference = dir / ("reference" + std::to_string(steps) + ".mpk");
        fs::copy_file(start, reference);
        change(reference, steps);
        const auto s = snapshot(reference);
        ASSERT_TRUE(s);
        if (steps > 0) {
            ASSERT_NE(*s, states.back());
        }
        states.push_back(*s);
    }

    const fs::path work = dir / "work.mpk";
    std::vector<int> seen(states.size());
    // Each flush is an update of its own: the package must reopen as the
    // state before or after one of them.
    const Tally tally = everyCut(
        start, work, [&](const fs::path& p) { change(p, 3); },
        [&](long limit, bool sticky) {
            const auto now = snapshot(work);
            if (!now) {
                ADD_FAILURE() << "cut " << limit << cutName(sticky) << ": does not open or an entry does not decode";
                return Outcome::Other;
            }
            const auto it = std::find(states.begin(), states.end(), *now);
            if (it == states.end()) {
                ADD_FAILURE() << "cut " << limit << cutName(sticky) << " gives another state\n"
                              << ::testing::PrintToString(*now);
                return Outcome::Other;
            }
            ++seen[size_t(it - states.begin())];
            return Outcome::Old;
        });
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_GT(seen[i], 0) << "state " << i << " never seen";
    tally.print("add, replace, rename, remove");
}

// Adding a tree gathers the small chunks of its new entries into large
// writes, entered in the tables before they are written. Cut at every write
// (the add then flushed anyway, as a caller may), and with a single write
// failing while the disk then has room again: every entry the package holds
// must carry its own bytes (an old entry its old ones, a tree entry its
// file's), and the tree's entries must be a run of its files from the first.
TEST(CrashSafety, TreeAddNeverLeavesAnEntryWithoutItsBytes) {
    TempDir dir;
    const fs::path start = makePackage(dir / "start.mpk", kTarget);
    std::map<WString, std::string> files;
    std::vector<WString> order;
    for (int i = 0; i < 900; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "t%d\\f%03d", i / 300, i);
        const std::string data = pattern(size_t(1500 + (i * 37) % 2500), uint32_t(i + 100));
        writeFile(dir / "tree" / ("t" + std::to_string(i / 300)) / std::string(name).substr(3), data);
        files[fromUtf8(name)] = data;
        order.push_back(fromUtf8(name));
    }
    auto add = [&](const fs::path& p) {
        auto pkg = newPkg();
        if (!pkg->openPackage(W(p))) return;
        addDirectoryTree(*pkg, W(dir / "tree"), WString(), PkgTreeOptions{});
        pkg->flushPackage();
    };
    const auto before = snapshot(start);
    ASSERT_TRUE(before);
    auto check = [&](const char* how, long limit) {
        const auto now = snapshot(dir / "work.mpk");
        if (!now) {
            ADD_FAILURE() << how << " " << limit << ": does not open or an entry does not decode";
            return Outcome::Other;
        }
        size_t added = 0;
        for (const auto& [name, data] : now->live) {
            auto old = before->live.find(name);
            if (old != before->live.end()) {
                EXPECT_TRUE(data == old->second) << how << " " << limit << ": " << toUtf8(name);
            } else {
                ++added;
                auto f = files.find(name);
                EXPECT_TRUE(f != files.end() && data == f->second) << how << " " << limit << ": " << toUtf8(name);
            }
        }
        for (size_t i = 0; i < added; ++i)
            EXPECT_TRUE(now->live.count(order[i])) << how << " " << limit << ": not a run from the first file";
        return added == 0 ? Outcome::Old : added == order.size() ? Outcome::New : Outcome::Other;
    };
    const Tally tally =
        everyCut(start, dir / "work.mpk", add, [&](long limit, bool sticky) { return check(cutName(sticky), limit); });
    tally.print("tree add");

    // One write failing, the rest going through: the entries gathered for
    // it are taken back and the flush gives the package without them.
    struct OneFailingWrite : EnvWrapper {
        explicit OneFailingWrite(long n) : EnvWrapper(Env::Platform()), at(n) { old = Env::setDefault(this); }
        ~OneFailingWrite() override { Env::setDefault(old); }
        std::unique_ptr<EnvFile> openFile(WStringView p, uint32_t f) override {
            auto inner = EnvWrapper::openFile(p, f);
            return inner ? std::make_unique<File>(std::move(inner), *this) : nullptr;
        }
        struct File : EnvFileWrapper {
            File(std::unique_ptr<EnvFile> f, OneFailingWrite& e) : EnvFileWrapper(std::move(f)), env(e) {}
            int64_t write(const void* d, size_t n) override {
                if (env.writes++ == env.at) {
                    Env::Platform()->setLastError(kest::test::kErrDiskFull);
                    return -1;
                }
                return EnvFileWrapper::write(d, n);
            }
            OneFailingWrite& env;
        };
        long at, writes = 0;
        Env* old;
    };
    long total = 0;
    {
        OneFailingWrite counting(-1);
        copyOver(start, dir / "work.mpk");
        add(dir / "work.mpk");
        total = counting.writes;
    }
    size_t partial = 0;
    for (long n = 0; n < total; ++n) {
        fs::remove(dir / "work.mpk.bak");
        copyOver(start, dir / "work.mpk");
        {
            OneFailingWrite failing(n);
            add(dir / "work.mpk");
        }
        if (check("single failed write", n) == Outcome::Other) ++partial;
    }
    EXPECT_GT(partial, 0u) << "some failed write must have left a run of the files added";
}

namespace {

// Every cut of merging `items` (packed with `compress`) into kTarget: the
// package reopens exactly old or new, and an old one merged again gives the
// bytes of an uninterrupted merge.
void mergeUnderEveryCut(const std::vector<Item>& items, uint32_t compress, const char* label) {
    TempDir dir;
    const fs::path start = makePackage(dir / "start.mpk", kTarget);
    const fs::path source = makePackage(dir / "source.mpk", items, compress);
    auto merge = [&](const fs::path& p) {
        auto pkg = newPkg();
        if (pkg->openPackage(W(p))) pkg->mergePackage(W(source), 1, nullptr);
    };
    const fs::path reference = dir / "reference.mpk";
    fs::copy_file(start, reference);
    merge(reference);
    const std::string merged = readFile(reference);
    const uint32_t mergedSize = headerOf(reference).archiveSize;
    const auto before = snapshot(start);
    const auto after = snapshot(reference);
    ASSERT_TRUE(before && after);
    const fs::path work = dir / "work.mpk";
    long reruns = 0;
    const Tally tally = everyCut(start, work, merge, [&](long limit, bool sticky) {
        const auto now = snapshot(work);
        if (!now) {
            ADD_FAILURE() << "cut " << limit << cutName(sticky) << ": does not open or an entry does not decode";
            return Outcome::Other;
        }
        if (*now == *after) {
            EXPECT_EQ(readFile(work).substr(0, mergedSize), merged.substr(0, mergedSize)) << "cut " << limit;
            return Outcome::New;
        }
        if (*now != *before) {
            ADD_FAILURE() << "cut " << limit << cutName(sticky) << " gives neither the old nor the new state\n"
                          << ::testing::PrintToString(*now);
            return Outcome::Other;
        }
        // The patch is simply applied again.
        merge(work);
        ++reruns;
        EXPECT_EQ(readFile(work).substr(0, mergedSize), merged.substr(0, mergedSize)) << "rerun after cut " << limit;
        EXPECT_EQ(headerOf(work).reserved, 0u);
        EXPECT_FALSE(fs::exists(work.string() + ".bak")) << "cut " << limit;
        return Outcome::Old;
    });
    EXPECT_GT(reruns, 0);
    tally.print(label);
}

} // namespace

TEST(CrashSafety, MergeInterruptedAndRunAgain) {
    mergeUnderEveryCut(kSource, 1, "merge");
}

TEST(CrashSafety, MergeOfALargeEntryInPiecesInterruptedAndRunAgain) {
    // Above the size copied whole in memory the entry goes over in pieces.
    mergeUnderEveryCut({{u"grows", pattern((6u << 20) + 3, 9)}, {u"new\\c", text(100)}}, 0, "merge of a large entry");
}

TEST(CrashSafety, MergeOfSameSizedEntriesNeverWritesOverTheOldOnes) {
    // Entries whose new packed form fits their old chunk, one of them of the
    // very same packed size: copy-on-write keeps the old bytes until the new
    // header is down, so every cut reopens exactly old or exactly new.
    TempDir dir;
    const fs::path start = makePackage(dir / "start.mpk", kTarget);
    const fs::path source = makePackage(
        dir / "source.mpk", {{u"shrinks", pattern(1000, 8)}, {u"keep", pattern(3000, 9)}, {u"more", text(5000)}});
    auto merge = [&](const fs::path& p) {
        auto pkg = newPkg();
        if (pkg->openPackage(W(p))) pkg->mergePackage(W(source), 1, nullptr);
    };
    const fs::path reference = dir / "reference.mpk";
    fs::copy_file(start, reference);
    merge(reference);
    const std::string merged = readFile(reference);
    const auto before = snapshot(start);
    const auto after = snapshot(reference);
    ASSERT_TRUE(before && after);
    const fs::path work = dir / "work.mpk";
    const Tally tally = everyCut(start, work, merge, [&](long limit, bool sticky) {
        const auto now = snapshot(work);
        Outcome o = Outcome::Other;
        if (!now)
            ADD_FAILURE() << "cut " << limit << cutName(sticky) << ": does not open or an entry does not decode";
        else if (*now == *before)
            o = Outcome::Old;
        else if (*now == *after)
            o = Outcome::New;
        else
            ADD_FAILURE() << "cut " << limit << cutName(sticky) << " gives another state";
        merge(work);
        EXPECT_EQ(readFile(work).substr(0, merged.size()), merged) << "cut " << limit;
        return o;
    });
    tally.print("merge of same-sized entries");
}

TEST(CrashSafety, CleanNeverLosesThePackage) {
    TempDir dir;
    const fs::path start = dir / "start.mpk";
    {
        makePackage(start, kTarget);
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->openPackage(W(start)));
        ASSERT_TRUE(pkg->addBuffer(u"grows", bytes(pattern(5000, 9)), 5000, true, false));
        ASSERT_TRUE(pkg->removeFile(u"removed"));
    }
    const auto before = snapshot(start);
    ASSERT_TRUE(before);
    const fs::path work = dir / "data.mpk";
    const fs::path old = dir / "data.old.mpk";
    const Tally tally = everyCut(
        start, work, [](const fs::path& p) { cleanPackage(W(p), nullptr); },
        [&](long limit, bool) {
            // The package path always holds a complete package, and the next
            // clean finishes or removes what the cut one left.
            const auto now = snapshot(work);
            const bool same = now && now->live == before->live;
            EXPECT_TRUE(same) << "cut " << limit << ": package missing, or entries lost or changed";
            EXPECT_EQ(cleanPackage(W(work), nullptr), CLEAN_OK) << "cut " << limit;
            EXPECT_FALSE(fs::exists(dir / "data.seg.mpk")) << "cut " << limit;
            const auto again = snapshot(work);
            EXPECT_TRUE(again && again->live == before->live) << "cut " << limit;
            return same ? Outcome::Old : Outcome::Other;
        });
    tally.print("clean");
}

TEST(CrashSafety, RestoreWritesTheOldStateBack) {
    // A merge killed before its last header write, then gone back from:
    // every cut of the restore leaves a package that opens exactly old, and
    // the restore run again finishes with the old package's very bytes and
    // no backup.
    TempDir dir;
    const fs::path start = makePackage(dir / "start.mpk", kTarget);
    const fs::path source = makePackage(dir / "source.mpk", kSource, 1);
    const fs::path broken = dir / "broken.mpk";
    ASSERT_TRUE(interruptMerge(start, source, broken));
    const std::string original = readFile(start);
    const auto before = snapshot(start);
    ASSERT_TRUE(before);
    ASSERT_NE(readFile(broken).substr(0, original.size()), original);

    const fs::path work = dir / "work.mpk";
    const fs::path backup = work.string() + ".bak";
    const Tally tally = everyCut(
        broken, work,
        [&](const fs::path& p) {
            copyOver(broken.string() + ".bak", p.string() + ".bak");
            restorePackage(W(p));
        },
        [&](long limit, bool sticky) {
            const auto now = snapshot(work);
            const bool same = now && *now == *before;
            EXPECT_TRUE(same) << "cut " << limit << cutName(sticky) << ": not the old state";
            const int again = restorePackage(W(work));
            EXPECT_TRUE(again == RESTORE_OK || again == RESTORE_NOT_NEEDED) << "cut " << limit << ": " << again;
            EXPECT_FALSE(fs::exists(backup)) << "cut " << limit << cutName(sticky);
            EXPECT_EQ(headerOf(work).reserved, 0u) << "cut " << limit;
            EXPECT_TRUE(readFile(work).substr(0, original.size()) == original) << "cut " << limit << cutName(sticky);
            return same ? Outcome::Old : Outcome::Other;
        });
    tally.print("restore");

    // A package without an interrupted update, and one whose backup is a
    // failed update's (it holds another state), are left alone.
    EXPECT_EQ(restorePackage(W(work)), RESTORE_NOT_NEEDED);
    {
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->openPackage(W(work)));
        ASSERT_TRUE(pkg->addBuffer(u"later", bytes(text(100)), 100, false, true));
    }
    copyOver(broken.string() + ".bak", backup);
    const std::string changed = readFile(work);
    EXPECT_EQ(restorePackage(W(work)), RESTORE_NOT_NEEDED);
    EXPECT_TRUE(readFile(work) == changed);
    EXPECT_TRUE(fs::exists(backup));
}

TEST(CrashSafety, TornHeaderOpensFromTheBackup) {
#ifdef _WIN32
    GTEST_SKIP() << "the open package is held unshared, so its header cannot be torn beneath it";
#endif
    TempDir dir;
    const fs::path path = makePackage(dir / "p.mpk", kTarget);
    const auto before = snapshot(path);
    {
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->openPackage(W(path)));
        ASSERT_TRUE(pkg->addBuffer(u"grows", bytes(pattern(9000, 3)), 9000, true, false));
        // Dies while writing the new header: half of it is down.
        std::string raw = readFile(path);
        ASSERT_GE(raw.size(), 40u);
        std::memset(raw.data() + 8, 0xEE, 20);
        writeFile(path, raw);
        impl(pkg)->m_dirty = false;
    }
    ASSERT_TRUE(fs::exists(path.string() + ".bak"));
    const auto now = snapshot(path);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, *before);
}
