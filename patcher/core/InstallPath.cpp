/*
 * Turns package entries into host paths that reuse the spelling of files and folders already
 * installed, creates missing parent folders, and compares paths the way the host does.
 * resolveInstalledPath walks an entry one component at a time and asks installedName for each
 * component's installed spelling. Once a component is missing, it stops looking names up.
 */
#include "core/InstallPath.h"

#include <vector>

#include "kest/base/Env.h"
#include "kest/base/Path.h"

namespace patcher {
namespace {

// Splits on both kinds of separator and drops empty components. So "data\\Model.mpk",
// "/data//Model.mpk" and "data/Model.mpk/" all give {"data", "Model.mpk"}.
std::vector<kest::WString> entryComponents(kest::WStringView entry) {
    std::vector<kest::WString> parts;
    kest::WString part;
    for (kest::WChar c : entry) {
        if (c == u'\\' || c == u'/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// The name in `dir` that equals `name` ignoring case; `name` itself when it
// exists or nothing matches.
kest::WString installedName(const kest::WString& dir, const kest::WString& name) {
    kest::Env* env = kest::env();
    // The exact name is tried first, so it wins over any case variant. When only variants exist,
    // the first one listed wins.
    if (env->exists(dir + name)) return name;
    std::vector<kest::EnvDirEntry> entries;
    // If the folder cannot be listed, the entry's own spelling is kept.
    if (!env->listDirectory(dir, entries)) return name;
    for (const kest::EnvDirEntry& e : entries)
        if (kest::equalsNoCase(e.name, name)) return e.name;
    return name;
}

} // namespace

kest::WString resolveInstalledPath(const kest::WString& installDir, kest::WStringView entry) {
    kest::WString path = installDir;
    const std::vector<kest::WString> parts = entryComponents(entry);
    // Example: for "Data\New\a.bin", where "data" exists but "New" does not, the path takes
    // "data", then "New" and "a.bin" as written, without listing any folder below "New".
    bool existing = true; // below a missing folder nothing exists to match
    for (size_t i = 0; i < parts.size(); ++i) {
        kest::WString name = existing ? installedName(path, parts[i]) : parts[i];
        existing = existing && kest::env()->exists(path + name);
        path += name;
        // No separator is added after the last component, so the result names the file itself.
        if (i + 1 < parts.size()) path += kest::kPathSeparator;
    }
    return path;
}

bool makeParentFolders(const kest::WString& installDir, const kest::WString& target) {
    kest::Env* env = kest::env();
    // The search starts after installDir, so folders inside it are never created. This relies on
    // target beginning with installDir.
    size_t pos = installDir.size();
    for (;;) {
        pos = target.find(kest::kPathSeparator, pos);
        if (pos == kest::WString::npos) return true;
        const kest::WString folder = target.substr(0, pos);
        // Folders are made from the outermost inward. The loop stops at the first one that cannot
        // be made, and folders already made stay in place.
        if (!kest::directoryExists(folder) && !env->createDirectory(folder)) return false;
        ++pos;
    }
}

bool sameHostPath(kest::WStringView a, kest::WStringView b) {
    return kest::kHostPathRules.windows ? kest::equalsNoCase(a, b) : a == b;
}

} // namespace patcher
