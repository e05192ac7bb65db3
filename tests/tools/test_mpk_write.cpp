// The mpk tool's writing verbs, run as a program and checked with its
// reading verbs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BuildTree.h"
#include "RunProgram.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/test_util.h"

namespace fs = std::filesystem;
using pkgtest::TempDir;

namespace {

// Outcome of one tool run: rc stays -1 until the shell returns, out and err hold all of standard
// output and standard error.
struct Result {
    int rc = -1;
    std::string out, err;
};

// Binary mode keeps "\r\n" as written, so comparisons such as "read me\r\n" hold on every
// platform; a file that cannot be opened reads as empty.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the file is complete and closed when put returns.
void put(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Runs mpk through the shell, quoting each argument, sending standard output and error to files in
// dir and reading input from the null device. Every call in one directory reuses the same two
// files, so calls there must run one after another.
Result mpk(const TempDir& dir, const std::vector<std::string>& args) {
    // The full name: cmd's search for "mpk" with PATHEXT now and then
    // fails under Wine when many programs start at once.
    std::string cmd = "\"" + (testpaths::binaryDir() / "tools" / "mpk" / "mpk").string() + testpaths::kExeSuffix + "\"";
    for (const std::string& a : args) cmd += " \"" + a + "\"";
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    // With input from the null device, a verb that reads input meets end of file at once instead
    // of waiting.
    cmd += " >\"" + out.string() + "\" 2>\"" + err.string() + "\" <" + testpaths::kNullDevice;
    Result r;
    r.rc = testpaths::runShell(cmd);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Always the same n bytes for the same n, so tests compare against a fresh call. Example: big(30)
// adds "a line of package text 0\n" (25 bytes), then a line starting "a line of package text 25",
// and cuts to 30.
std::string big(size_t n) {
    std::string s;
    while (s.size() < n) s += "a line of package text " + std::to_string(s.size()) + "\n";
    s.resize(n);
    return s;
}

} // namespace

// One tree with a CRLF file, 50000 bytes of text and an empty file is packed, then read back by
// list, cat, extract and verify; entry names use '\\'.
TEST(MpkWrite, CreateFromTreeRoundTrips) {
    TempDir dir;
    put(dir / "tree" / "readme.txt", "read me\r\n");
    put(dir / "tree" / "data" / "big.txt", big(50000));
    put(dir / "tree" / "data" / "empty.bin", "");
    const std::string pkg = (dir / "p.mpk").string();
    Result r = mpk(dir, {"create", pkg, (dir / "tree").string(), "--encrypt", "4", "--compress", "1"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no progress bar when standard error is not a terminal";
    r = mpk(dir, {"list", pkg, "--long"});
    ASSERT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("0x01004111\t"), std::string::npos) << r.out; // LZMA, keystream
    EXPECT_NE(r.out.find("data\\empty.bin"), std::string::npos);
    EXPECT_EQ(mpk(dir, {"cat", pkg, "data\\big.txt"}).out, big(50000));
    r = mpk(dir, {"extract", pkg, "-C", (dir / "out").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(slurp(dir / "out" / "readme.txt"), "read me\r\n");
    EXPECT_EQ(slurp(dir / "out" / "data" / "big.txt"), big(50000));
    EXPECT_EQ(mpk(dir, {"verify", pkg}).rc, 0);

    // A create with no tree must give a package of exactly 100 bytes.
    const std::string empty = (dir / "e.mpk").string();
    ASSERT_EQ(mpk(dir, {"create", empty}).rc, 0);
    EXPECT_EQ(fs::file_size(empty), 100u);
}

TEST(MpkWrite, ChangingEntries) {
    TempDir dir;
    put(dir / "one.txt", "one");
    put(dir / "two.txt", "two, longer");
    put(dir / "tree" / "x.txt", "x");
    put(dir / "tree" / "sub" / "y.txt", "y");
    const std::string pkg = (dir / "p.mpk").string();
    ASSERT_EQ(mpk(dir, {"create", pkg}).rc, 0);
    const std::string one = (dir / "one.txt").string(), two = (dir / "two.txt").string();

    // Expected codes in the table: 0 success, 1 an operation refused at run time, 2 bad arguments
    // such as "--compress 9", a missing name or an unknown option.
    struct Step {
        std::vector<std::string> args;
        int rc;
    } steps[] = {
        {{"add", pkg, "a\\e.txt", one}, 0},
        {{"add", pkg, "A\\E.TXT", two}, 1}, // present, no --replace
        {{"add", pkg, "a\\e.txt", two, "--replace", "--compress", "2", "--ratio", "1"}, 0},
        {{"add", pkg, "b.txt", (dir / "missing").string()}, 1},
        {{"add", pkg, "c.txt", one, "--compress", "9"}, 2},
        {{"add-dir", pkg, (dir / "tree").string(), "--prefix", "t"}, 0},
        {{"mv", pkg, "a\\e.txt", "moved.txt"}, 0},
        {{"mv", pkg, "nothing", "x"}, 1},
        {{"rm", pkg, "t\\x.txt"}, 0},
        {{"rm", pkg, "t\\x.txt"}, 1},
        {{"mvdir", pkg, "t", "d"}, 0},
        {{"rmdir", pkg, "D\\sub"}, 0},
        {{"rm", pkg}, 2},
        {{"mv", pkg, "a", "b", "--bogus"}, 2},
    };
    // Steps depend on the ones before: "A\\E.TXT" fails because names compare ignoring case, and
    // the second rm of "t\\x.txt" fails because the first removed it.
    for (const Step& s : steps) {
        const Result r = mpk(dir, s.args);
        EXPECT_EQ(r.rc, s.rc) << s.args[0] << " " << s.args.back() << ": " << r.err;
        // Only run-time refusals are checked for an "mpk: " message.
        if (s.rc == 1) {
            EXPECT_NE(r.err.find("mpk: "), std::string::npos) << s.args[0];
        }
    }
    // The directory's files come in the order the file system lists them; a
    // removed entry keeps its name.
    Result r = mpk(dir, {"list", pkg, "--all"});
    // Splits at each '\n'; text after the last one is dropped. For "a\nb\n": end 1 gives "a", end
    // 3 gives "b", then find fails.
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "(listfile)");
    EXPECT_EQ(lines[1], "moved.txt");
    // Only the tree's two entries are sorted, since their order follows the file system's listing.
    std::sort(lines.begin() + 2, lines.end());
    EXPECT_EQ(lines[2], "d\\sub\\y.txt");
    EXPECT_EQ(lines[3], "t\\x.txt");
    EXPECT_EQ(mpk(dir, {"list", pkg}).out, "moved.txt\n");
    // The content of two.txt shows --replace took effect and mv kept the data.
    EXPECT_EQ(mpk(dir, {"cat", pkg, "moved.txt"}).out, "two, longer");

    for (const char* verb : {"create", "add", "add-dir", "rm", "mv", "rmdir", "mvdir", "merge", "clean"}) {
        r = mpk(dir, {verb, "--help"});
        EXPECT_EQ(r.rc, 0) << verb;
        // rfind at position 0 tests that the output starts with the usage line.
        EXPECT_EQ(r.out.rfind(std::string("usage: mpk ") + verb, 0), 0u) << verb;
    }
}

TEST(MpkWrite, MergeAndClean) {
    TempDir dir;
    put(dir / "t" / "keep.txt", "keep");
    put(dir / "t" / "shared.txt", "old shared");
    put(dir / "s" / "shared.txt", "new shared, longer than before");
    put(dir / "s" / "added.txt", big(3000));
    const std::string target = (dir / "t.mpk").string(), source = (dir / "s.mpk").string();
    ASSERT_EQ(mpk(dir, {"create", target, (dir / "t").string()}).rc, 0);
    ASSERT_EQ(mpk(dir, {"create", source, (dir / "s").string(), "--compress", "2"}).rc, 0);

    Result r = mpk(dir, {"merge", target, source});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mpk(dir, {"cat", target, "shared.txt"}).out, "new shared, longer than before");
    EXPECT_EQ(mpk(dir, {"cat", target, "added.txt"}).out, big(3000));
    EXPECT_EQ(mpk(dir, {"cat", target, "keep.txt"}).out, "keep");

    // A missing source gives exit code 1 and an error naming the open that failed.
    r = mpk(dir, {"merge", target, (dir / "none.mpk").string()});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("openPackageForReading, open failed:"), std::string::npos) << r.err;

    ASSERT_EQ(mpk(dir, {"rm", target, "keep.txt"}).rc, 0);
    // Size after rm, so clean must shrink the file below it by reclaiming keep.txt.
    const auto size = fs::file_size(target);
    r = mpk(dir, {"clean", target});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.rfind("result: cleaned (1)\nwasteRatio before: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nwasteRatio after: "), std::string::npos) << r.out;
    EXPECT_LT(fs::file_size(target), size);
    EXPECT_EQ(mpk(dir, {"list", target}).out, "shared.txt\nadded.txt\n");

    // A file that is not a leftover of this package's clean is left alone.
    put(dir / "t.old.mpk", "stale");
    r = mpk(dir, {"clean", target});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(fs::exists(dir / "t.old.mpk"));
}

// What users of archive tools take for granted: errors with the file and the
// system's reason, '/' as a folder separator, no names that leave the
// folder, no silent no-ops, no silent overwrites, help that explains.
TEST(MpkWrite, BehavesAsArchiveToolsDo) {
    TempDir dir;
    const std::string pkg = (dir / "c.mpk").string();
    put(dir / "f.txt", "icon bytes");
    ASSERT_EQ(mpk(dir, {"create", pkg}).rc, 0);

    // Each path with the reason its error must give: a missing file, a directory, and a file that
    // is not a package.
    struct Open {
        std::string path, reason;
    } opens[] = {{(dir / "none.mpk").string(), "No such file or directory"},
                 {(dir / "sub").string(), "Is a directory"},
                 {(dir / "f.txt").string(), "not a package"}};
    // The folder exists before the loop, so the second case opens a real directory.
    fs::create_directories(dir / "sub");
    for (const Open& o : opens) {
        Result r = mpk(dir, {"list", o.path});
        EXPECT_EQ(r.rc, 1);
#ifdef _WIN32
        // The system's own reasons come in the system's language there.
        const std::string reason = std::string(o.reason) == "not a package" ? o.reason : "";
#else
        const std::string reason = o.reason;
#endif
        // On Windows, system reasons shrink to an empty string, so only the prefix is checked
        // there.
        EXPECT_NE(r.err.find("cannot open package " + o.path + ": " + reason), std::string::npos) << r.err;
    }

    // '/' is stored as '\\', so the entry reads back as "ui\\a.png".
    ASSERT_EQ(mpk(dir, {"add", pkg, "ui/a.png", (dir / "f.txt").string()}).rc, 0);
    EXPECT_EQ(mpk(dir, {"cat", pkg, "ui\\a.png"}).out, "icon bytes");
    EXPECT_EQ(mpk(dir, {"list", pkg}).out, "ui\\a.png\n");
    // Each name leaves the folder: a leading "..", a leading '/', or ".." climbing past the top.
    for (const char* evil : {"../evil.txt", "/abs.txt", "ui/../../evil.txt"}) {
        Result r = mpk(dir, {"add", pkg, evil, (dir / "f.txt").string()});
        EXPECT_EQ(r.rc, 1) << evil;
        EXPECT_NE(r.err.find("refused, the name would leave the folder"), std::string::npos) << r.err;
    }
    EXPECT_EQ(mpk(dir, {"mv", pkg, "ui/a.png", "../a.png"}).rc, 1);
    EXPECT_EQ(mpk(dir, {"mvdir", pkg, "ui", ".."}).rc, 1);
    // The listing is unchanged after the refused mv and mvdir.
    EXPECT_EQ(mpk(dir, {"list", pkg}).out, "ui\\a.png\n");

    // "u" is only a prefix of the folder "ui", so rmdir must not match it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"rmdir", pkg, "missing"}, {"mvdir", pkg, "missing", "else"}, {"rmdir", pkg, "u"}}) {
        Result r = mpk(dir, args);
        EXPECT_EQ(r.rc, 1) << args[0] << " " << args[2];
        EXPECT_NE(r.err.find("no such folder: " + args[2]), std::string::npos) << r.err;
    }

    const std::string out = (dir / "out").string();
    ASSERT_EQ(mpk(dir, {"extract", pkg, "-C", out}).rc, 0);
    // The local edit makes a second extract fail without --overwrite and stay untouched.
    put(dir / "out" / "ui" / "a.png", "local edit");
    Result again = mpk(dir, {"extract", pkg, "-C", out});
    EXPECT_EQ(again.rc, 1);
    EXPECT_NE(again.err.find("the file exists (--overwrite replaces it)"), std::string::npos) << again.err;
    EXPECT_EQ(slurp(dir / "out" / "ui" / "a.png"), "local edit");
    EXPECT_EQ(mpk(dir, {"extract", pkg, "-C", out, "--overwrite"}).rc, 0);
    EXPECT_EQ(slurp(dir / "out" / "ui" / "a.png"), "icon bytes");

    EXPECT_EQ(mpk(dir, {"rmdir", pkg, "UI"}).rc, 0) << "folders compare as the package compares names";
    Result help = mpk(dir, {"add", "--help"});
    EXPECT_EQ(help.rc, 0);
    for (const char* words : {"byte substitution", "keystream", "1 LZMA, 2 bzip2", "--ratio R"})
        EXPECT_NE(help.out.find(words), std::string::npos) << help.out;
    EXPECT_EQ(mpk(dir, {"--version"}).out.rfind("mpk ", 0), 0u);
}

// Packing a build keeps what it has: dot-files, and the execute permission
// of its programs (recorded in the "(executables)" entry, since the package
// format has no place for it) comes back on extraction.
TEST(MpkWrite, DotFilesAndExecutePermissionSurvivePacking) {
#ifdef _WIN32
    // GTEST_SKIP returns from the test, so nothing below runs on Windows.
    GTEST_SKIP() << "Windows files have no execute permission to keep";
#endif
    TempDir dir;
    put(dir / "tree" / ".config" / ".hidden", "dot");
    put(dir / "tree" / "bin" / "run.sh", "#!/bin/sh\n");
    put(dir / "tree" / "plain.txt", "text");
    fs::permissions(dir / "tree" / "bin" / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    const std::string pkg = (dir / "p.mpk").string();
    ASSERT_EQ(mpk(dir, {"create", pkg, (dir / "tree").string(), "--compress", "1"}).rc, 0);
    // cat also takes '/' as a separator.
    EXPECT_EQ(mpk(dir, {"cat", pkg, ".config/.hidden"}).out, "dot");
    // The entry lists executable paths with '\\' separators and CRLF line ends.
    EXPECT_EQ(mpk(dir, {"cat", pkg, "(executables)"}).out, "bin\\run.sh\r\n");
    ASSERT_EQ(mpk(dir, {"extract", pkg, "-C", (dir / "out").string()}).rc, 0);
    auto exec = [](const fs::path& p) {
        return (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
    };
    EXPECT_TRUE(exec(dir / "out" / "bin" / "run.sh"));
    EXPECT_FALSE(exec(dir / "out" / "plain.txt"));
    EXPECT_EQ(slurp(dir / "out" / ".config" / ".hidden"), "dot");
    // Extraction applies the entry instead of writing it out as a file.
    EXPECT_FALSE(fs::exists(dir / "out" / "(executables)"));

    // Packed again without the bit, the file leaves the list.
    fs::permissions(dir / "tree" / "bin" / "run.sh", fs::perms::owner_exec, fs::perm_options::remove);
    // Re-adding the tree with no executable file must drop the entry from the listing.
    ASSERT_EQ(mpk(dir, {"add-dir", pkg, (dir / "tree").string()}).rc, 0);
    EXPECT_EQ(mpk(dir, {"list", pkg}).out.find("(executables)"), std::string::npos);
}

namespace {

// mpk, started through the shell, inherits KEST_THREADS from this process.
void setThreads(const char* n) {
#ifdef _WIN32
    _putenv_s("KEST_THREADS", n);
#else
    setenv("KEST_THREADS", n, 1);
#endif
}

} // namespace

// mpk create packs a tree through the library's tree add: the package is the
// library's createPackage of the same tree byte for byte, on one thread or
// two, stored or compressed, plain or enciphered, with more small files than
// one gathered write holds.
TEST(MpkWrite, CreateGivesTheLibrarysBytesOnAnyNumberOfThreads) {
    TempDir dir;
    for (int i = 0; i < 400; ++i) {
        // Every fifth file is numbered text, the rest one repeated letter: i=5 gives big(1185),
        // i=1 gives 913 'b's.
        std::string data = i % 5 == 0 ? big(1000 + 37 * i) : std::string(size_t(900 + 13 * i), char('a' + i % 26));
        // i = 3, 100, 197, 294 and 391 leave empty files.
        if (i % 97 == 3) data.clear();
        put(dir / "tree" / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".txt"), data);
    }
    // 5 MiB plus one byte, 5,242,881 bytes.
    put(dir / "tree" / "large.bin", std::string((5 << 20) + 1, 'L')); // stored ones are added in pieces
    struct Case {
        const char* encrypt;
        const char* compress;
    } cases[] = {{"0", "0"}, {"2", "0"}, {"4", "1"}, {"0", "2"}};
    for (const Case& c : cases) {
        std::string first;
        // first is reset per case and holds the one-thread bytes, which the two-thread run must
        // equal.
        for (const char* threads : {"1", "2"}) {
            SCOPED_TRACE(testing::Message()
                         << "encrypt " << c.encrypt << " compress " << c.compress << " threads " << threads);
            setThreads(threads);
            const fs::path viaTool = dir / "tool.mpk", viaLibrary = dir / "library.mpk";
            ASSERT_EQ(mpk(dir, {"create", viaTool.string(), (dir / "tree").string(), "--encrypt", c.encrypt,
                                "--compress", c.compress})
                          .rc,
                      0);
            kest::PkgOperationPtr pkg(kest::createPkgOperation());
            ASSERT_TRUE(pkg->createPackage(kest::fromUtf8((dir / "tree").string()).c_str(),
                                           kest::fromUtf8(viaLibrary.string()), uint32_t(std::atoi(c.encrypt)),
                                           uint32_t(std::atoi(c.compress))));
            // closePackage must succeed before the library's file is read back.
            ASSERT_TRUE(pkg->closePackage());
            const std::string bytes = slurp(viaTool);
            // EXPECT_TRUE on == keeps megabytes of package bytes out of a failure message.
            EXPECT_TRUE(bytes == slurp(viaLibrary));
            if (first.empty()) first = bytes;
            EXPECT_TRUE(bytes == first) << "the thread count changed the package";
        }
    }
    // Sets the variable to an empty value so later tests do not start mpk with a count of 2.
    setThreads("");
}
