// Interrupting every change of a package after each single write, move or
// delete: the package must then open in exactly its old state or exactly its
// new one, and an interrupted merge run again must give the bytes of an
// uninterrupted one.
#include "kest/pkg/PkgClean.h"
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
    for (const Item& i : items) EXPECT_TRUE(pkg->addBuffer(i.name, bytes(i.data), uint32_t(i.data.size()), true, false));
    EXPECT_TRUE(pkg->flushPackage());
    return path;
}

const std::vector<Item> kTarget = {
    {u"keep", text(3000)},   {u"grows", pattern(500)},      {u"shrinks", pattern(4000, 3)},
    {u"renamed", "r"},       {u"removed", pattern(700, 4)}, {u"dir\\x", "x"},
};
const std::vector<Item> kSource = {
    {u"grows", pattern(6000, 5)},  // to a new place
    {u"new\\a", text(9000)},       // appended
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

// Every single interruption of `change` applied to a copy of `start` leaves
// a package that reads as `before` or as `after` (entries named in skip may
// be unreadable in the old state). Returns the number of cut points tried.
template <class Change, class Check>
long everyCut(const fs::path& start, const fs::path& work, Change&& change, Check&& check) {
    copyOver(start, work);
    const long total = runCut(-1, true, [&] { change(work); });
    EXPECT_GT(total, 3);
    for (bool sticky : {true, false}) {
        for (long limit = 0; limit <= total; ++limit) {
            fs::remove(work.string() + ".bak");
            copyOver(start, work);
            runCut(limit, sticky, [&] { change(work); });
            check(limit, sticky);
        }
    }
    return total;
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
    everyCut(start, work, [&](const fs::path& p) { change(p, 3); }, [&](long limit, bool sticky) {
        const auto now = snapshot(work);
        ASSERT_TRUE(now) << "cut " << limit << (sticky ? " crash" : " disk full");
        const auto it = std::find(states.begin(), states.end(), *now);
        if (it == states.end()) {
            ADD_FAILURE() << "cut " << limit << (sticky ? " crash" : " disk full") << " gives another state\n"
                          << ::testing::PrintToString(*now);
            return;
        }
        ++seen[size_t(it - states.begin())];
    });
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_GT(seen[i], 0) << "state " << i << " never seen";
}

TEST(CrashSafety, MergeInterruptedAndRunAgain) {
    TempDir dir;
    const fs::path start = makePackage(dir / "start.mpk", kTarget);
    const fs::path source = makePackage(dir / "source.mpk", kSource, 1);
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
    everyCut(start, work, merge, [&](long limit, bool sticky) {
        const auto now = snapshot(work);
        ASSERT_TRUE(now) << "cut " << limit;
        if (*now == *after) {
            EXPECT_EQ(readFile(work).substr(0, mergedSize), merged.substr(0, mergedSize)) << "cut " << limit;
            return;
        }
        ASSERT_EQ(*now, *before) << "cut " << limit << (sticky ? " crash" : " disk full");
        // The patch is simply applied again.
        merge(work);
        ++reruns;
        EXPECT_EQ(readFile(work).substr(0, mergedSize), merged.substr(0, mergedSize)) << "rerun after cut " << limit;
        EXPECT_EQ(headerOf(work).reserved, 0u);
        EXPECT_FALSE(fs::exists(work.string() + ".bak")) << "cut " << limit;
    });
    EXPECT_GT(reruns, 0);
}

TEST(CrashSafety, InPlaceRewriteIsCompletedByTheRerun) {
    // An entry rewritten in place has no copy of its old bytes: after an
    // interruption only the tables are the old ones, and the merge run again
    // puts the entry right.
    TempDir dir;
    const fs::path start = makePackage(dir / "start.mpk", kTarget);
    const fs::path source = makePackage(dir / "source.mpk", {{u"shrinks", pattern(1000, 8)}, {u"more", text(5000)}});
    auto merge = [&](const fs::path& p) {
        auto pkg = newPkg();
        if (pkg->openPackage(W(p))) pkg->mergePackage(W(source), 1, nullptr);
    };
    const fs::path reference = dir / "reference.mpk";
    fs::copy_file(start, reference);
    merge(reference);
    const std::string merged = readFile(reference);
    const auto before = snapshot(start, {u"shrinks"});
    ASSERT_TRUE(before);
    const fs::path work = dir / "work.mpk";
    everyCut(start, work, merge, [&](long limit, bool) {
        const auto now = snapshot(work, {u"shrinks"});
        ASSERT_TRUE(now) << "cut " << limit;
        merge(work);
        EXPECT_EQ(readFile(work).substr(0, merged.size()), merged) << "cut " << limit;
    });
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
    everyCut(start, work, [](const fs::path& p) { cleanPackage(W(p), nullptr); }, [&](long limit, bool) {
        const bool here = fs::exists(work);
        ASSERT_TRUE(here || fs::exists(old)) << "cut " << limit;
        const auto now = snapshot(here ? work : old);
        ASSERT_TRUE(now) << "cut " << limit;
        EXPECT_EQ(now->live, before->live) << "cut " << limit;
        fs::remove(old);
        fs::remove(dir / "data.seg.mpk");
    });
}
