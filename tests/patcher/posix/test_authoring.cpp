// Patch authoring: mkpatch's checks, its plan and --info, and a patch made
// from two builds applied to a copy of the old one.
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "BuildTree.h"
#include "FakePlatform.h"
#include "core/PatchInfo.h"
#include "core/PatchLists.h"
#include "core/PeResources.h"
#include "core/ResourceTrailer.h"
#include "kest/base/Path.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgStream.h"

namespace patcher::testing {
namespace {

using Files = std::map<std::string, std::string>;

// Reads a whole file as raw bytes; a file that does not exist or cannot be opened yields an empty
// string instead of an error.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the smallest UPDATESCHEME.XML the tools accept: one client with its local_version. The
// default client matches the "--client 内测版" the tests pass, so a scheme built with it names that
// client, and a patch whose --to differs from `version` is refused.
std::string scheme(uint32_t version, const char* client = "内测版") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update>\n <client name=\"" + std::string(client) +
           "\">\n  <local_version ver=\"" + std::to_string(version) + "\"/>\n </client>\n</update>\n";
}

// One package entry for makePackage and readPackage: its bytes, the encryption mask given to
// setEncryptFlags and the compression method given to setCompressFlags.
struct Entry {
    std::string data;
    uint32_t mask = 0, method = 0;
};

// Writes a fresh package at `path` holding `entries`, creating its directory first. The entries
// are added in the map's sorted name order.
void makePackage(const fs::path& path, const std::map<std::string, Entry>& entries) {
    fs::create_directories(path.parent_path());
    kest::PkgOperationPtr op(kest::createPkgOperation());
    // On any failed ASSERT the function returns at once, so the fixture's test stops with the
    // package left unflushed.
    ASSERT_TRUE(op->createPackage(path.u16string()));
    op->setCheckRatio(false);
    for (const auto& [name, e] : entries) {
        // The flags are set again before each addBuffer, so every entry gets its own mask and
        // codec rather than those of the previous entry.
        op->setEncryptFlags(e.mask);
        op->setCompressFlags(e.method);
        ASSERT_TRUE(op->addBuffer(w(name), reinterpret_cast<const uint8_t*>(e.data.data()), uint32_t(e.data.size()),
                                  true, false));
    }
    // The package is flushed before it is closed; only after the flush do the added buffers count
    // as written.
    ASSERT_TRUE(op->flushPackage());
    op->closePackage();
}

// The live entries of a package, decoded, with their mask and codec.
std::map<std::string, Entry> readPackage(kest::IPkgOperation& op) {
    std::map<std::string, Entry> out;
    std::vector<WString> names = op.getFileList();
    for (const WString& name : names) {
        const kest::PkgBlockEntry* b = op.getBlockEntry(name);
        // Names the list still carries without a live block are skipped, together with the
        // "(listfile)" bookkeeping entry. An entry removed from a package therefore drops out of
        // the result, which is what the partial-run test depends on.
        if (name == u"(listfile)" || !b || !b->exists()) continue;
        std::unique_ptr<kest::PkgStream> s(op.openFile(name));
        EXPECT_TRUE(s && s->open(0x111)) << u8(name);
        // The buffer is sized from the stream's length, or zero when the entry did not open, so a
        // failed open is recorded as an empty entry after the EXPECT above reports it.
        std::string data(s ? s->getLength() : 0, '\0');
        // A zero-length entry skips the read entirely and stays an empty string.
        EXPECT_TRUE(data.empty() || s->read(data.data(), uint32_t(data.size()))) << u8(name);
        out[u8(name)] = {data, b->encryptMask(), b->compressMethod()};
    }
    return out;
}

// Every file below dir by relative path (with its execute bit), and every
// entry of its packages decoded: "pkg:entry" -> bytes.
Files snapshot(const fs::path& dir) {
    Files out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        // Keys use the host's '/' separators, while package entry names keep their own '\\'
        // separators, so keys look like "data/char.mpk:models\\hero.bin".
        const std::string rel = fs::relative(e.path(), dir).string();
        // Only the owner's execute bit is checked. Appending " [x]" turns a permission difference
        // into a content difference, so an equality test on two snapshots also compares execute
        // permission.
        const bool exec = (fs::status(e.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
        kest::PkgOperationPtr op(kest::createPkgOperation());
        // Only files ending in ".mpk" that actually open as packages are expanded entry by entry.
        // Any other file, including a ".mpk" that fails to open, is compared by its raw bytes.
        if (e.path().extension() == ".mpk" && op->openPackage(e.path().u16string())) {
            for (const auto& [name, entry] : readPackage(*op)) out[rel + ":" + name] = entry.data;
        } else {
            out[rel] = readFile(e.path()) + (exec ? " [x]" : "");
        }
    }
    return out;
}

// The result of one tool run: rc stays -1 when the process did not exit normally, and out and err
// hold everything it wrote to each stream.
struct Outcome {
    int rc = -1;
    std::string out, err;
};

class Authoring : public ::testing::Test {
protected:
    // The tools come from the build tree. A missing binary fails the test in SetUp, before any
    // test body runs.
    void SetUp() override {
        const fs::path root = testpaths::binaryDir();
        mkpatchExe = root / "tools/mkpatch/mkpatch";
        patcherExe = root / "patcher/console/patcher-console";
        if (!fs::exists(patcherExe) || !fs::exists(mkpatchExe))
            FAIL() << "patcher-console or mkpatch not built below " << root;
        // These three directories become XDG_RUNTIME_DIR, XDG_CONFIG_HOME and TMPDIR in run(), so
        // every runtime, config and temporary file a tool makes lands inside this test's TempDir
        // and is removed with it.
        for (const char* d : {"run", "config", "tmp"}) fs::create_directories(dir.path() / d);
    }

    // Runs one command through the shell with a fixed environment and a Chinese UTF-8 locale. Each
    // argument is wrapped in single quotes, so spaces and Chinese characters reach the tool
    // unchanged.
    Outcome run(const std::vector<std::string>& args) {
        std::string cmd = "env XDG_RUNTIME_DIR='" + (dir.path() / "run").string() + "' XDG_CONFIG_HOME='" +
                          (dir.path() / "config").string() + "' TMPDIR='" + (dir.path() / "tmp").string() +
                          "' LANG=zh_CN.UTF-8";
        for (const std::string& a : args) cmd += " '" + a + "'";
        const fs::path out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";
        // stdout and stderr go to files in the TempDir and are read back after the run. Each run
        // overwrites both files, so an Outcome holds only its own run's output.
        cmd += " >'" + out.string() + "' 2>'" + err.string() + "'";
        Outcome r;
        const int status = std::system(cmd.c_str());
        // A command killed by a signal has no exit status, so rc is left at -1.
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = readFile(out);
        r.err = readFile(err);
        return r;
    }
    // Prepends the mkpatch binary to `args`, which is taken by value so the caller's vector is not
    // changed.
    Outcome mkpatch(std::vector<std::string> args) {
        args.insert(args.begin(), mkpatchExe.string());
        return run(args);
    }

    // Two builds: OLD at 19050611 and NEW at 19050711, with a changed, a new,
    // a removed and an untouched loose file (names with spaces, Chinese, a
    // dot-file, an executable), and a package in both whose entries change,
    // arrive and go, each entry with its own mask and codec.
    void makeBuilds() {
        const fs::path a = dir.path() / "A", b = dir.path() / "B";
        dir.write("A/UPDATESCHEME.XML", scheme(19050611));
        dir.write("B/UPDATESCHEME.XML", scheme(19050711));
        for (const char* build : {"A", "B"}) {
            dir.write(std::string(build) + "/same file.txt", "untouched");
            dir.write(std::string(build) + "/.settings/.hidden", "dot-file");
        }
        dir.write("A/界面/图标.png", "old icon");
        dir.write("B/界面/图标.png", "new icon, longer");
        dir.write("A/gone.txt", "removed in B");
        dir.write("A/Old Folder/gone too.dat", "also removed");
        dir.write("B/bin/start.sh", "#!/bin/sh\necho new\n");
        // Only B has bin/start.sh, and it is made executable there, so the patch must carry the
        // execute bit as well as the bytes.
        fs::permissions(b / "bin/start.sh", fs::perms::owner_all, fs::perm_options::add);
        // Compared with newEntries: hero.bin changes its bytes, same.bin is identical, two entries
        // are removed and two are added. That gives 3 entries to merge (hero.bin, new.bin and
        // plain.txt) and 2 entries to delete, the counts the build output reports.
        std::map<std::string, Entry> oldEntries = {
            {"models\\hero.bin", {std::string(5000, 'h'), 6, 1}},
            {"models\\same.bin", {std::string(3000, 's'), 2, 2}},
            {"角色\\gone.bin", {"this entry goes", 4, 0}},
            {"ui\\gone too.txt", {"and this one", 0, 1}},
        };
        std::map<std::string, Entry> newEntries = {
            {"models\\hero.bin", {std::string(5000, 'H'), 6, 1}},
            {"models\\same.bin", {std::string(3000, 's'), 2, 2}},
            {"角色\\new.bin", {std::string(7000, 'n'), 4, 2}},
            {"plain.txt", {"stored and plain", 0, 0}},
        };
        makePackage(a / "data/char.mpk", oldEntries);
        makePackage(b / "data/char.mpk", newEntries);
        // same.mpk is identical in both builds, so the plan must leave it out. brand new.mpk
        // exists only in B and is planned as "merge or extract".
        makePackage(a / "data/same.mpk", {{"x", {"same in both", 2, 1}}});
        makePackage(b / "data/same.mpk", {{"x", {"same in both", 2, 1}}});
        makePackage(b / "data/brand new.mpk", {{"y", {"only in B", 6, 2}}});
    }

    // The patch package a patcher carries.
    kest::PkgOperationPtr patchPackageOf(const fs::path& exe, std::vector<uint8_t>& bytes) {
        std::ifstream in(exe, std::ios::binary);
        auto readAt = [&in](uint64_t offset, void* buffer, size_t size) {
            // Clearing the stream state first lets a later read succeed after an earlier one has
            // hit end of file or failed.
            in.clear();
            in.seekg(std::streamoff(offset));
            return bool(in.read(static_cast<char*>(buffer), std::streamsize(size)));
        };
        std::vector<ResourceEntry> table;
        uint64_t start = 0;
        EXPECT_TRUE(readResourceTable(readAt, fs::file_size(exe), table, start));
        const ResourceEntry* mpk = findResourceEntry(table, "MPK", kPackageId);
        if (!mpk) return nullptr;
        bytes.resize(mpk->size);
        EXPECT_TRUE(readAt(mpk->offset, bytes.data(), bytes.size()));
        kest::PkgOperationPtr op(kest::createPkgOperation());
        EXPECT_TRUE(op->openPackage(bytes.data(), uint32_t(bytes.size())));
        return op;
    }

    TempDir dir;
    fs::path mkpatchExe, patcherExe;
};

TEST_F(Authoring, RefusalsNameTheProblemAndLeaveNoOutput) {
    dir.write("content/UPDATESCHEME.XML", scheme(19050711));
    dir.write("content/readme.txt", "new");
    dir.write("stale/UPDATESCHEME.XML", scheme(19050611));
    dir.write("stale/readme.txt", "new");
    fs::create_directories(dir.path() / "empty");
    dir.write("notes.txt", "not a package");
    const std::string content = (dir.path() / "content").string(), out = (dir.path() / "out.run").string();
    // Builds a valid base command line and appends `extra`. Since a later option can override an
    // earlier one, a case such as "--from 19050712" replaces the base "--from 19050611". "--dir"
    // is added only when a source is given, which is how the "no mode" case goes without one.
    auto with = [&](std::vector<std::string> extra, const std::string& source = "") {
        std::vector<std::string> args = {"--from", "19050611", "--to", "19050711", "--client", "内测版"};
        if (!source.empty()) args.insert(args.end(), {"--dir", source});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int rc;
        std::string message;
    } cases[] = {
        {"from above to", with({"--from", "19050712", "-o", out}, content), 2,
         "--from 19050712 is above --to 19050711"},
        {"unknown option", with({"--frobnicate", "-o", out}, content), 2, "unknown option: --frobnicate"},
        {"bad method", with({"--compress", "7", "-o", out}, content), 2, "--compress takes 0 (stored), 1 (LZMA) or 2"},
        {"bad version", with({"--to", "19x", "-o", out}, content), 2, "--to needs an unsigned 32-bit decimal version"},
        {"no mode", with({"-o", out}), 2, "give one of --package, --dir, or --old with --new"},
        {"old without new", {"--old", content, "-o", out}, 2, "--old and --new go together"},
        {"output inside the content", with({"-o", content + "/sub/p.run"}, content), 2,
         "lies inside the content folder"},
        {"client not in the scheme", with({"--client", "正式版", "-o", out}, content), 1,
         "UPDATESCHEME.XML does not name the client 正式版"},
        {"scheme still at the old version", with({"-o", out}, (dir.path() / "stale").string()), 1,
         "gives 内测版 version 19050611, not the version the patch brings (19050711)"},
        {"empty content", with({"-o", out}, (dir.path() / "empty").string()), 1, "the content folder is empty"},
        {"text file as package", with({"--package", (dir.path() / "notes.txt").string(), "-o", out}), 1,
         "not a package: "},
        {"builds that do not differ", {"--old", content, "--new", content, "-o", out}, 1, "the builds do not differ"},
        {"windows and console", with({"--windows", "--console", "-o", out}, content), 2,
         "--windows goes with neither --console nor --stub"},
        {"windows and a stub", with({"--windows", "--stub", patcherExe.string(), "-o", out}, content), 2,
         "--windows goes with neither --console nor --stub"},
    };
    for (const Case& c : cases) {
        Outcome r = mkpatch(c.args);
        EXPECT_EQ(r.rc, c.rc) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        // Walks the whole TempDir for any path containing "out.run", so neither the output nor a
        // partial file named after it may be left behind by a refusal.
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            EXPECT_EQ(e.path().string().find("out.run"), std::string::npos) << c.what << ": " << e.path();
        // The "output inside the content" case points -o at content/sub; the refusal must come
        // before that directory is created.
        EXPECT_FALSE(fs::exists(content + "/sub")) << c.what;
    }
    Outcome version = mkpatch({"--version"});
    EXPECT_EQ(version.rc, 0);
    EXPECT_EQ(version.out.rfind("mkpatch ", 0), 0u) << version.out;
}

TEST_F(Authoring, DryRunPlansAndInfoTellsWhatThePatcherDoes) {
    makeBuilds();
    const std::string a = (dir.path() / "A").string(), b = (dir.path() / "B").string();
    const fs::path out = dir.path() / "patch.run";
    // --dry-run prints the plan and must not create the output file.
    Outcome plan = mkpatch({"--old", a, "--new", b, "--dry-run", "-o", out.string()});
    ASSERT_EQ(plan.rc, 0) << plan.err;
    EXPECT_FALSE(fs::exists(out));
    for (const char* line :
         {"patch from 19050611 to 19050711 for 内测版", "merge    data\\char.mpk: 3 entries", "extract  界面\\图标.png",
          "merge or extract  data\\brand new.mpk", "delete   gone.txt", "delete   Old Folder\\gone too.dat",
          "delete   data\\char.mpk: 角色\\gone.bin", "execute  bin\\start.sh", "extract last  UPDATESCHEME.XML"})
        EXPECT_NE(plan.out.find(line), std::string::npos) << line << "\n" << plan.out;
    // An untouched loose file and a package identical in both builds appear nowhere in the plan.
    EXPECT_EQ(plan.out.find("same file.txt"), std::string::npos) << plan.out;
    EXPECT_EQ(plan.out.find("same.mpk"), std::string::npos) << plan.out;

    Outcome built = mkpatch({"--old", a, "--new", b, "--compress", "1", "--console", "-o", out.string()});
    ASSERT_EQ(built.rc, 0) << built.err;
    // 3 entries come from char.mpk only. same.mpk is unchanged, and brand new.mpk travels whole
    // rather than as a merge, hence "1 package(s)". The 2 deleted files are gone.txt and Old
    // Folder/gone too.dat.
    EXPECT_NE(built.out.find("entries merged: 3 into 1 package(s)"), std::string::npos) << built.out;
    EXPECT_NE(built.out.find("deleted:        2 file(s), 2 entries"), std::string::npos) << built.out;
    // --info reads the built patcher back; its lines must agree with what was planned and built.
    Outcome info = mkpatch({"--info", out.string()});
    ASSERT_EQ(info.rc, 0) << info.err;
    for (const char* line : {"client: 内测版", "from: 19050611", "to: 19050711", "digest check: the package matches",
                             "merge into           data\\char.mpk", "extract              界面\\图标.png",
                             "delete               gone.txt", "delete from data\\char.mpk   ui\\gone too.txt",
                             "make executable      bin\\start.sh", "extract last         UPDATESCHEME.XML"})
        EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;

    // The delta package holds the changed and new entries only, each with
    // the mask and codec the new build gives it.
    std::vector<uint8_t> bytes;
    kest::PkgOperationPtr patch = patchPackageOf(out, bytes);
    ASSERT_TRUE(patch);
    const fs::path delta = dir.path() / "delta.mpk";
    // The entry named after the installed package holds the delta to merge into it, extracted here
    // to a file so it can be opened as a package.
    ASSERT_TRUE(patch->extractFile(u"data\\char.mpk", delta.u16string().c_str(), 0, 0));
    kest::PkgOperationPtr d(kest::createPkgOperation());
    ASSERT_TRUE(d->openPackage(delta.u16string()));
    const auto entries = readPackage(*d);
    // Exactly the changed and new entries: hero.bin, new.bin and plain.txt.
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& [name, e] : entries) {
        kest::PkgOperationPtr n(kest::createPkgOperation());
        ASSERT_TRUE(n->openPackage((dir.path() / "B/data/char.mpk").u16string()));
        const auto want = readPackage(*n).at(name);
        EXPECT_EQ(e.data, want.data) << name;
        EXPECT_EQ(e.mask, want.mask) << name;
        EXPECT_EQ(e.method, want.method) << name;
    }
}

#ifdef KEST_TEST_PE_PROBE
// A Windows patcher made here carries the patch in its PE resource directory
// (the stub's own resources kept), and --info reads it from there as it reads
// the appended table of an ELF patcher: the same fields and entries.
TEST_F(Authoring, WindowsPatchersCarryRealResourcesAndTellWhatTheyCarry) {
    makeBuilds();
    const std::string a = (dir.path() / "A").string(), b = (dir.path() / "B").string();
    // --windows takes the Windows build's patcher, else patcher.exe beside the tool.
    const fs::path tools = dir.path() / "tools";
    fs::create_directories(tools);
    // Copying mkpatch into a fresh directory with patcher.exe beside it makes --windows find that
    // stub there.
    fs::copy_file(mkpatchExe, tools / "mkpatch");
    fs::copy_file(KEST_TEST_PE_PROBE, tools / "patcher.exe");
    const fs::path win = dir.path() / "patch.exe", elf = dir.path() / "patch.run";
    Outcome built = run({(tools / "mkpatch").string(), "--old", a, "--new", b, "--windows", "-o", win.string()});
    ASSERT_EQ(built.rc, 0) << built.err;
    built = mkpatch({"--old", a, "--new", b, "--console", "-o", elf.string()});
    ASSERT_EQ(built.rc, 0) << built.err;

    const std::string image = readFile(win);
    ASSERT_EQ(exeKind(image), ExeKind::Pe);
    std::vector<PeResource> resources;
    std::string error;
    ASSERT_TRUE(readPeResources(image, resources, error)) << error;
    // The description resource must exist and have exactly kPatchInfoSize bytes.
    const PeResource* info = findPeResource(resources, PeResName::text(u"PATCH_INFO"), PeResName::number(kPatchInfoId));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->data.size(), kPatchInfoSize);
    const PeResource* mpk = findPeResource(resources, PeResName::text(u"MPK"), PeResName::number(kPackageId));
    ASSERT_TRUE(mpk);
    EXPECT_GT(mpk->data.size(), 0u);
    // A dialog resource of the stub must survive the rewrite of the resource directory.
    EXPECT_TRUE(findPeResource(resources, PeResName::number(kRtDialog), PeResName::number(102)));

    const Outcome winInfo = mkpatch({"--info", win.string()}), elfInfo = mkpatch({"--info", elf.string()});
    ASSERT_EQ(winInfo.rc, 0) << winInfo.err;
    ASSERT_EQ(elfInfo.rc, 0) << elfInfo.err;
    EXPECT_NE(winInfo.out.find("kind: Windows (PE resources)"), std::string::npos) << winInfo.out;
    EXPECT_NE(elfInfo.out.find("kind: ELF (appended resources)"), std::string::npos) << elfInfo.out;
    EXPECT_NE(winInfo.out.find("digest check: the package matches"), std::string::npos) << winInfo.out;
    // Everything from "client: " onward must match byte for byte, so only the kind line and what
    // precedes it may differ between the two formats.
    const size_t winFields = winInfo.out.find("client: "), elfFields = elfInfo.out.find("client: ");
    ASSERT_NE(winFields, std::string::npos) << winInfo.out;
    ASSERT_NE(elfFields, std::string::npos) << elfInfo.out;
    EXPECT_EQ(winInfo.out.substr(winFields), elfInfo.out.substr(elfFields));

    // A Windows stub that carries no patch, and a damaged one.
    const Outcome bare = mkpatch({"--info", KEST_TEST_PE_PROBE});
    EXPECT_EQ(bare.rc, 1);
    EXPECT_NE(bare.out.find("description: missing or not 66 bytes"), std::string::npos) << bare.out;
    EXPECT_NE(bare.out.find("package: missing or empty"), std::string::npos) << bare.out;
    // A truncated copy of the Windows patcher must be refused on stderr rather than partly read.
    dir.write("cut.exe", image.substr(0, 0x400));
    const Outcome cut = mkpatch({"--info", (dir.path() / "cut.exe").string()});
    EXPECT_EQ(cut.rc, 1);
    EXPECT_NE(cut.err.find("carries no patch"), std::string::npos) << cut.err;
}
#endif

// The patch package is a plain package: the package tool lists and extracts
// it. A patcher that knows nothing of the lists (it merges ".MPK" entries
// into installed packages and extracts everything else) brings the changes
// and leaves the removed files and entries, plus the two small list files:
// nothing else changes.
TEST_F(Authoring, OlderReadersAndPatchersTakeThePatchHarmlessly) {
    makeBuilds();
    const fs::path out = dir.path() / "patch.run";
    Outcome built = mkpatch({"--old", (dir.path() / "A").string(), "--new", (dir.path() / "B").string(), "--encrypt",
                             "6", "--compress", "2", "--console", "-o", out.string()});
    ASSERT_EQ(built.rc, 0) << built.err;
    std::vector<uint8_t> bytes;
    kest::PkgOperationPtr patch = patchPackageOf(out, bytes);
    ASSERT_TRUE(patch);

    // Saving the embedded package as an ordinary .mpk lets the standalone package tool work on it.
    const fs::path plain = dir.write("patch.mpk", std::string(bytes.begin(), bytes.end()));
    const fs::path mpkExe = testpaths::binaryDir() / "tools/mpk/mpk";
    Outcome list = run({mpkExe.string(), "list", plain.string()});
    ASSERT_EQ(list.rc, 0) << list.err;
    EXPECT_NE(list.out.find("(deletions)\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("data\\char.mpk\n"), std::string::npos) << list.out;
    Outcome extracted = run({mpkExe.string(), "extract", plain.string(), "-C", (dir.path() / "x").string()});
    EXPECT_EQ(extracted.rc, 0) << extracted.err;
    // Each deletion is a (package, entry) pair. Loose files have an empty entry, and the four
    // pairs must match what formatDeletions produces.
    EXPECT_EQ(readFile(dir.path() / "x/(deletions)"), formatDeletions({{u"data\\char.mpk", u"ui\\gone too.txt"},
                                                                       {u"data\\char.mpk", u"角色\\gone.bin"},
                                                                       {u"gone.txt", u""},
                                                                       {u"Old Folder\\gone too.dat", u""}}));

    const fs::path game = dir.path() / "game";
    fs::copy(dir.path() / "A", game, fs::copy_options::recursive);
    const std::vector<WString> names = patch->getFileList();
    // Acts as a patcher that knows nothing of the lists. Names containing ".MPK" (but not
    // "DOWNLOAD") whose installed package exists are merged with flag 1; every other name,
    // including the list files and brand new.mpk, is extracted into the game folder.
    for (const WString& name : names) {
        if (name == u"(listfile)" || kest::asciiUpper(name) == u"UPDATESCHEME.XML") continue;
        const WString upper = kest::asciiUpper(name);
        const fs::path target = game / hostPath(kest::entryToHostPath(name));
        if (upper.find(u".MPK") != WString::npos && upper.find(u"DOWNLOAD") == WString::npos && fs::exists(target)) {
            const fs::path temp = dir.path() / "tmp/inner.mpk";
            ASSERT_TRUE(patch->extractFile(name, temp.u16string().c_str(), 0, 0));
            kest::PkgOperationPtr installed(kest::createPkgOperation());
            ASSERT_TRUE(installed->openPackage(target.u16string()));
            ASSERT_TRUE(installed->mergePackage(temp.u16string(), 1, nullptr)) << u8(name);
        } else {
            ASSERT_TRUE(patch->extractFileTo(name, game.u16string().c_str(), 0, 0)) << u8(name);
        }
    }
    // UPDATESCHEME.XML is skipped in the loop and extracted last, after all the other changes.
    ASSERT_TRUE(patch->extractFileTo(u"UPDATESCHEME.XML", game.u16string().c_str(), 0, 0));

    Files want = snapshot(dir.path() / "B"), got = snapshot(game);
    // This patcher never applies "(executables)", so the copied start.sh has no execute bit and
    // its expected value has no " [x]".
    want["bin/start.sh"] = "#!/bin/sh\necho new\n"; // no execute bit: that travels in a list
    // The removed files and entries stay behind, with A's content.
    for (const char* left :
         {"gone.txt", "Old Folder/gone too.dat", "data/char.mpk:角色\\gone.bin", "data/char.mpk:ui\\gone too.txt"})
        want[left] = snapshot(dir.path() / "A").at(left);
    want["(deletions)"] = readFile(dir.path() / "x/(deletions)");
    // The list file holds entry-style paths, each followed by CRLF.
    want["(executables)"] = "bin\\start.sh\r\n";
    EXPECT_EQ(got, want);
}

// The done test of patch authoring: a patch made from two builds, applied
// to a copy of the old one, leaves a tree equal to the new one: the same
// files with their execute permission, the same decoded package entries, and
// the removed files and entries gone. A run that finds part of the work done
// (as a run repeated after a kill does) completes it.
TEST_F(Authoring, PatchFromTwoBuildsTurnsACopyOfTheOldIntoTheNew) {
    makeBuilds();
    const fs::path a = dir.path() / "A", b = dir.path() / "B", out = dir.path() / "patch.run";
    Outcome built = mkpatch({"--old", a.string(), "--new", b.string(), "--compress", "1", "--encrypt", "4", "--console",
                             "-o", out.string()});
    ASSERT_EQ(built.rc, 0) << built.err;
    const Files want = snapshot(b);

    const fs::path game = dir.path() / "game";
    fs::copy(a, game, fs::copy_options::recursive);
    // The console patcher applies itself to `game` without asking. A normal exit code and a tree
    // equal to B, execute bit included, make the pass.
    Outcome applied = run({out.string(), "--silent", "--dir", game.string()});
    ASSERT_EQ(applied.rc, 0) << applied.err;
    EXPECT_EQ(snapshot(game), want);

    // Part of the work done, the version file still old.
    const fs::path again = dir.path() / "again";
    // Builds a tree where part of the work is already done: one deletion performed, the icon
    // already new, one entry already gone from char.mpk, and the scheme still at the old version.
    fs::copy(a, again, fs::copy_options::recursive);
    fs::remove(again / "gone.txt");
    fs::copy_file(b / "界面/图标.png", again / "界面/图标.png", fs::copy_options::overwrite_existing);
    {
        // The block ends op before the patcher runs on the same package.
        kest::PkgOperationPtr op(kest::createPkgOperation());
        ASSERT_TRUE(op->openPackage((again / "data/char.mpk").u16string()));
        ASSERT_TRUE(op->removeFile(u"角色\\gone.bin"));
    }
    Outcome completed = run({out.string(), "--silent", "--dir", again.string()});
    ASSERT_EQ(completed.rc, 0) << completed.err;
    // The repeated run must skip what is already done and still end equal to B.
    EXPECT_EQ(snapshot(again), want);
}

} // namespace
} // namespace patcher::testing
#endif
