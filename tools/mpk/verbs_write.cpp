// The writing verbs of mpk: create, add, add-dir, rm, mv, rmdir, mvdir,
// merge, clean and restore. Long operations show a progress bar when standard error
// is a terminal, and nothing otherwise.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kest/base/Path.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgClean.h"
#include "kest/pkg/PkgRestore.h"
#include "kest/pkg/PkgStream.h"
#include "kest/pkg/PkgTree.h"
#include "mpk.h"

using namespace kest;

namespace mpk {
namespace {

using PkgPtr = PkgOperationPtr;

// A null package is reported here; callers only return EXIT_FAILED.
PkgPtr newPkg() {
    PkgPtr pkg(createPkgOperation());
    if (!pkg) error("out of memory");
    return pkg;
}

// Opens with openPackage rather than openPackageForReading, because these verbs change the
// package; a null from newPkg is passed on already reported.
PkgPtr openPkg(const std::string& path) {
    PkgPtr pkg = newPkg();
    if (pkg && !pkg->openPackage(absolutePath(path))) {
        const std::string reason = openFailure(path);
        error("cannot open package " + path + ": " + (reason.empty() ? "not a package" : reason));
        printErrorText(*pkg);
        return nullptr;
    }
    return pkg;
}

// Reports a failed operation with the package's error text.
int failed(IPkgOperation& pkg, const std::string& what) {
    // The one-line message comes first, then the package's own detail lines.
    error(what);
    printErrorText(pkg);
    return EXIT_FAILED;
}

// Refuses a name that would leave the folder it is extracted into: the
// package should never hold one, whatever reads it later.
bool refuseUnsafe(const WString& name, const std::string& verb) {
    // True means refused and already reported; callers then return EXIT_FAILED.
    if (isSafeEntryName(name)) return false;
    error(verb + ": refused, the name would leave the folder on extraction: " + toUtf8(name));
    return true;
}

// Whether a live entry lies below the folder (names compared as the package
// compares them: case ignored).
bool hasFolder(IPkgOperation& pkg, const WString& dir) {
    // Upper-casing and trimming trailing separators before adding one makes "Data\" and "data"
    // both "DATA\", and matching on the separator keeps "DATAX\f" from counting for "data"; an
    // empty dir becomes "\".
    WString prefix = asciiUpper(dir);
    while (!prefix.empty() && prefix.back() == u'\\') prefix.pop_back();
    prefix += u'\\';
    const auto& names = pkg.getFileList();
    const auto& blocks = pkg.layout().blockTable();
    // Slot 0 is left out, as in extraction and listing.
    for (size_t i = 1; i < names.size() && i < blocks.size(); ++i)
        if (blocks[i].exists() && asciiUpper(names[i]).rfind(prefix, 0) == 0) return true;
    return false;
}

// ---- progress bar ---------------------------------------------------------------

class Progress {
public:
    // m_on is fixed when the bar is built; when standard error is not a terminal, every update
    // returns at once.
    explicit Progress(const char* what) : m_what(what), m_on(isatty(STDERR_FILENO) == 1) {}
    ~Progress() {
        // The closing newline is written only if a bar was drawn, so later output starts on its
        // own line.
        if (m_on && m_shown) std::fputc('\n', stderr);
    }
    void update(uint32_t done, uint32_t total, const WString& name) {
        if (!m_on) return;
        const auto now = std::chrono::steady_clock::now();
        // Redraws are limited to one per 50 ms, but the first draw and the final one (done equal
        // to total) always happen.
        if (m_shown && done < total && now - m_last < std::chrono::milliseconds(50)) return;
        m_last = now;
        m_shown = true;
        constexpr int WIDTH = 30;
        // With done 7 of 20 the bar fills 7*30/20 = 10 cells; the product is taken in 64 bits, and
        // a total of 0 draws a full bar.
        const int filled = total ? int(uint64_t(done) * WIDTH / total) : WIDTH;
        std::string bar(size_t(filled), '#');
        bar.resize(WIDTH, ' ');
        std::string entry = toUtf8(name);
        // Long names keep their last 37 bytes after "...", 40 in all, so the file's own name stays
        // visible.
        if (entry.size() > 40) entry = "..." + entry.substr(entry.size() - 37);
        // The carriage return redraws over the same line; padding to 40 columns clears a longer
        // name left by the previous draw.
        std::fprintf(stderr, "\r%s [%s] %u/%u %-40s", m_what, bar.c_str(), done, total, entry.c_str());
        std::fflush(stderr);
    }
    PkgProgress callback() {
        // The block entry passed to the callback is not used; a null name is shown as empty.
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
    // One variable serves both numeric options.
    uint32_t n = 0;
    if (const std::string* v = a.value("--encrypt")) {
        // The comma expression prints the usage error, drops its EXIT_USAGE and returns false;
        // callers turn false into EXIT_USAGE. Methods above 2 are refused here, although extract
        // accepts up to 15.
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
        // The empty test is needed because strtod consumes nothing of "" yet leaves end on its
        // terminator; "0.5" passes, "0.5x" fails, and the negated range test also refuses NaN.
        if (v->empty() || *end != '\0' || !(r >= 0.0 && r <= 1.0))
            return usageError(verb, "invalid --ratio (0 to 1): " + *v), false;
        pkg.setRatio(float(r));
    }
    return true;
}

// ---- adding a directory tree ------------------------------------------------------------

// A file packed from a tree, and whether it may be run.
struct TreeFile {
    WString name;
    bool executable = false;
};

// The text of the executables entry the package holds, or empty.
std::string executablesText(IPkgOperation& pkg) {
    // openFile is called only for a present entry; any failure gives an empty text, the same as
    // having no list.
    std::unique_ptr<PkgStream> s(pkg.findFile(kExecutablesEntry) >= 0 ? pkg.openFile(kExecutablesEntry) : nullptr);
    if (!s || !s->open(OpenRead | ShareRead | OpenExisting)) return std::string();
    // The whole entry is read in one call, sized by the stream's length.
    std::string text(s->getLength(), '\0');
    if (!text.empty() && !s->read(text.data(), uint32_t(text.size()))) return std::string();
    return text;
}

// Adds the executable files of the tree to the package's executables entry
// (written stored and plain, so any reader can take it); files packed anew
// without execute permission leave it. Nothing is written when the list
// stays as it was.
bool recordExecutables(IPkgOperation& pkg, const std::vector<TreeFile>& files) {
    // With a list "A\r\nB\r\n" and files B (not executable) and C (executable) packed, A alone
    // stays, giving "A\r\nC\r\n"; old names keep their order and the new ones follow in packing
    // order.
    const std::string before = executablesText(pkg);
    std::vector<WString> names;
    // The names listed before that were not packed anew stay (names compared
    // as the package compares them).
    std::set<WString> stay;
    for (const WString& n : parseNameLines(before)) stay.insert(asciiUpper(n));
    // The loop stops early once no listed name is left to remove.
    for (size_t i = 0; i < files.size() && !stay.empty(); ++i) stay.erase(asciiUpper(files[i].name));
    for (const WString& n : parseNameLines(before))
        if (stay.count(asciiUpper(n))) names.push_back(n);
    for (const TreeFile& f : files)
        if (f.executable) names.push_back(f.name);
    std::string text;
    for (const WString& n : names) text += toUtf8(n) + "\r\n";
    // The texts are compared byte for byte; an unchanged list writes nothing and an empty one
    // removes the entry.
    if (text == before) return true;
    if (text.empty()) return pkg.removeFile(kExecutablesEntry);
    // The package's encrypt and compress settings are saved, zeroed for the list and put back, so
    // entries added later still follow --encrypt and --compress.
    const uint32_t mask = pkg.getEncryptFlags(), method = pkg.getCompressFlags();
    pkg.setEncryptFlags(0);
    pkg.setCompressFlags(0);
    const bool ok = pkg.addBuffer(kExecutablesEntry, reinterpret_cast<const uint8_t*>(text.data()),
                                  uint32_t(text.size()), true, false);
    pkg.setEncryptFlags(mask);
    pkg.setCompressFlags(method);
    return ok;
}

// Adds the tree with a progress bar and flushes once; the names and the
// replacing of present names are those of addDirectory, and dot-files are
// part of a build like any other file.
int addTree(IPkgOperation& pkg, const std::string& dir, const std::string& prefix) {
    // Order matters: the tree is added first, then the executables list from what was packed, then
    // one flush writes the tables; a failure at any step returns before the later steps.
    const WString root = absolutePath(dir);
    if (!isDirectory(root)) {
        error("not a directory: " + dir);
        return EXIT_FAILED;
    }
    std::vector<TreeFile> files;
    Progress bar("adding");
    PkgTreeOptions options;
    options.includeHidden = true;
    // The callback both collects each packed file with its execute flag and draws the bar, so the
    // list is built from exactly what addDirectoryTree reported.
    options.progress = [&](const WString& name, bool executable, uint32_t done, uint32_t total) {
        files.push_back({name, executable});
        bar.update(done, total, name);
    };
    // The package's error text names the file that failed.
    if (!addDirectoryTree(pkg, root, fromUtf8(prefix), options)) return failed(pkg, "cannot add the files of " + dir);
    if (!recordExecutables(pkg, files)) return failed(pkg, "cannot write the list of executables");
    if (!pkg.flushPackage()) return failed(pkg, "cannot write the package tables");
    return EXIT_OK;
}

// ---- verbs --------------------------------------------------------------------------------

int runCreate(const Args& a) {
    // The settings and DIR are checked before createPackage, so a bad value or a missing directory
    // leaves no new package behind.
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
    const WString name = entryName(a.positional[1]);
    if (refuseUnsafe(name, "add")) return EXIT_FAILED;
    // Without --replace an existing name is refused before any data is read from FILE.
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
    // The prefix is checked in the form the names will take, after entryName's conversion.
    if (prefix && refuseUnsafe(entryName(*prefix), "add-dir")) return EXIT_FAILED;
    return addTree(*pkg, a.positional[1], prefix ? *prefix : std::string());
}

int runRm(const Args& a) {
    if (a.positional.size() != 2) return usageError("rm", "expected PKG NAME");
    PkgPtr pkg = openPkg(a.positional[0]);
    if (!pkg) return EXIT_FAILED;
    const WString name = entryName(a.positional[1]);
    // A deleted block counts as missing, so removing it twice reports "no such entry".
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
    const PkgBlockEntry* b = pkg->getBlockEntry(entryName(a.positional[1]));
    if (!b || !b->exists()) {
        error("no such entry: " + a.positional[1]);
        return EXIT_FAILED;
    }
    // The new name is checked only once the old one is known to be live.
    if (refuseUnsafe(entryName(a.positional[2]), "mv")) return EXIT_FAILED;
    if (!pkg->renameFile(entryName(a.positional[1]), entryName(a.positional[2])))
        return failed(*pkg, "cannot rename " + a.positional[1] + " to " + a.positional[2]);
    return EXIT_OK;
}

int runRmdir(const Args& a) {
    if (a.positional.size() != 2) return usageError("rmdir", "expected PKG DIR");
    PkgPtr pkg = openPkg(a.positional[0]);
    if (!pkg) return EXIT_FAILED;
    if (!hasFolder(*pkg, entryName(a.positional[1]))) {
        error("rmdir: no such folder: " + a.positional[1]);
        return EXIT_FAILED;
    }
    if (!pkg->removeDirectory(entryName(a.positional[1])))
        return failed(*pkg, "cannot remove directory " + a.positional[1]);
    return EXIT_OK;
}

int runMvdir(const Args& a) {
    if (a.positional.size() != 3) return usageError("mvdir", "expected PKG DIR NEWDIR");
    PkgPtr pkg = openPkg(a.positional[0]);
    if (!pkg) return EXIT_FAILED;
    if (!hasFolder(*pkg, entryName(a.positional[1]))) {
        error("mvdir: no such folder: " + a.positional[1]);
        return EXIT_FAILED;
    }
    // A sample entry below the new folder is tested, since the check judges entry names and a
    // folder is safe only if what lies below it is.
    if (refuseUnsafe(entryName(a.positional[2]) + u"\\x", "mvdir")) return EXIT_FAILED;
    if (!pkg->renameDirectory(entryName(a.positional[1]), entryName(a.positional[2])))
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
    if (!pkg || !pkg->openPackageForReading(path)) return -1.0;
    return pkg->getWasteRatio();
}

int runClean(const Args& a) {
    if (a.positional.size() != 1) return usageError("clean", "expected PKG");
    const WString path = absolutePath(a.positional[0]);
    // The ratio is measured before cleaning and again after, each time from a fresh open of the
    // path.
    const double before = wasteRatio(path);
    int result;
    {
        // The bar lives in its own scope so its closing newline is written before the result
        // lines.
        Progress bar("cleaning");
        result = cleanPackage(path, bar.callback());
    }
    // Indexed by -result for results -1 to -9; an empty string counts as unknown, so -3 prints
    // "the package cannot be opened", while -2 and -12 print "unknown result".
    static const char* const reasons[] = {"",
                                          "empty path",
                                          "",
                                          "the package cannot be opened",
                                          "the segment file cannot be created",
                                          "an entry cannot be read",
                                          "",
                                          "an entry cannot be written",
                                          "the old file cannot be deleted",
                                          "a move of the swap failed"};
    // CLEAN_OK is tested first; the range test keeps the index inside the ten strings.
    const std::string words = result == CLEAN_OK                                ? "cleaned"
                              : result < 0 && result >= -9 && *reasons[-result] ? reasons[-result]
                                                                                : "unknown result";
    std::printf("result: %s (%d)\n", words.c_str(), result);
    if (before >= 0) std::printf("wasteRatio before: %.6f\n", before);
    const double after = wasteRatio(path);
    if (after >= 0) std::printf("wasteRatio after: %.6f\n", after);
    if (result == CLEAN_OK) return EXIT_OK;
    error("clean failed: " + words);
    return EXIT_FAILED;
}

int runRestore(const Args& a) {
    if (a.positional.size() != 1) return usageError("restore", "expected PKG");
    // Only RESTORE_OK and RESTORE_NOT_NEEDED exit 0; every other result exits 1 with its own
    // message.
    const int result = restorePackage(absolutePath(a.positional[0]));
    switch (result) {
    case RESTORE_OK:
        std::printf("restored: the package holds its entries from before the interrupted update\n");
        return EXIT_OK;
    case RESTORE_NOT_NEEDED:
        std::printf("no interrupted update: nothing to restore\n");
        return EXIT_OK;
    case RESTORE_OPEN_FAILED: {
        const std::string reason = openFailure(a.positional[0]);
        error("cannot open package " + a.positional[0] + ": " +
              (reason.empty() ? "not a package, or its backup is missing or damaged" : reason));
        return EXIT_FAILED;
    }
    case RESTORE_DELETE_FAILED:
        error("restored, but the backup cannot be deleted: " + a.positional[0] + ".bak");
        return EXIT_FAILED;
    default:
        error("restore failed; the package still opens from its backup");
        return EXIT_FAILED;
    }
}

// Valued options shared by create, add and add-dir; applySettings reads them.
const std::set<std::string> kSettings = {"--encrypt", "--compress", "--ratio"};

// Takes the set by value, so kSettings itself stays unchanged.
std::set<std::string> with(std::set<std::string> s, const std::string& extra) {
    s.insert(extra);
    return s;
}

// Each registrar adds its verb at static initialisation; a verb's switches and valued sets decide
// which options its parser accepts.
VerbRegistrar regCreate({"create",
                         "create PKG [DIR] [--encrypt MASK] [--compress METHOD] [--ratio R]",
                         "a new package, with the files below DIR",
                         {},
                         kSettings,
                         &runCreate});
VerbRegistrar regAdd({"add",
                      "add PKG NAME FILE [--replace] [--encrypt MASK] [--compress METHOD] [--ratio R]",
                      "a file as entry NAME",
                      {"--replace"},
                      kSettings,
                      &runAdd});
VerbRegistrar regAddDir({"add-dir",
                         "add-dir PKG DIR [--prefix P] [--encrypt MASK] [--compress METHOD] [--ratio R]",
                         "the files below DIR, named by their path below it",
                         {},
                         with(kSettings, "--prefix"),
                         &runAddDir});
VerbRegistrar regRm({"rm", "rm PKG NAME", "removes an entry", {}, {}, &runRm});
VerbRegistrar regMv({"mv", "mv PKG OLD NEW", "renames an entry", {}, {}, &runMv});
VerbRegistrar regRmdir({"rmdir", "rmdir PKG DIR", "removes the entries below DIR", {}, {}, &runRmdir});
VerbRegistrar regMvdir({"mvdir", "mvdir PKG DIR NEWDIR", "renames the entries below DIR", {}, {}, &runMvdir});
VerbRegistrar
    regMerge({"merge", "merge TARGET SOURCE", "copies the live entries of SOURCE into TARGET", {}, {}, &runMerge});
VerbRegistrar regClean(
    {"clean", "clean PKG", "compacts a package; prints the result code and the waste ratio", {}, {}, &runClean});
VerbRegistrar regRestore({"restore",
                          "restore PKG",
                          "after an interrupted update: writes back the state from before it, removes the backup",
                          {},
                          {},
                          &runRestore});

} // namespace
} // namespace mpk
