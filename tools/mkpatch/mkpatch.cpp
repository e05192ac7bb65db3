// mkpatch: builds a patcher executable that carries a patch package (MPK
// 155) and its 66-byte description (PATCH_INFO 157).
//
//   mkpatch --from N --to N --client NAME
//           (--package PKG | --dir DIR [--encrypt MASK] [--compress METHOD])
//           [--stub PATCHER | --windows] -o OUT
//
// The stub's kind decides the form of the resources: a Windows executable
// gets real PE resources, an ELF executable appended ones.
//
// For tests of the patcher's failure handling:
//   --omit mpk|info     leave a resource out
//   --empty mpk|info    make a resource empty
//   --digest TEXT       write TEXT as the package digest instead of the real one
//
// Exit status: 0 built, 1 failed, 2 usage error.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/PatchInfo.h"
#include "core/PatchSession.h"
#include "core/PatcherImage.h"
#include "kest/base/Api.h"
#include "kest/base/Env.h"
#include "kest/pkg/IPkgOperation.h"

namespace {

namespace fs = std::filesystem;
using kest::WString;

const char kUsage[] =
    "usage: mkpatch --from N --to N --client NAME\n"
    "               (--package PKG | --dir DIR [--encrypt MASK] [--compress METHOD])\n"
    "               [--stub PATCHER | --windows] -o OUT\n"
    "  --from N          lowest installed version the patch accepts\n"
    "  --to N            version the patch brings the client to\n"
    "  --client NAME     client edition (at most 16 bytes of UTF-8)\n"
    "  --package PKG     the patch package to carry\n"
    "  --dir DIR         build the package from the files below DIR\n"
    "  --encrypt MASK    cipher mask of the built package's entries (0, 2, 4, 6)\n"
    "  --compress METHOD compression of the built package's entries (0 stored, 1 LZMA, 2 bzip2)\n"
    "  --stub PATCHER    the patcher executable to copy, Windows (PE) or ELF\n"
    "                    (default: the one built with this tool)\n"
    "  --windows         copy the Windows patcher of the Windows build\n"
    "  -o OUT            the patcher to write\n"
    "  --omit mpk|info, --empty mpk|info, --digest TEXT   (for tests)\n";

int usage(const std::string& error)
{
    std::fprintf(stderr, "mkpatch: %s\n%s", error.c_str(), kUsage);
    return 2;
}

bool parseNumber(const std::string& text, uint32_t max, uint32_t& out)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > max)
        return false;
    out = uint32_t(v);
    return true;
}

#ifdef _WIN32
constexpr const char* kPatcherName = "patcher.exe";
#else
constexpr const char* kPatcherName = "patcher";
#endif

std::string defaultStub(const char* argv0)
{
#ifdef KEST_PATCHER_STUB
    if (fs::exists(KEST_PATCHER_STUB))
        return KEST_PATCHER_STUB;
#endif
    std::error_code ec;
    fs::path self = fs::canonical(fs::path(argv0), ec);
    fs::path beside = self.parent_path() / kPatcherName;
    return fs::exists(beside) ? beside.string() : std::string();
}

// The Windows patcher: the one of the Windows build tree, else patcher.exe
// beside this tool.
std::string defaultWindowsStub(const char* argv0)
{
#ifdef KEST_WINDOWS_PATCHER_STUB
    if (fs::exists(KEST_WINDOWS_PATCHER_STUB))
        return KEST_WINDOWS_PATCHER_STUB;
#endif
    std::error_code ec;
    fs::path beside = fs::canonical(fs::path(argv0), ec).parent_path() / "patcher.exe";
    return fs::exists(beside) ? beside.string() : std::string();
}

WString wide(const std::string& utf8)
{
    return kest::fromUtf8(utf8);
}

// A command-line path (UTF-8) for the file-system library, and back as the
// library's text; going through the narrow text would mean the ANSI code
// page on Windows.
fs::path fsPath(const std::string& utf8)
{
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

WString wide(const fs::path& p)
{
    const std::u16string s = p.u16string();
    return WString(s.begin(), s.end());
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> argl = kest::programArguments(argc, argv);
    std::string from, to, client, package, dir, stub, out, digestOverride;
    std::string encrypt = "0", compress = "0";
    bool haveDigest = false, haveClient = false, windows = false;
    std::vector<std::string> omit, empty;
    for (size_t i = 0; i < argl.size(); ++i) {
        const std::string& arg = argl[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--windows") {
            windows = true;
            continue;
        }
        if (i + 1 >= argl.size())
            return usage(arg.rfind("-", 0) == 0 ? arg + " needs a value" : "unexpected argument: " + arg);
        const std::string& v = argl[++i];
        if (arg == "--from")
            from = v;
        else if (arg == "--to")
            to = v;
        else if (arg == "--client")
            client = v, haveClient = true;
        else if (arg == "--package")
            package = v;
        else if (arg == "--dir")
            dir = v;
        else if (arg == "--encrypt")
            encrypt = v;
        else if (arg == "--compress")
            compress = v;
        else if (arg == "--stub")
            stub = v;
        else if (arg == "-o" || arg == "--output")
            out = v;
        else if (arg == "--omit")
            omit.push_back(v);
        else if (arg == "--empty")
            empty.push_back(v);
        else if (arg == "--digest")
            digestOverride = v, haveDigest = true;
        else
            return usage("unknown argument: " + arg);
    }
    uint32_t fromVersion = 0, toVersion = 0, mask = 0, method = 0;
    if (!parseNumber(from, UINT32_MAX, fromVersion) || !parseNumber(to, UINT32_MAX, toVersion))
        return usage("--from and --to need unsigned 32-bit decimal versions");
    if (!haveClient || client.empty())
        return usage("--client needs a name");
    if (client.size() > patcher::kClientFieldSize)
        return usage("the client name \"" + client + "\" is longer than 16 bytes of UTF-8");
    if (package.empty() == dir.empty())
        return usage("give either --package or --dir");
    if (!parseNumber(encrypt, 15, mask) || !parseNumber(compress, 15, method))
        return usage("--encrypt and --compress need small numbers");
    if (out.empty())
        return usage("-o OUT is missing");
    for (const auto& list : {omit, empty})
        for (const std::string& what : list)
            if (what != "mpk" && what != "info")
                return usage("--omit and --empty take mpk or info");
    if (windows && !stub.empty())
        return usage("give either --stub or --windows");
    if (stub.empty())
        stub = windows ? defaultWindowsStub(argv[0]) : defaultStub(argv[0]);
    if (stub.empty())
        return usage(windows ? "no Windows patcher found; build it or give --stub" : "no patcher executable found; give --stub");

    // The package: given, or built from the directory.
    std::string builtPackage;
    if (!dir.empty()) {
        builtPackage = out + ".mpk.tmp";
        kest::IPkgOperation* op = kest::createPkgOperation();
        fs::path absDir = fs::absolute(fsPath(dir));
        bool ok = op && op->createPackage(wide(absDir).c_str(), wide(fs::absolute(fsPath(builtPackage))),
                                          mask, method);
        WString error = op ? op->getErrorText() : WString();
        if (op) {
            op->closePackage();
            op->release();
        }
        if (!ok) {
            std::fprintf(stderr, "mkpatch: cannot build a package of %s: %s\n", dir.c_str(),
                         kest::toUtf8(error).c_str());
            fs::remove(fsPath(builtPackage));
            return 1;
        }
        package = builtPackage;
    }

    int status = 0;
    WString digest;
    if (!patcher::computeFileDigest(wide(package), digest)) {
        std::fprintf(stderr, "mkpatch: cannot read the package %s\n", package.c_str());
        status = 1;
    }
    std::string digestText = haveDigest ? digestOverride : kest::toUtf8(digest);
    patcher::PatchInfo info;
    if (status == 0 && !patcher::PatchInfo::make(fromVersion, toVersion, digestText, client, info)) {
        std::fprintf(stderr, "mkpatch: the digest text is longer than 42 bytes\n");
        status = 1;
    }

    if (status == 0) {
        auto has = [](const std::vector<std::string>& list, const char* what) {
            for (const std::string& s : list)
                if (s == what)
                    return true;
            return false;
        };
        std::vector<patcher::NewResource> resources;
        if (!has(omit, "mpk")) {
            patcher::NewResource r{"MPK", patcher::kPackageId, has(empty, "mpk") ? WString() : wide(package), ""};
            resources.push_back(r);
        }
        if (!has(omit, "info")) {
            std::string bytes(reinterpret_cast<const char*>(info.bytes.data()), info.bytes.size());
            resources.push_back({"PATCH_INFO", patcher::kPatchInfoId, WString(), has(empty, "info") ? "" : bytes});
        }
        std::string error;
        if (!patcher::writePatcher(wide(stub), wide(out), resources, error)) {
            std::fprintf(stderr, "mkpatch: %s\n", error.c_str());
            status = 1;
        } else {
            std::error_code ec;
            fs::permissions(fsPath(out),
                            fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec |
                                fs::perms::owner_read | fs::perms::owner_write,
                            fs::perm_options::add, ec);
        }
    }
    if (!builtPackage.empty())
        fs::remove(fsPath(builtPackage));
    return status;
}
