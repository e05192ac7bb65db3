// mkpatch: builds a patcher executable that carries a patch package (MPK
// 155) and its 66-byte description (PATCH_INFO 157).
//
//   mkpatch --old OLD --new NEW [--from N] [--to N] [--client NAME] [--dry-run] -o OUT
//   mkpatch --from N --to N --client NAME
//           (--package PKG | --dir DIR) -o OUT
//   mkpatch --info PATCHER
//
// The stub's kind decides the form of the resources: a Windows executable
// gets real PE resources, an ELF executable appended ones.
//
// Everything is checked before anything is written; the patcher is written
// under a temporary name and renamed when complete, so a refusal or a
// failure leaves no output behind.
//
// For tests of the patcher's failure handling:
//   --omit mpk|info     leave a resource out
//   --empty mpk|info    make a resource empty
//   --digest TEXT       write TEXT as the package digest instead of the real one
//   --no-scheme-check   accept content whose version file does not fit
//
// Exit status: 0 built, 1 refused or failed, 2 usage error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BuildDiff.h"
#include "PatcherInfo.h"
#include "core/PatchInfo.h"
#include "core/PatchLists.h"
#include "core/PatchSession.h"
#include "core/PatcherImage.h"
#include "core/ResourceTrailer.h"
#include "core/SchemeFile.h"
#include "kest/base/Api.h"
#include "kest/base/Env.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgStream.h"
#include "kest/pkg/PkgTree.h"

#ifndef KEST_VERSION
// Fallback when the build defines no version; --version prints it.
#define KEST_VERSION "unknown"
#endif

namespace {

using namespace mkpatch;
using Clock = std::chrono::steady_clock;

const char kUsage[] = "usage: mkpatch --old OLD --new NEW [--from N] [--to N] [--client NAME] [--dry-run] -o OUT\n"
                      "       mkpatch --from N --to N --client NAME (--package PKG | --dir DIR) -o OUT\n"
                      "       mkpatch --info PATCHER\n"
                      "  --old OLD, --new NEW  the two builds: the patch brings OLD to NEW (changed and new\n"
                      "                    files, the changed entries of packages both have, what NEW removed)\n"
                      "  --from N          lowest installed version the patch accepts (default with --old:\n"
                      "                    OLD's version of the client in its UPDATESCHEME.XML)\n"
                      "  --to N            version the patch brings the client to (default with --new: NEW's)\n"
                      "  --client NAME     client edition, at most 16 bytes of UTF-8 (default with --new: the\n"
                      "                    client NEW's UPDATESCHEME.XML names)\n"
                      "  --package PKG     the patch package to carry\n"
                      "  --dir DIR         build the package from the files below DIR\n"
                      "  --encrypt MASK    cipher mask of loose files in the package (0, 2, 4, 6; default 0)\n"
                      "  --compress METHOD compression of loose files (0 stored, 1 LZMA, 2 bzip2; default 0);\n"
                      "                    entries of delta packages keep the mask and codec NEW gives them\n"
                      "  --dry-run         print what the patch would merge, extract and delete, and stop\n"
                      "  --stub PATCHER    the patcher executable to copy, Windows (PE) or ELF (default: the one\n"
                      "                    built with this tool)\n"
                      "  --console         use the unattended-only patcher (no window, no GTK needed)\n"
                      "  --windows         make a Windows patcher: copy the Windows build's patcher.exe\n"
                      "  -o OUT            the patcher to write\n"
                      "  --info PATCHER    print what a patcher carries and what it will do with each entry\n"
                      "  --version         print the version\n"
                      "  --omit mpk|info, --empty mpk|info, --digest TEXT, --no-scheme-check   (for tests)\n";

// Exit statuses; parseOptions and checkOptions return -1 to mean go on, which none of these
// equals.
constexpr int kBuilt = 0, kFailed = 1, kUsageError = 2;

// Prints the error and the full usage to stderr and yields status 2, so callers can return its
// result directly.
int usage(const std::string& error) {
    std::fprintf(stderr, "mkpatch: %s\n%s", error.c_str(), kUsage);
    return kUsageError;
}

// Prints the reason and yields status 1, for input that is well formed but cannot be used.
int refuse(const std::string& reason) {
    std::fprintf(stderr, "mkpatch: %s\n", reason.c_str());
    return kFailed;
}

// Only 1 to 10 ASCII digits pass, so signs, spaces and empty text fail before strtoull. Ten digits
// always fit in unsigned long long, and the bound check then rejects values above max, for example
// "4294967296" against UINT32_MAX.
bool parseNumber(const std::string& text, uint32_t max, uint32_t& out) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > max) return false;
    out = uint32_t(v);
    return true;
}

// Arguments are UTF-8; building the path from a u8string keeps non-ASCII names right where the
// native narrow encoding differs.
fs::path pathOf(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// The UTF-8 form of a path, used for messages and by wideOf.
std::string shown(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

WString wideOf(const fs::path& p) {
    return kest::fromUtf8(shown(p));
}

// Decimal megabytes with one decimal place: 1500000 bytes prints as "1.5 MB".
std::string megabytes(uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", double(bytes) / 1e6);
    return buf;
}

#ifdef _WIN32
constexpr const char* kPatcherName = "patcher.exe";
#else
constexpr const char* kPatcherName = "patcher";
#endif

// `name` beside this tool, or nothing.
std::string besideSelf(const char* argv0, const char* name) {
    std::error_code ec;
    // canonical resolves argv0 against the current folder and any links; when it fails, ec makes
    // the result an empty string.
    const fs::path self = fs::canonical(fs::path(argv0), ec);
    const fs::path beside = self.parent_path() / name;
    return !ec && fs::exists(beside) ? beside.string() : std::string();
}

// The patcher built with this tool, else the one beside it.
std::string defaultStub(const char* argv0, bool console) {
#ifdef KEST_PATCHER_STUB
    // A compile-time stub path is taken only while its file still exists; otherwise the patcher
    // beside the tool is looked for.
    if (!console && fs::exists(KEST_PATCHER_STUB)) return KEST_PATCHER_STUB;
#endif
#ifdef KEST_CONSOLE_STUB
    if (console && fs::exists(KEST_CONSOLE_STUB)) return KEST_CONSOLE_STUB;
#endif
    // The console patcher is looked for as "patcher-console" beside the tool.
    return besideSelf(argv0, console ? "patcher-console" : kPatcherName);
}

// The Windows patcher: on Windows the one built with this tool; elsewhere
// the one of the Windows build (KEST_WINDOWS_PATCHER); else patcher.exe
// beside this tool.
std::string defaultWindowsStub(const char* argv0) {
#ifdef _WIN32
    return defaultStub(argv0, false);
#else
#ifdef KEST_WINDOWS_PATCHER_STUB
    // The Windows build's patcher is taken only while it exists; otherwise patcher.exe beside the
    // tool.
    if (fs::exists(KEST_WINDOWS_PATCHER_STUB)) return KEST_WINDOWS_PATCHER_STUB;
#endif
    return besideSelf(argv0, "patcher.exe");
#endif
}

// Whether `inner` is `outer` or lies below it.
bool isInside(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    // Both paths are made absolute and normalised, weakly_canonical resolving the part that
    // exists, so "out/../content/x" is found inside "content".
    const fs::path a = fs::weakly_canonical(fs::absolute(inner), ec);
    const fs::path b = fs::weakly_canonical(fs::absolute(outer), ec);
    auto ai = a.begin();
    // Walks outer's components against inner's. Empty components, such as the one a trailing
    // separator leaves, are skipped, so "content/" still matches. If inner runs out before outer
    // does, inner lies above outer and the answer is false.
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

// The whole file as bytes, or nullopt when it will not open.
std::optional<std::string> readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The version file's text from a build, found under its Windows key so that any case or separator
// matches.
std::optional<std::string> schemeOf(const Tree& tree) {
    auto it = tree.find(windowsKey(patcher::kSchemeFile));
    return it == tree.end() ? std::nullopt : readText(it->second.path);
}

// The version file from an opened package: nullopt when the entry is missing or unreadable, while
// an empty entry gives an empty string.
std::optional<std::string> schemeOf(kest::IPkgOperation& pkg) {
    std::unique_ptr<kest::PkgStream> s(pkg.openFile(WString(patcher::kSchemeFile)));
    if (!s || !s->open(kest::OpenRead | kest::ShareRead | kest::OpenExisting)) return std::nullopt;
    std::string text(s->getLength(), '\0');
    if (!text.empty() && !s->read(text.data(), uint32_t(text.size()))) return std::nullopt;
    return text;
}

// The version the scheme gives the client, or nullopt when it names no such
// client with a version.
std::optional<uint32_t> versionOf(const std::vector<patcher::SchemeClient>& clients, const WString& client) {
    // Names match without case, and a client listed without a version is passed over, so a later
    // entry of the same name can still answer.
    for (const patcher::SchemeClient& c : clients)
        if (kest::equalsNoCase(c.name, client) && c.hasVersion) return c.version;
    return std::nullopt;
}

// ---- command line ----------------------------------------------------------------------

struct Options {
    // The option text as given; the numeric fields below are filled from it by checkOptions, or in
    // builds mode by versionsFromBuilds.
    std::string from, to, client, package, dir, oldDir, newDir, stub, out, digestOverride, info;
    std::string encrypt = "0", compress = "0";
    // haveDigest tells a --digest with empty text from no --digest at all.
    bool haveDigest = false, dryRun = false, console = false, windows = false, schemeCheck = true;
    std::vector<std::string> omit, empty;
    uint32_t fromVersion = 0, toVersion = 0, mask = 0, method = 0;
};

// Parses the command line (UTF-8 arguments after the program name); returns
// -1 to go on, else the exit status.
int parseOptions(const std::vector<std::string>& argl, Options& o) {
    // --help and --version end parsing at once with status 0, and the arguments after them are not
    // looked at.
    for (size_t i = 0; i < argl.size(); ++i) {
        const std::string& arg = argl[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kBuilt;
        }
        if (arg == "--version") {
            std::printf("mkpatch %s\n", KEST_VERSION);
            return kBuilt;
        }
        if (arg == "--dry-run" || arg == "--console" || arg == "--windows" || arg == "--no-scheme-check") {
            if (arg == "--dry-run")
                o.dryRun = true;
            else if (arg == "--console")
                o.console = true;
            else if (arg == "--windows")
                o.windows = true;
            else
                o.schemeCheck = false;
            continue;
        }
        // Each option that takes a value maps to the field it fills; a repeated option keeps its
        // last value.
        std::string* target = arg == "--from"                      ? &o.from
                              : arg == "--to"                      ? &o.to
                              : arg == "--client"                  ? &o.client
                              : arg == "--package"                 ? &o.package
                              : arg == "--dir"                     ? &o.dir
                              : arg == "--old"                     ? &o.oldDir
                              : arg == "--new"                     ? &o.newDir
                              : arg == "--encrypt"                 ? &o.encrypt
                              : arg == "--compress"                ? &o.compress
                              : arg == "--stub"                    ? &o.stub
                              : arg == "--info"                    ? &o.info
                              : (arg == "-o" || arg == "--output") ? &o.out
                              : arg == "--digest"                  ? &o.digestOverride
                                                                   : nullptr;
        const bool listed = arg == "--omit" || arg == "--empty";
        // An argument starting with '-' is reported as an unknown option, anything else as a stray
        // argument.
        if (!target && !listed)
            return usage(arg.rfind("-", 0) == 0 ? "unknown option: " + arg : "unexpected argument: " + arg);
        // The value is the next argument, whatever it looks like: "--to --from" sets to to
        // "--from", which parseNumber later rejects.
        if (i + 1 >= argl.size()) return usage(arg + " needs a value");
        const std::string& v = argl[++i];
        // --omit and --empty may be repeated and gather their values.
        if (listed)
            (arg == "--omit" ? o.omit : o.empty).push_back(v);
        else
            *target = v;
        if (arg == "--digest") o.haveDigest = true;
    }
    return -1;
}

// The checks of the options that need no file; -1 to go on.
int checkOptions(Options& o) {
    // --old and --new together count as one mode; either one alone also counts as one here and is
    // caught by the next check.
    const int modes = int(!o.package.empty()) + int(!o.dir.empty()) + int(!o.oldDir.empty() || !o.newDir.empty());
    if (modes != 1) return usage("give one of --package, --dir, or --old with --new");
    if (o.oldDir.empty() != o.newDir.empty()) return usage("--old and --new go together");
    const bool fromBuilds = !o.newDir.empty();
    // In builds mode an empty --from or --to is left for versionsFromBuilds to fill from the
    // version files; in the other modes both are required, since empty text fails parseNumber.
    if ((!o.from.empty() || !fromBuilds) && !parseNumber(o.from, UINT32_MAX, o.fromVersion))
        return usage("--from needs an unsigned 32-bit decimal version, not \"" + o.from + "\"");
    if ((!o.to.empty() || !fromBuilds) && !parseNumber(o.to, UINT32_MAX, o.toVersion))
        return usage("--to needs an unsigned 32-bit decimal version, not \"" + o.to + "\"");
    if (!fromBuilds && o.client.empty()) return usage("--client needs a name");
    // The client name is measured in bytes of UTF-8, not in characters, against the fixed field of
    // the description.
    if (o.client.size() > patcher::kClientFieldSize)
        return usage("the client name \"" + o.client + "\" is longer than 16 bytes of UTF-8");
    // The mask is a number up to 15 whose lowest bit must be clear.
    if (!parseNumber(o.encrypt, 15, o.mask) || (o.mask & 1) != 0)
        return usage("--encrypt takes a mask of 0, 2, 4 or 6, not \"" + o.encrypt + "\"");
    if (!parseNumber(o.compress, 2, o.method))
        return usage("--compress takes 0 (stored), 1 (LZMA) or 2 (bzip2), not \"" + o.compress + "\"");
    // A dry run writes nothing, so it may go without -o.
    if (o.out.empty() && !o.dryRun) return usage("-o OUT is missing");
    // The Windows patcher has its unattended mode built in.
    if (o.windows && (o.console || !o.stub.empty())) return usage("--windows goes with neither --console nor --stub");
    for (const auto& list : {o.omit, o.empty})
        for (const std::string& what : list)
            if (what != "mpk" && what != "info")
                return usage("--omit and --empty take mpk or info, not \"" + what + "\"");
    // The output may not lie in any content folder, checked after normalising both paths, so the
    // files written never land in a tree that is read.
    for (const std::string& content : {o.dir, o.oldDir, o.newDir})
        if (!content.empty() && !o.out.empty() && isInside(pathOf(o.out), pathOf(content)))
            return usage("the output " + o.out + " lies inside the content folder " + content);
    // Checked last: a missing folder is a refusal with status 1, not a usage error.
    for (const std::string& content : {o.dir, o.oldDir, o.newDir})
        if (!content.empty() && !fs::is_directory(pathOf(content))) return refuse("not a folder: " + content);
    return -1;
}

// ---- the patch's content ----------------------------------------------------------------

// What goes into the patch package, in order.
struct Content {
    std::vector<const TreeFile*> files; // loose files, whole
    std::vector<PackageDelta> deltas;   // delta packages of packages both builds have
    std::vector<patcher::Deletion> deletions;
    std::vector<WString> executables;
    const TreeFile* scheme = nullptr; // the version file, added last
    // Counts of what stays unchanged, which printPlan reports.
    size_t sameFiles = 0, sameEntries = 0;
};

// Records each loose file flagged executable, for the patch's list of executables. main calls it
// after takeScheme, so the version file is never among them.
void collectExecutables(Content& c) {
    for (const TreeFile* f : c.files)
        if (f->executable) c.executables.push_back(f->name);
}

// Splits the version file off the files so it goes last.
void takeScheme(Content& c, const Tree& tree) {
    // The version file is looked up in the whole tree, not only among the changed files, so it is
    // carried even when unchanged. Erasing it from files, which does nothing when it is not there,
    // keeps it from being packed twice.
    auto it = tree.find(windowsKey(patcher::kSchemeFile));
    c.scheme = it == tree.end() ? nullptr : &it->second;
    std::erase(c.files, c.scheme);
}

// Uncompressed bytes of what is packed: the whole files, the version file and the decoded bytes of
// changed package entries. The deletion and executable lists are not counted.
uint64_t contentBytes(const Content& c) {
    uint64_t bytes = c.scheme ? c.scheme->size : 0;
    for (const TreeFile* f : c.files) bytes += f->size;
    for (const PackageDelta& d : c.deltas) bytes += d.changedBytes;
    return bytes;
}

void printPlan(const Content& c, const Options& o) {
    std::printf("patch from %u to %u for %s\n", o.fromVersion, o.toVersion, o.client.c_str());
    // Deltas with no changed entries bring only removals, which are listed with the deletions
    // instead.
    for (const PackageDelta& d : c.deltas)
        if (!d.changed.empty())
            std::printf("merge    %s: %zu entries, %s\n", kest::toUtf8(d.package->name).c_str(), d.changed.size(),
                        megabytes(d.changedBytes).c_str());
    // A loose inner package is merged when the installation has that package and extracted when it
    // has not, so it is shown as either.
    for (const TreeFile* f : c.files)
        std::printf("%s  %s: %s\n", isInnerPackageName(f->name) ? "merge or extract" : "extract",
                    kest::toUtf8(f->name).c_str(), megabytes(f->size).c_str());
    for (const patcher::Deletion& d : c.deletions)
        std::printf("delete   %s%s%s\n", kest::toUtf8(d.file).c_str(), d.entry.empty() ? "" : ": ",
                    kest::toUtf8(d.entry).c_str());
    for (const WString& e : c.executables) std::printf("execute  %s\n", kest::toUtf8(e).c_str());
    if (c.scheme) std::printf("extract last  %s\n", kest::toUtf8(c.scheme->name).c_str());
    std::printf("total: %zu files, %zu packages merged, %zu deletions, %s before compression; "
                "unchanged: %zu files, %zu package entries\n",
                c.files.size() + (c.scheme ? 1 : 0), c.deltas.size(), c.deletions.size(),
                megabytes(contentBytes(c)).c_str(), c.sameFiles, c.sameEntries);
}

// Progress of packing on a terminal: files and bytes done.
class Progress {
public:
    // Progress is shown only when stderr is a terminal, so redirected output gets no
    // carriage-return lines.
    Progress(size_t files, uint64_t bytes) : m_files(files), m_bytes(bytes), m_on(isatty(STDERR_FILENO) == 1) {}
    ~Progress() {
        // Ends the progress line with a newline only when one was drawn.
        if (m_on && m_shown) std::fputc('\n', stderr);
    }
    void step(uint64_t bytes) {
        ++m_doneFiles;
        m_doneBytes += bytes;
        const auto now = Clock::now();
        // Redraws at most once every 100 ms, but the first step and the step of the last file
        // always draw, so the line ends on the final count.
        if (!m_on || (m_shown && now - m_last < std::chrono::milliseconds(100) && m_doneFiles < m_files)) return;
        m_last = now;
        m_shown = true;
        std::fprintf(stderr, "\rpacking: %zu/%zu files, %s of %s   ", m_doneFiles, m_files,
                     megabytes(m_doneBytes).c_str(), megabytes(m_bytes).c_str());
        std::fflush(stderr);
    }

private:
    size_t m_files, m_doneFiles = 0;
    uint64_t m_bytes, m_doneBytes = 0;
    bool m_on, m_shown = false;
    Clock::time_point m_last{};
};

// Builds the patch package at `path` from the content.
bool writePatchPackage(const Content& c, const Options& o, const fs::path& path, std::string& error) {
    kest::PkgOperationPtr pkg(kest::createPkgOperation());
    // The library's error text is added only when the operation object exists.
    if (!pkg || !pkg->createPackage(wideOf(path))) {
        error = "cannot create " + shown(path) + (pkg ? ": " + kest::toUtf8(pkg->getErrorText()) : "");
        return false;
    }
    // The totals take in every file, every delta and the version file, with contentBytes as the
    // byte total that each step advances.
    Progress progress(c.files.size() + c.deltas.size() + (c.scheme ? 1 : 0), contentBytes(c));
    auto add = [&](const WString& name, const fs::path& file, uint32_t method, uint64_t bytes) {
        // Flags are set before each add because the deltas, the lists and the version file each
        // need their own settings on the same package object.
        pkg->setEncryptFlags(o.mask);
        pkg->setCompressFlags(method);
        if (!pkg->addFile(name, wideOf(file), true, false)) {
            error = "cannot pack " + shown(file) + ": " + kest::toUtf8(pkg->getErrorText());
            return false;
        }
        progress.step(bytes);
        return true;
    };
    // The files go in one call, which reads (and compresses) them ahead on
    // every core; the package is the same as when they are added one by one.
    pkg->setEncryptFlags(o.mask);
    pkg->setCompressFlags(o.method);
    std::vector<kest::PkgFileToAdd> files;
    files.reserve(c.files.size());
    for (const TreeFile* f : c.files) files.push_back({f->name, wideOf(f->path)});
    // done is a 1-based count, so done - 1 indexes c.files in the order the list was built from
    // it.
    const auto step = [&](const WString&, bool, uint32_t done, uint32_t) { progress.step(c.files[done - 1]->size); };
    if (!kest::addFileList(*pkg, files, step)) {
        error = "cannot pack the files: " + kest::toUtf8(pkg->getErrorText());
        return false;
    }
    // Delta packages are packed already: they go stored.
    for (const PackageDelta& d : c.deltas) {
        if (d.changed.empty()) continue;
        // Every delta is written to the same temporary name beside the package, packed, then
        // removed whether or not that worked, so the next delta can use the name again.
        const fs::path delta = path.string() + ".delta";
        const bool ok = writeDeltaPackage(d, delta, error) && add(d.package->name, delta, 0, d.changedBytes);
        std::error_code ec;
        fs::remove(delta, ec);
        if (!ok) return false;
    }
    auto addList = [&](kest::WStringView name, const std::string& text) {
        // The lists are plain text, stored without cipher or compression.
        pkg->setEncryptFlags(0);
        pkg->setCompressFlags(0);
        if (pkg->addBuffer(WString(name), reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()), true,
                           false))
            return true;
        error = "cannot write " + kest::toUtf8(name) + ": " + kest::toUtf8(pkg->getErrorText());
        return false;
    };
    // A list is added only when it has something in it, so a patch without deletions or
    // executables carries neither entry.
    if (!c.deletions.empty() && !addList(patcher::kDeletionsName, patcher::formatDeletions(c.deletions))) return false;
    if (!c.executables.empty() && !addList(patcher::kExecutablesName, patcher::formatNameList(c.executables)))
        return false;
    // The version file goes in last, after the lists, with the loose files' cipher mask and
    // compression method.
    if (c.scheme && !add(c.scheme->name, c.scheme->path, o.method, c.scheme->size)) return false;
    // Both flush and close must succeed; on failure the library's error text is reported.
    if (!pkg->flushPackage() || !pkg->closePackage()) {
        error = "cannot write " + shown(path) + ": " + kest::toUtf8(pkg->getErrorText());
        return false;
    }
    return true;
}

// Settles the client and the versions of a patch between two builds from
// their version files; -1 to go on.
int versionsFromBuilds(Options& o, const Tree& oldTree, const Tree& newTree) {
    std::vector<patcher::SchemeClient> oldClients, newClients;
    std::optional<std::string> newText = schemeOf(newTree), oldText = schemeOf(oldTree);
    // Only the new build's file must parse; a missing one leaves no clients. The old build's file
    // is parsed without checking the result.
    if (newText && !patcher::readSchemeClients(*newText, newClients))
        return refuse("the new build's " + kest::toUtf8(patcher::kSchemeFile) + " is not readable XML");
    if (oldText) patcher::readSchemeClients(*oldText, oldClients);
    // With no --client, the client is picked from the new build. A client with a version qualifies
    // when it is the only client, or when the old build lacks it or gives it another version: new
    // A=5, B=7 against old A=5, B=6 leaves only B. Zero or several candidates need --client.
    if (o.client.empty()) {
        std::vector<WString> candidates;
        for (const patcher::SchemeClient& c : newClients) {
            const std::optional<uint32_t> before = versionOf(oldClients, c.name);
            if (c.hasVersion && (newClients.size() == 1 || !before || *before != c.version))
                candidates.push_back(c.name);
        }
        if (candidates.size() != 1)
            return usage("give --client: the new build's " + kest::toUtf8(patcher::kSchemeFile) + " names " +
                         (candidates.empty() ? "no client with a version" : "several changed clients"));
        o.client = kest::toUtf8(candidates.front());
        // A derived name is held to the same 16-byte limit that checkOptions applies to a given
        // one.
        if (o.client.size() > patcher::kClientFieldSize)
            return usage("the client name \"" + o.client + "\" is longer than 16 bytes of UTF-8");
    }
    const WString client = kest::fromUtf8(o.client);
    // Versions given on the command line win; only missing ones are read from the version files,
    // --to from the new build and --from from the old one.
    if (o.to.empty()) {
        const std::optional<uint32_t> v = versionOf(newClients, client);
        if (!v)
            return refuse("the new build's " + kest::toUtf8(patcher::kSchemeFile) + " names no version of " + o.client +
                          "; give --to");
        o.toVersion = *v;
    }
    if (o.from.empty()) {
        const std::optional<uint32_t> v = versionOf(oldClients, client);
        if (!v)
            return refuse("the old build's " + kest::toUtf8(patcher::kSchemeFile) + " names no version of " + o.client +
                          "; give --from");
        o.fromVersion = *v;
    }
    return -1;
}

// The version file of the content must name the client with the version the
// patch brings: else players see success on every run and never get there.
int checkScheme(const Options& o, const std::optional<std::string>& text) {
    const std::string name = kest::toUtf8(patcher::kSchemeFile);
    // --no-scheme-check skips every check below, a missing version file included.
    if (!o.schemeCheck) return -1;
    if (!text) return refuse("the content has no " + name + ": the installation would never reach version " + o.to);
    std::vector<patcher::SchemeClient> clients;
    if (!patcher::readSchemeClients(*text, clients)) return refuse("the content's " + name + " is not readable XML");
    const std::optional<uint32_t> v = versionOf(clients, kest::fromUtf8(o.client));
    if (!v) return refuse("the content's " + name + " does not name the client " + o.client);
    // The version must equal --to exactly; a higher one is refused like a lower one.
    if (*v != o.toVersion)
        return refuse("the content's " + name + " gives " + o.client + " version " + std::to_string(*v) +
                      ", not the version the patch brings (" + std::to_string(o.toVersion) + ")");
    return -1;
}

bool has(const std::vector<std::string>& list, const char* what) {
    for (const std::string& s : list)
        if (s == what) return true;
    return false;
}

// Writes the stub with the resources as `out` (real PE resources into a
// Windows stub, appended ones into an ELF stub); false (with error) when not written.
bool writePatcher(const Options& o, const std::string& stub, const fs::path& package, const fs::path& out,
                  std::string& error) {
    WString digest;
    // The digest is computed from the package file on disk, the same file that is carried.
    if (!patcher::computeFileDigest(wideOf(package), digest)) {
        error = "cannot read the package " + shown(package);
        return false;
    }
    // --digest replaces the real digest text, even with an empty value.
    const std::string digestText = o.haveDigest ? o.digestOverride : kest::toUtf8(digest);
    patcher::PatchInfo info;
    if (!patcher::PatchInfo::make(o.fromVersion, o.toVersion, digestText, o.client, info)) {
        error = "the digest text is longer than 42 bytes";
        return false;
    }
    std::vector<patcher::NewResource> resources;
    // --omit drops a resource entirely, while --empty keeps it with no file or data. Each resource
    // gives either a file to copy or bytes held in memory.
    if (!has(o.omit, "mpk"))
        resources.push_back({"MPK", patcher::kPackageId, has(o.empty, "mpk") ? WString() : wideOf(package), ""});
    if (!has(o.omit, "info")) {
        std::string bytes(reinterpret_cast<const char*>(info.bytes.data()), info.bytes.size());
        resources.push_back({"PATCH_INFO", patcher::kPatchInfoId, WString(), has(o.empty, "info") ? "" : bytes});
    }
    if (!patcher::writePatcher(kest::fromUtf8(stub), wideOf(out), resources, error)) return false;
    std::error_code ec;
    // Adds execute bits for everyone, plus read and write for the owner, to the permissions the
    // written file has; a failure here is ignored and the call still returns true.
    fs::permissions(out,
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec | fs::perms::owner_read |
                        fs::perms::owner_write,
                    fs::perm_options::add, ec);
    return true;
}

// Removes the files it names when it goes, unless released.
struct Scratch {
    // The paths to remove, which main adds as it goes.
    std::vector<fs::path> paths;
    // Removes every listed path whichever way main returns. Errors are ignored, so a path already
    // renamed away, such as the finished partial patcher, costs nothing.
    ~Scratch() {
        std::error_code ec;
        for (const fs::path& p : paths) fs::remove(p, ec);
    }
};

} // namespace

int main(int argc, char** argv) {
    // Start time for the duration printed in the summary.
    const Clock::time_point start = Clock::now();
    Options o;
    if (int rc = parseOptions(kest::programArguments(argc, argv), o); rc >= 0) return rc;
    // --info runs before checkOptions, so it needs none of the other options.
    if (!o.info.empty()) return printPatcherInfo(o.info);
    if (int rc = checkOptions(o); rc >= 0) return rc;

    // The content, and the version file it brings.
    Content content;
    std::optional<std::string> schemeText;
    Tree oldTree, newTree;
    std::string error;
    // Holds a --package package only while its version file is read.
    kest::PkgOperationPtr given;
    if (!o.newDir.empty()) {
        // Both trees are listed before diffing, and error receives the reason of whichever listing
        // fails first.
        if (!listTree(pathOf(o.oldDir), oldTree, error) || !listTree(pathOf(o.newDir), newTree, error))
            return refuse(error);
        BuildDiff diff;
        if (!diffBuilds(oldTree, newTree, diff, error)) return refuse(error);
        // Builds with no new, changed or removed files or entries are refused before any version
        // is settled.
        if (diff.empty()) return refuse("the builds do not differ: " + o.oldDir + " and " + o.newDir);
        content.files = diff.files;
        content.sameFiles = diff.sameFiles;
        content.sameEntries = diff.sameEntries;
        // Entries a package lost become deletions that name the package and the entry; files the
        // new build lacks become deletions with an empty entry, which stands for the whole file.
        for (PackageDelta& d : diff.packages) {
            for (const WString& entry : d.removed) content.deletions.push_back({d.package->name, entry});
            content.deltas.push_back(std::move(d));
        }
        for (const WString& f : diff.removedFiles) content.deletions.push_back({f, WString()});
        // The version file always travels: the patch is what brings it.
        takeScheme(content, newTree);
        // Versions are settled after the content, from the same trees, and before checkScheme
        // compares the content's version file against them.
        if (int rc = versionsFromBuilds(o, oldTree, newTree); rc >= 0) return rc;
        schemeText = schemeOf(newTree);
    } else if (!o.dir.empty()) {
        if (!listTree(pathOf(o.dir), newTree, error)) return refuse(error);
        if (newTree.empty()) return refuse("the content folder is empty: " + o.dir);
        // In --dir mode every file goes whole, with no deltas and no deletions.
        for (const auto& [key, file] : newTree) content.files.push_back(&file);
        takeScheme(content, newTree);
        schemeText = schemeOf(newTree);
    } else {
        given.reset(kest::createPkgOperation());
        if (!fs::is_regular_file(pathOf(o.package)) || !given || !given->openPackage(wideOf(pathOf(o.package))))
            return refuse("not a package: " + o.package +
                          (given ? " (" + kest::toUtf8(given->getErrorText()) + ")" : std::string()));
        // With --package the content stays empty: the package is carried as given and is opened
        // only to read its version file.
        schemeText = schemeOf(*given);
        given->closePackage();
    }
    collectExecutables(content);
    // Checked only here, because in builds mode the versions come from the version files.
    if (o.fromVersion > o.toVersion)
        return usage("--from " + std::to_string(o.fromVersion) + " is above --to " + std::to_string(o.toVersion));
    if (int rc = checkScheme(o, schemeText); rc >= 0) return rc;
    // A dry run stops after every check, before a stub is needed or anything is written.
    if (o.dryRun) {
        printPlan(content, o);
        return kBuilt;
    }
    // The default stub is looked up only when --stub was not given.
    if (o.stub.empty()) o.stub = o.windows ? defaultWindowsStub(argv[0]) : defaultStub(argv[0], o.console);
    if (o.stub.empty() || !fs::is_regular_file(pathOf(o.stub)))
        return usage(o.stub.empty() ? (o.windows ? "no Windows patcher found; build it (scripts/test.sh --windows) "
                                                   "or give --stub"
                                                 : "no patcher executable found; give --stub")
                                    : "no such stub: " + o.stub);
    // Whatever lies at the default path is taken only if it is a Windows
    // executable: anything else would make a patch no Windows system runs.
    if (o.windows) {
        if (patcher::stubKind(kest::fromUtf8(o.stub)) != patcher::ExeKind::Pe)
            return usage("not a Windows executable, so not a Windows patcher: " + o.stub);
        std::printf("Windows patcher: %s\n", o.stub.c_str());
    }

    // Everything is written under temporary names beside the output.
    const fs::path out = pathOf(o.out);
    Scratch scratch;
    // With --package the given file is carried directly and never deleted; otherwise the package
    // is built beside the output and removed by Scratch.
    fs::path package = o.package.empty() ? fs::path(out.string() + ".mpk.partial") : pathOf(o.package);
    const fs::path partial = out.string() + ".partial";
    if (o.package.empty()) scratch.paths.push_back(package);
    scratch.paths.push_back(partial);
    // The package comes first, then the patcher under its .partial name, then one rename; any
    // failure returns early and Scratch removes what was written, so OUT appears only through the
    // rename.
    if (o.package.empty() && !writePatchPackage(content, o, package, error)) return refuse(error);
    if (!writePatcher(o, o.stub, package, partial, error)) return refuse(error);
    std::error_code ec;
    fs::rename(partial, out, ec);
    if (ec) return refuse("cannot write " + o.out + ": " + ec.message());

    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The package is still on disk here, because Scratch removes it only when main returns.
    const uint64_t packed = fs::file_size(package, ec);
    size_t entries = 0, merged = 0;
    // Deltas with no changed entries count toward neither the merged entries nor the packages.
    for (const PackageDelta& d : content.deltas) {
        entries += d.changed.size();
        merged += d.changed.empty() ? 0 : 1;
    }
    size_t deletedEntries = 0;
    // Deletions with an entry are package entries; the rest are whole files.
    for (const patcher::Deletion& d : content.deletions) deletedEntries += d.entry.empty() ? 0 : 1;
    const uint64_t patcherSize = fs::file_size(out, ec);
    std::printf("%s: done in %.1f s\n"
                "  files:          %zu (%s)\n"
                "  entries merged: %zu into %zu package(s)\n"
                "  deleted:        %zu file(s), %zu entr%s\n"
                "  bytes:          %s before compression, %s after\n"
                "  patcher:        %s\n",
                o.out.c_str(), seconds, content.files.size() + (content.scheme ? 1 : 0),
                megabytes(contentBytes(content)).c_str(), entries, merged, content.deletions.size() - deletedEntries,
                deletedEntries, deletedEntries == 1 ? "y" : "ies", megabytes(contentBytes(content)).c_str(),
                megabytes(packed).c_str(), megabytes(patcherSize).c_str());
    return kBuilt;
}
