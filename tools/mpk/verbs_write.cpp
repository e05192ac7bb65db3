// The writing verbs of mpk: create, add, add-dir, rm, mv, rmdir, mvdir,
// merge and clean. Long operations show a progress bar when standard error
// is a terminal, and nothing otherwise.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "PkgOperation.h"
#include "kest/base/Path.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgClean.h"
#include "mpk.h"

using namespace kest;

namespace mpk {
namespace {

using PkgPtr = std::unique_ptr<PkgOperation, PkgOperationRelease>;

PkgPtr newPkg() {
    PkgPtr pkg(static_cast<PkgOperation*>(createPkgOperation()));
    if (!pkg) error("out of memory");
    return pkg;
}

PkgPtr openPkg(const std::string& path) {
    PkgPtr pkg = newPkg();
    if (pkg && !pkg->openPackage(absolutePath(path))) {
        error("cannot open package " + path);
        printErrorText(*pkg);
        return nullptr;
    }
    return pkg;
}

// Reports a failed operation with the package's error text.
int failed(IPkgOperation& pkg, const std::string& what) {
    error(what);
    printErrorText(pkg);
    return EXIT_FAILED;
}

// ---- progress bar ---------------------------------------------------------------

class Progress {
public:
    explicit Progress(const char* what) : m_what(what), m_on(isatty(STDERR_FILENO) == 1) {}
    ~Progress() {
        if (m_on && m_shown) std::fputc('\n', stderr);
    }
    void update(uint32_t done, uint32_t total, const WString& name) {
        if (!m_on) return;
        const auto now = std::chrono::steady_clock::now();
        if (m_shown && done < total && now - m_last < std::chrono::milliseconds(50)) return;
        m_last = now;
        m_shown = true;
        constexpr int WIDTH = 30;
        const int filled = total ? int(uint64_t(done) * WIDTH / total) : WIDTH;
        std::string bar(size_t(filled), '#');
        bar.resize(WIDTH, ' ');
        std::string entry = toUtf8(name);
        if (entry.size() > 40) entry = "..." + entry.substr(entry.size() - 37);
        std::fprintf(stderr, "\r%s [%s] %u/%u %-40s", m_what, bar.c_str(), done, total, entry.c_str());
        std::fflush(stderr);
    }
    PkgProgress callback() {
        return [this](const WChar* name, uint32_t done, uint32_t total, const PkgBlockEntry*) {
            update(done, total, name ? WString(name) : WString());
        };
    }

private:
    const char* m_what;
    bool m_on;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_last{};
};

// ---- settings -----------------------------------------------------------------------

// Applies --encrypt, --compress and --ratio; false (reported) when a value is invalid.
bool applySettings(const Args& a, IPkgOperation& pkg, const std::string& verb) {
    uint32_t n = 0;
    if (const std::string* v = a.value("--encrypt")) {
        if (!parseNumber(*v, n) || n > 0xF) return usageError(verb, "invalid --encrypt mask: " + *v), false;
        pkg.setEncryptFlags(n);
    }
    if (const std::string* v = a.value("--compress")) {
        if (!parseNumber(*v, n) || n > 2) return usageError(verb, "invalid --compress method: " + *v), false;
        pkg.setCompressFlags(n);
    }
    if (const std::string* v = a.value("--ratio")) {
        char* end = nullptr;
        const double r = std::strtod(v->c_str(), &end);
        if (v->empty() || *end != '\0' || !(r >= 0.0 && r <= 1.0))
            return usageError(verb, "invalid --ratio (0 to 1): " + *v), false;
        pkg.setRatio(float(r));
    }
    return true;
}

// ---- adding a directory tree ------------------------------------------------------------

struct TreeFile {
    WString name, path;
};

// The files below dir with the names the package gives them: the relative
// path with backslashes, after prefix and a backslash when prefix is set.
bool listTree(const WString& dir, const std::string& prefix, std::vector<TreeFile>& files) {
    WString start = entryToHostPath(fromUtf8(prefix));
    while (!start.empty() && start.back() == kPathSeparator) start.pop_back();
    auto onFile = [&](const WString& absolute, const WString& relative, void*) {
        WString name = relative;
        for (WChar& c : name)
            if (c == u'/') c = u'\\';
        files.push_back({name, absolute});
        return true;
    };
    auto onDir = [](const WString&, const WString&, void*) { return true; };
    return walkDirectory(dir, start, onDir, onFile, nullptr, WALK_FILES | WALK_DIRECTORIES, true);
}

// Adds the tree with a progress bar and flushes once; the names and the
// replacing of present names are those of addDirectory.
int addTree(PkgOperation& pkg, const std::string& dir, const std::string& prefix) {
    const WString root = absolutePath(dir);
    if (!isDirectory(root)) {
        error("not a directory: " + dir);
        return EXIT_FAILED;
    }
    // Compressing, the library packs the tree itself with every core at work
    // (no progress bar: the files finish out of order).
    if (pkg.getCompressFlags() != 0) {
        if (!pkg.addDirectory(root, fromUtf8(prefix), 0)) return failed(pkg, "cannot add " + dir);
        return EXIT_OK;
    }
    std::vector<TreeFile> files;
    if (!listTree(root, prefix, files)) {
        error("cannot list " + dir);
        return EXIT_FAILED;
    }
    Progress bar("adding");
    for (size_t i = 0; i < files.size(); ++i) {
        if (!pkg.addFile(files[i].name, files[i].path, true, false))
            return failed(pkg, "cannot add " + toUtf8(files[i].path));
        bar.update(uint32_t(i + 1), uint32_t(files.size()), files[i].name);
    }
    if (!pkg.flushPackage()) return failed(pkg, "cannot write the package tables");
    return EXIT_OK;
}

// ---- verbs --------------------------------------------------------------------------------

int runCreate(const Args& a) {
    if (a.positional.empty() || a.positional.size() > 2) return usageError("create", "expected PKG [DIR]");
    PkgPtr pkg = newPkg();
    if (!pkg) return EXIT_FAILED;
    if (!applySettings(a, *pkg, "create")) return EXIT_USAGE;
    if (a.positional.size() == 2 && !isDirectory(absolutePath(a.positional[1]))) {
        error("not a directory: " + a.positional[1]);
        return EXIT_FAILED;
    }
    if (!pkg->createPackage(absolutePath(a.positional[0]))) return failed(*pkg, "cannot create " + a.positional[0]);
    if (a.positional.size() == 2) return addTree(*pkg, a.positional[1], "");
    return EXIT_OK;
}

int runAdd(const Args& a) {
    if (a.positional.size() != 3) return usageError("add", "expected PKG NAME FILE");
    PkgPtr pkg = openPkg(a.positional[0]);
    if (!pkg) return EXIT_FAILED;
    if (!applySettings(a, *pkg, "add")) return EXIT_USAGE;
    const WString name = fromUtf8(a.positional[1]);
    if (!a.has("--replace") && pkg->findFile(name) >= 0) {
        error("entry exists (use --replace): " + a.positional[1]);
        return EXIT_FAILED;
    }
    if (!pkg->addFile(name, absolutePath(a.positional[2]), a.has("--replace"), true))
        return failed(*pkg, "cannot add " + a.positional[2] + " as " + a.positional[1]);
    return EXIT_OK;
}

int runAddDir(const Args& a) {
    if (a.positional.size() != 2) return usageError("add-dir", "expected PKG DIR");
    PkgPtr pkg = openPkg(a.positional[0]);
    if (!pkg) return EXIT_FAILED;
    if (!applySettings(a, *pkg, "add-dir")) return EXIT_USAGE;
    const std::string* prefix = a.value("--prefix");
    return addTree(*pkg, a.positional[1], prefix ? *prefix : std::string());
}

int runRm(const Args& a) {
    if (a.positional.size() != 2) return usageError("rm", "expected PKG NAME");
    PkgPtr pkg = openPkg(a.positional[0]);
    if (!pkg) return EXIT_FAILED;
    const WString name = fromUtf8(a.positional[1]);
    const PkgBlockEntry* b = pkg->getBlockEntry(name);
    if (!b || !b->exists()) {
        error("no such entry: " + a.positional[1]);
        return EXIT_FAILED;
    }
    if (!pkg->removeFile(name)) return failed(*pkg, "cannot remove " + a.positional[1]);
    return EXIT_OK;
}

int runMv(const Args& a) {
    if (a.positional.size() != 3) return usageError("mv", "expected PKG OLD NEW");
    PkgPtr pkg = openPkg(a.positional[0]);
    if (!pkg) return EXIT_FAILED;
    const PkgBlockEntry* b = pkg->getBlockEntry(fromUtf8(a.positional[1]));
    if (!b || !b->exists()) {
        error("no such entry: " + a.positional[1]);
        return EXIT_FAILED;
    }
    if (!pkg->renameFile(fromUtf8(a.positional[1]), fromUtf8(a.positional[2])))
        return failed(*pkg, "cannot rename " + a.positional[1] + " to " + a.positional[2]);
    return EXIT_OK;
}

int runRmdir(const Args& a) {
    if (a.positional.size() != 2) return usageError("rmdir", "expected PKG DIR");
    PkgPtr pkg = openPkg(a.positional[0]);
    if (!pkg) return EXIT_FAILED;
    if (!pkg->removeDirectory(fromUtf8(a.positional[1])))
        return failed(*pkg, "cannot remove directory " + a.positional[1]);
    return EXIT_OK;
}

int runMvdir(const Args& a) {
    if (a.positional.size() != 3) return usageError("mvdir", "expected PKG DIR NEWDIR");
    PkgPtr pkg = openPkg(a.positional[0]);
    if (!pkg) return EXIT_FAILED;
    if (!pkg->renameDirectory(fromUtf8(a.positional[1]), fromUtf8(a.positional[2])))
        return failed(*pkg, "cannot rename directory " + a.positional[1]);
    return EXIT_OK;
}

int runMerge(const Args& a) {
    if (a.positional.size() != 2) return usageError("merge", "expected TARGET SOURCE");
    PkgPtr pkg = openPkg(a.positional[0]);
    if (!pkg) return EXIT_FAILED;
    Progress bar("merging");
    if (!pkg->mergePackage(absolutePath(a.positional[1]), 1, bar.callback()))
        return failed(*pkg, "cannot merge " + a.positional[1] + " into " + a.positional[0]);
    return EXIT_OK;
}

// The waste ratio of a package, or a negative number when it does not open.
double wasteRatio(const WString& path) {
    PkgPtr pkg = newPkg();
    if (!pkg || !pkg->openPackage(path)) return -1.0;
    return pkg->getWasteRatio();
}

int runClean(const Args& a) {
    if (a.positional.size() != 1) return usageError("clean", "expected PKG");
    const WString path = absolutePath(a.positional[0]);
    const double before = wasteRatio(path);
    int result;
    {
        Progress bar("cleaning");
        result = cleanPackage(path, bar.callback());
    }
    std::printf("result: %d\n", result);
    if (before >= 0) std::printf("wasteRatio before: %.6f\n", before);
    const double after = wasteRatio(path);
    if (after >= 0) std::printf("wasteRatio after: %.6f\n", after);
    if (result == CLEAN_OK) return EXIT_OK;
    static const char* const reasons[] = {"", "empty path", "", "the package cannot be opened",
                                          "the segment file cannot be created",
                                          "an entry cannot be read", "", "an entry cannot be written",
                                          "the old file cannot be deleted", "a move of the swap failed"};
    error(std::string("clean failed: ") + (result < 0 && result >= -9 ? reasons[-result] : "unknown result"));
    return EXIT_FAILED;
}

const std::set<std::string> kSettings = {"--encrypt", "--compress", "--ratio"};

std::set<std::string> with(std::set<std::string> s, const std::string& extra) {
    s.insert(extra);
    return s;
}

VerbRegistrar regCreate({"create", "create PKG [DIR] [--encrypt MASK] [--compress METHOD] [--ratio R]",
                         "a new package, with the files below DIR", {}, kSettings, &runCreate});
VerbRegistrar regAdd({"add", "add PKG NAME FILE [--replace] [--encrypt MASK] [--compress METHOD] [--ratio R]",
                      "a file as entry NAME", {"--replace"}, kSettings, &runAdd});
VerbRegistrar regAddDir({"add-dir", "add-dir PKG DIR [--prefix P] [--encrypt MASK] [--compress METHOD] [--ratio R]",
                         "the files below DIR, named by their path below it", {}, with(kSettings, "--prefix"),
                         &runAddDir});
VerbRegistrar regRm({"rm", "rm PKG NAME", "removes an entry", {}, {}, &runRm});
VerbRegistrar regMv({"mv", "mv PKG OLD NEW", "renames an entry", {}, {}, &runMv});
VerbRegistrar regRmdir({"rmdir", "rmdir PKG DIR", "removes the entries below DIR", {}, {}, &runRmdir});
VerbRegistrar regMvdir({"mvdir", "mvdir PKG DIR NEWDIR", "renames the entries below DIR", {}, {}, &runMvdir});
VerbRegistrar regMerge({"merge", "merge TARGET SOURCE", "copies the live entries of SOURCE into TARGET", {}, {},
                        &runMerge});
VerbRegistrar regClean({"clean", "clean PKG", "compacts a package; prints the result code and the waste ratio",
                        {}, {}, &runClean});

} // namespace
} // namespace mpk
