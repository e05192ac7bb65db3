// patch_demo: the patcher at work on a demo installation.
//
// Creates an installation of client "内测版" at version 19050611 (an
// installed data.mpk of a few thousand entries, loose files and
// UPDATESCHEME.XML), builds a patch to 19050711 (changed and new loose
// files, an update of data.mpk, the new scheme file) with mkpatch, applies
// it with the patcher unattended and shows what changed. With --window,
// when a display is available, the patcher opens its window instead, with
// the demo installation already chosen.
//
//   patch_demo [--dir WORKDIR] [--entries N] [--window]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kest/base/String.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgStream.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

// Creates any missing parent folders first, so callers can write nested paths such as
// bin/client.dll directly. The stream is a temporary, so it is flushed and closed at the end of
// the statement.
void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

// Reads the whole file as raw bytes, and a file that cannot be opened yields an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only the 内测版 client carries the given version, while the other client stays at 19040101. That is
// why versionOf looks for the client name before it looks for the ver attribute.
std::string scheme(uint32_t version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update>\n"
           " <client name=\"正式版\">\n  <local_version ver=\"19040101\"/>\n </client>\n"
           " <client name=\"内测版\">\n  <local_version ver=\"" +
           std::to_string(version) +
           "\"/>\n </client>\n"
           "</update>\n";
}

// Text-like content that compresses the way game data does.
std::string content(std::mt19937& rng, size_t size, const std::string& seed) {
    // The seed line comes first, so every entry differs even when the random words match. Words
    // are then appended until the size is reached, and the text is truncated to exactly size
    // bytes: size 200 gives 200 bytes, even when the cut falls inside a multi-byte word.
    static const char* words[] = {"sword ", "shield ", "dragon ", "木材 ", "铁矿 ", "potion ", "quest ", "map "};
    std::string s = seed + "\n";
    while (s.size() < size) s += words[rng() % 8];
    s.resize(size);
    return s;
}

// Writes all entries into a new package with the given flags. It returns false at the first entry
// that cannot be added, otherwise the result of the flush. The package is closed after the flush
// either way.
bool makePackage(const fs::path& path, const Files& entries, uint32_t compress, uint32_t encrypt) {
    kest::PkgOperationPtr op(kest::createPkgOperation());
    if (!op || !op->createPackage(path.u16string())) return false;
    op->setCompressFlags(compress);
    op->setEncryptFlags(encrypt);
    for (const auto& [name, data] : entries)
        if (!op->addBuffer(kest::fromUtf8(name), reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()),
                           true, false))
            return false;
    bool ok = op->flushPackage();
    op->closePackage();
    return ok;
}

// Returns every entry by UTF-8 name except "(listfile)". A package that cannot be opened gives an
// empty map, and an entry that fails to open is left out without notice.
Files readPackage(const fs::path& path) {
    Files out;
    kest::PkgOperationPtr op(kest::createPkgOperation());
    if (!op || !op->openPackage(path.u16string())) return out;
    for (const kest::WString& name : op->getFileList()) {
        if (name == u"(listfile)") continue;
        std::unique_ptr<kest::PkgStream> s(op->openFile(name));
        if (!s || !s->open(0x111)) continue;
        std::string data(s->getLength(), '\0');
        // Zero-length entries are kept as empty strings without a read.
        if (!data.empty()) s->read(data.data(), uint32_t(data.size()));
        out[kest::toUtf8(name)] = data;
    }
    op->closePackage();
    return out;
}

// Maps each regular file under dir, by relative path, to its bytes. Each .mpk is expanded into one
// key per entry, such as "data.mpk : model\0000.dat", so the diff in main sees package entries
// rather than the package file.
Files snapshot(const fs::path& dir) {
    Files out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = fs::relative(e.path(), dir).string();
        if (e.path().extension() == ".mpk") {
            for (auto& [name, data] : readPackage(e.path())) out[rel + " : " + name] = data;
        } else {
            out[rel] = readFile(e.path());
        }
    }
    return out;
}

// Returns the 内测版 version as text, or "?" when it is missing. If the client name is absent, find
// returns npos, and the second search starting from npos also returns npos. The offset 5 skips the
// five characters of ver=".
std::string versionOf(const fs::path& game) {
    std::string text = readFile(game / "UPDATESCHEME.XML");
    size_t at = text.find("内测版");
    at = text.find("ver=\"", at);
    return at == std::string::npos ? "?" : text.substr(at + 5, text.find('"', at + 5) - at - 5);
}

// Wraps s in single quotes for the shell and turns each quote inside it into '\'', so it's becomes
// 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

int main(int argc, char** argv) {
    fs::path work = fs::temp_directory_path() / "morvane-demo";
    int entries = 3000;
    bool window = false;
    // --dir and --entries are taken only when a value follows. Anything else, including a trailing
    // --dir, prints the usage and exits with status 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--window") {
            window = true;
        } else if ((a == "--dir" || a == "--entries") && i + 1 < argc) {
            // --entries is raised to at least 10, and text that atoi cannot read gives 0 and
            // therefore 10.
            if (a == "--dir")
                work = argv[++i];
            else
                entries = std::max(10, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: patch_demo [--dir WORKDIR] [--entries N] [--window]\n");
            return 2;
        }
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Window mode needs an X11 or Wayland display, and a variable that is set but empty counts as
    // absent.
    if (window && !(display && *display) && !(wayland && *wayland)) {
        std::printf("no display: the patch is applied unattended\n");
        window = false;
    }
    work = fs::absolute(work);
    // mkpatch is expected beside this executable, which is found through /proc/self/exe on Linux.
    const fs::path self = fs::canonical("/proc/self/exe").parent_path();
    const fs::path mkpatch = self / "mkpatch";
    std::error_code ec;
    // Wipes the work directory so each run starts from the same state. A missing directory is not
    // an error, because ec absorbs it.
    fs::remove_all(work, ec);
    const fs::path game = work / "Morvane", patchContent = work / "patch-content", patcherOut = work / "morvane-patch";
    // The fixed seed makes the installation and the patch content identical on every run with the
    // same entry count.
    std::mt19937 rng(19050711);
    fs::create_directories(game);
    fs::create_directories(patchContent);

    std::printf("== Morvane patch demo in %s\n", work.c_str());
    // The installation at 19050611.
    Files installed;
    // Names cycle through three kinds by i mod 3: 0 gives model\0000.dat, 1 gives texture\0001.dat
    // and 2 gives script\0002.lua. Sizes range from 200 to 6199 bytes.
    for (int i = 0; i < entries; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%s\\%04d.%s",
                      (i % 3 == 0   ? "model"
                       : i % 3 == 1 ? "texture"
                                    : "script"),
                      i, (i % 3 == 2 ? "lua" : "dat"));
        installed[name] = content(rng, 200 + rng() % 6000, name);
    }
    if (!makePackage(game / "data.mpk", installed, 2, 6)) {
        std::fprintf(stderr, "patch_demo: cannot create the installed package\n");
        return 1;
    }
    writeFile(game / "UPDATESCHEME.XML", scheme(19050611));
    writeFile(game / "bin" / "client.dll", content(rng, 50000, "client 19050611"));
    writeFile(game / "bin" / "render.dll", content(rng, 30000, "render 19050611"));
    writeFile(game / "readme.txt", "Morvane 19050611\n");
    writeFile(game / "MVNLaunch.exe", "#!/bin/sh\necho launcher started\n");

    // The patch content: changed and new loose files, an update of data.mpk, the new scheme.
    Files update;
    int changed = 0, added = 0;
    // Picks about one entry in ten. Each picked entry grows by 100 bytes and gets a new seed line,
    // so it always differs from the installed one.
    for (auto& [name, data] : installed)
        if (rng() % 10 == 0) {
            update[name] = content(rng, data.size() + 100, name + " 19050711");
            ++changed;
        }
    // Adds entries/20 new entries under event\, which is 150 with the default of 3000. added
    // counts them for the final check.
    for (int i = 0; i < entries / 20; ++i, ++added) {
        char name[64];
        std::snprintf(name, sizeof name, "event\\winter_%03d.dat", i);
        update[name] = content(rng, 500 + rng() % 3000, name);
    }
    // The patch's data.mpk holds only the changed and new entries, not the whole package.
    makePackage(patchContent / "data.mpk", update, 2, 6);
    writeFile(patchContent / "UPDATESCHEME.XML", scheme(19050711));
    writeFile(patchContent / "bin" / "client.dll", content(rng, 52000, "client 19050711"));
    writeFile(patchContent / "bin" / "sound.dll", content(rng, 20000, "sound 19050711"));
    writeFile(patchContent / "readme.txt", "Morvane 19050711\n");

    // The patch content lies outside the game folder, so it appears in neither snapshot.
    const Files before = snapshot(game);
    std::printf("before: version %s, %zu files and package entries, data.mpk %ju bytes with %zu entries\n",
                versionOf(game).c_str(), before.size(), uintmax_t(fs::file_size(game / "data.mpk")), installed.size());

    // Build the patcher.
    std::string cmd = quote(mkpatch.string()) + " --from 19050611 --to 19050711 --client 内测版 --dir " +
                      quote(patchContent.string()) + " --compress 1 --encrypt 6 -o " + quote(patcherOut.string());
    std::printf("$ mkpatch --from 19050611 --to 19050711 --client 内测版 --dir patch-content --compress 1 "
                "--encrypt 6 -o morvane-patch\n");
    std::fflush(stdout);
    // Every path is quoted, so spaces in the work directory survive the shell. A nonzero status
    // ends the demo before the patcher runs.
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "patch_demo: mkpatch failed\n");
        return 1;
    }
    std::printf("patcher: %ju bytes (data.mpk update: %d changed and %d new entries)\n",
                uintmax_t(fs::file_size(patcherOut)), changed, added);

    // Apply it, with the settings kept inside the demo directory.
    const std::string env = "XDG_CONFIG_HOME=" + quote((work / "config").string()) +
                            " XDG_RUNTIME_DIR=" + quote(work.string()) +
                            " XDG_STATE_HOME=" + quote((work / "state").string()) + " ";
    // The XDG variables move the patcher's settings, runtime and state folders into the work
    // directory, where the demo later reads values.ini.
    std::string run = env + quote(patcherOut.string());
    if (window) {
        // The window starts with the remembered directory: the demo installation.
        fs::create_directories(work / "config/Software/Ostrelle/Morvane");
        // Stores the demo installation, with a trailing slash, as the remembered folder in the
        // settings file the patcher finds under XDG_CONFIG_HOME.
        std::ofstream(work / "config/Software/Ostrelle/Morvane/values.ini") << "Path=" << game.string() << "/\n";
        std::printf("$ morvane-patch    (the window: press the start button)\n");
    } else {
        // In unattended mode the folder is given on the command line instead.
        run += " --silent --dir " + quote(game.string());
        std::printf("$ morvane-patch --silent --dir Morvane\n");
    }
    std::fflush(stdout);
    auto t0 = Clock::now();
    int status = std::system(run.c_str());
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // std::system returns a wait status, so a patcher killed by a signal reports -1.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::printf("patcher exit status %d after %.2f s\n", code, seconds);

    const Files after = snapshot(game);
    int nChanged = 0, nAdded = 0, nRemoved = 0;
    std::vector<std::string> shown;
    // Keys absent before count as additions and keys with different bytes count as changes. At
    // most 12 of these, in key order, are kept for display, and removals are counted by the
    // reverse lookup below.
    for (const auto& [name, data] : after) {
        auto it = before.find(name);
        if (it == before.end()) {
            ++nAdded;
            if (shown.size() < 12) shown.push_back("  + " + name);
        } else if (it->second != data) {
            ++nChanged;
            if (shown.size() < 12) shown.push_back("  ~ " + name);
        }
    }
    for (const auto& [name, data] : before)
        if (!after.count(name)) ++nRemoved;
    std::printf("after:  version %s, %zu files and package entries, data.mpk %ju bytes\n", versionOf(game).c_str(),
                after.size(), uintmax_t(fs::file_size(game / "data.mpk")));
    std::printf("changed %d, added %d, removed %d; for example:\n", nChanged, nAdded, nRemoved);
    for (const std::string& s : shown) std::printf("%s\n", s.c_str());
    // The settings file also holds the mark of a run under way (empty once it ended).
    const std::string values = readFile(work / "config/Software/Ostrelle/Morvane/values.ini");
    const size_t path = values.find("Path=");
    // Prints the Path= line with its newline, or (none) when the settings file has no such line.
    std::printf("remembered directory: %s", path == std::string::npos
                                                ? "(none)\n"
                                                : values.substr(path, values.find('\n', path) + 1 - path).c_str());
    // The diff must match exactly. The changed package entries plus three loose files
    // (UPDATESCHEME.XML, bin/client.dll, readme.txt) count as changes, and the new entries plus
    // bin/sound.dll count as additions. With 3000 entries and, say, 300 changed, that is 303
    // changed and 151 added.
    const bool ok = code == 0 && versionOf(game) == "19050711" && nChanged == changed + 3 && nAdded == added + 1;
    std::printf("%s\n", ok ? "demo OK" : "demo FAILED");
    return ok ? 0 : 1;
}
