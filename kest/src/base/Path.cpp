/*
 * Handles path text and directory work on the file system. PathString holds a path with its
 * separator rules. The free functions resolve relative paths against the executable's directory,
 * which getWorkDir finds once and caches under a mutex, together with the root directory derived
 * from it. Creating and removing directory trees, and sorted directory walks, go through the
 * default Env. Entry names are checked for root, drive and parent-directory parts before they are
 * joined to host paths.
 */
#include "kest/base/Path.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "kest/base/Env.h"
#include "kest/base/Trace.h"

namespace kest {

PathString::PathString(WStringView text, bool namesFile, bool normalise, const PathRules& rules)
    : m_text(text), m_namesFile(namesFile), m_rules(&rules) {
    // Each rules.foreign character becomes rules.separator.
    if (normalise) std::replace(m_text.begin(), m_text.end(), rules.foreign, rules.separator);
}

void PathString::removeTrailingSlash() {
    if (!m_text.empty() && m_text.back() == m_rules->separator) m_text.pop_back();
}

WString PathString::parentDir() {
    // For a directory a trailing separator is dropped first (and stays dropped in m_text), so with
    // "/" as separator "a/b/" gives "a", not "a/b".
    if (!m_namesFile) removeTrailingSlash();
    const size_t p = m_text.rfind(m_rules->separator);
    // A path with no separator has an empty parent.
    return p == WString::npos ? WString() : m_text.substr(0, p);
}

WString PathString::fileTitle() const {
    if (!m_namesFile) return {};
    // The name is what follows the last separator (and, with drive letters,
    // the last colon); the extension starts at its last dot.
    size_t start = 0;
    for (size_t i = 0; i < m_text.size(); ++i) {
        const WChar c = m_text[i];
        // Under Windows rules '/' and ':' also end the directory part, so "C:name.ext" gives the
        // title "name".
        if (c == m_rules->separator || (m_rules->windows && (c == u'/' || c == u':'))) start = i + 1;
    }
    WString name = m_text.substr(start);
    const size_t dot = name.rfind(u'.');
    // Only the last dot counts: "a.tar.gz" gives "a.tar", and ".cfg" gives an empty title.
    if (dot != WString::npos) name.resize(dot);
    // A name longer than 259 characters gives an empty title.
    if (name.size() > 259) return {};
    return name;
}

WString addSlash(WStringView text, const PathRules& rules) {
    WString s(text);
    if (s.empty() || s.back() != rules.separator) s.push_back(rules.separator);
    return s;
}

bool isAbsolutePath(WStringView path, const PathRules& rules) {
    // Under Windows rules a path needs at least three characters and either a leading backslash or
    // a colon second, so "C:" alone is not absolute.
    if (!rules.windows) return !path.empty() && path[0] == u'/';
    if (path.size() < 3) return false;
    return path[0] == u'\\' || path[1] == u':';
}

WString resolvePath(WStringView path, WStringView base, const PathRules& rules) {
    // An empty path resolves to the base itself.
    if (path.empty()) return WString(base);
    if (isAbsolutePath(path, rules)) return WString(path);
    return addSlash(base, rules) + WString(path);
}

WString rootDirOf(WStringView workDir, const PathRules& rules) {
    // The lowercased copy is only searched; asciiLower keeps the length, so p also indexes
    // workDir. The last separator followed by "bin" is cut, and a longer name that starts with
    // "bin" matches too.
    const WString lower = asciiLower(workDir);
    WString pattern;
    pattern.push_back(rules.separator);
    pattern += u"bin";
    const size_t p = lower.rfind(pattern);
    return p == WString::npos ? WString(workDir) : WString(workDir.substr(0, p));
}

namespace {
std::mutex g_dirMutex;
WString g_workDir;
WString g_rootDir;
} // namespace

WString getWorkDir() {
    std::lock_guard<std::mutex> g(g_dirMutex);
    // Filled only while empty; an empty executable path leaves it empty, so the next call tries
    // again.
    if (g_workDir.empty()) {
        const WString exe = Env::Default()->executablePath();
        if (!exe.empty()) g_workDir = PathString(exe, true).parentDir();
    }
    return g_workDir;
}

WString getRootDir() {
    // getWorkDir is called before this lock because it takes the same non-recursive mutex.
    const WString work = getWorkDir();
    std::lock_guard<std::mutex> g(g_dirMutex);
    if (g_rootDir.empty()) g_rootDir = rootDirOf(work);
    return g_rootDir;
}

void resetWorkDirCache() {
    std::lock_guard<std::mutex> g(g_dirMutex);
    g_workDir.clear();
    g_rootDir.clear();
}

void makeAbsolutePath(WString& path) {
    // Relative paths are resolved against the executable's directory, not the process's current
    // directory.
    path = resolvePath(path, getWorkDir());
}

bool getPathAttributes(WStringView path, uint32_t& attributes) {
    WString p(path);
    makeAbsolutePath(p);
    return Env::Default()->getAttributes(p, attributes);
}

bool isFile(WStringView path) {
    WString p(path);
    makeAbsolutePath(p);
    return Env::Default()->exists(p);
}

bool isDirectory(WStringView path) {
    uint32_t a = 0;
    return getPathAttributes(path, a) && (a & ENV_ATTR_DIRECTORY);
}

bool directoryExists(WStringView path) {
    uint32_t a = 0;
    // Unlike isDirectory, the path is used as given, not resolved.
    return !path.empty() && Env::Default()->getAttributes(path, a) && (a & ENV_ATTR_DIRECTORY);
}

namespace {

// A parent this short is a root (C:\, C: or /) and taken as existing.
bool isRootLike(WStringView parent) {
    if (kHostPathRules.windows) return parent.size() <= 3;
    return parent == u"/";
}

bool createRecursive(const WString& path) {
    if (directoryExists(path)) return true;
    PathString dir(path, false);
    WString parent = PathString(dir.parentDir(), false, true).str();
    // On POSIX "/a" has an empty parent (the text before its only '/'), so the parent becomes "/".
    if (parent.empty() && !kHostPathRules.windows && !path.empty() && path[0] == u'/') parent = u"/";
    if (parent.empty()) {
        KEST_TRACE_BASE(TRACE_ERROR, u"【createDirectoryRecursive】failed:目录名为空");
        return false;
    }
    // Roots are taken as existing; any other missing parent is created first, depth-first.
    bool ok = isRootLike(parent) || directoryExists(parent) || createRecursive(parent);
    if (ok) {
        Env* e = Env::Default();
        // A creation that fails because the directory appeared in the meantime still counts as
        // success.
        ok = e->createDirectory(dir.str()) || directoryExists(dir.str()); // created meanwhile
    }
    if (!ok) {
        const uint32_t code = Env::Default()->lastError();
        KEST_TRACE_BASE(TRACE_ERROR,
                        u"【createDirectoryRecursive】failed:" + parent + u", errorcode:" + toWString(code));
        return false;
    }
    return true;
}

bool removeRecursive(const WString& path) {
    Env* e = Env::Default();
    std::vector<EnvDirEntry> entries;
    // A path that cannot be listed counts as already removed, so a missing directory gives true.
    if (!e->listDirectory(path, entries)) return true; // nothing to remove
    bool ok = true;
    for (const EnvDirEntry& en : entries) {
        const WString full = addSlash(path) + en.name;
        // Links to directories are deleted as entries rather than followed, so their targets are
        // kept.
        if (en.isDir && !en.isLink) {
            if (!removeRecursive(full)) ok = false;
        } else {
            // The read-only flag is cleared before deleting; its result is not checked, and a
            // failed delete is caught below.
            if (en.readOnly && !en.isLink) e->setReadOnly(full, false);
            if (!e->deleteFile(full)) ok = false;
        }
    }
    // Removal goes on past failures; the directory itself is removed only when every entry in it
    // was.
    return ok && e->removeDirectory(path);
}

std::vector<EnvDirEntry> sortedListing(WStringView path, bool& listed) {
    std::vector<EnvDirEntry> entries;
    listed = Env::Default()->listDirectory(path, entries);
    std::sort(entries.begin(), entries.end(),
              [](const EnvDirEntry& a, const EnvDirEntry& b) { return a.name < b.name; });
    return entries;
}

WString joinRelative(WStringView relativePath, const WString& name) {
    return relativePath.empty() ? name : addSlash(relativePath) + name;
}

} // namespace

bool createDirectoryRecursive(WStringView absolutePath) {
    KEST_ASSERT(stringIsValid(absolutePath));
    WString p(absolutePath);
    // An empty path skips resolving and reaches createRecursive, which traces the empty name and
    // returns false.
    if (!p.empty()) makeAbsolutePath(p);
    return createRecursive(p);
}

namespace {

// Separators only, after an optional drive ("/", "//", "\\", "C:", "C:/"):
// a root of the file system or of a drive. On Windows such a path is not
// absolute by the path rules and would otherwise be resolved against the
// executable's directory, removing that directory instead.
bool namesRoot(WStringView path) {
    size_t i = kHostPathRules.windows && path.size() >= 2 && path[1] == u':' ? 2 : 0;
    for (; i < path.size(); ++i)
        if (path[i] != u'/' && path[i] != u'\\') return false;
    return true;
}

} // namespace

bool removeDirectoryRecursive(WStringView absolutePath) {
    KEST_ASSERT(stringIsValid(absolutePath));
    WString p(absolutePath);
    if (p.empty() || namesRoot(p)) return false;
    makeAbsolutePath(p);
    PathString dir(p, false);
    dir.removeTrailingSlash();
    // After resolving, a path of three characters or fewer, such as "C:\", is refused as well.
    if (dir.str().size() <= 3) return false;
    return removeRecursive(dir.str());
}

bool walkDirectory(WStringView absolutePath, WStringView relativePath, const WalkCallback& directoryCallback,
                   const WalkCallback& fileCallback, void* user, uint32_t kinds, bool recursive) {
    KEST_ASSERT(!absolutePath.empty());
    bool listed = false;
    const std::vector<EnvDirEntry> entries = sortedListing(absolutePath, listed);
    // A directory that cannot be listed ends its walk with true, like an empty one.
    if (!listed) return true;
    for (const EnvDirEntry& en : entries) {
        // Hidden entries are skipped, directories included, so the walk does not descend into
        // them.
        if (en.hidden) continue;
        if (en.isDir) {
            // Without WALK_DIRECTORIES, subdirectories are neither reported nor entered, so a
            // files-only walk stays in the top directory.
            if (!(kinds & WALK_DIRECTORIES)) continue;
            const WString abs = addSlash(absolutePath) + en.name;
            const WString rel = joinRelative(relativePath, en.name);
            // A callback returning false stops the whole walk, all levels, and the result is
            // false.
            if (directoryCallback && !directoryCallback(abs, rel, user)) return false;
            if (recursive && !en.isLink &&
                !walkDirectory(abs, rel, directoryCallback, fileCallback, user, kinds, recursive))
                return false;
        } else if (kinds & WALK_FILES) {
            const WString abs = addSlash(absolutePath) + en.name;
            const WString rel = joinRelative(relativePath, en.name);
            if (fileCallback && !fileCallback(abs, rel, user)) return false;
        }
    }
    return true;
}

bool walkDirectoryEx(WStringView absolutePath, WStringView relativePath, const WalkCallbackEx& callback, void* user,
                     uint32_t kinds, bool recursive, bool includeHidden) {
    if (absolutePath.empty() || !callback || kinds == 0) return false;
    bool listed = false;
    const std::vector<EnvDirEntry> entries = sortedListing(absolutePath, listed);
    if (!listed) return true;
    for (const EnvDirEntry& en : entries) {
        if (en.hidden && !includeHidden) continue;
        // kind is 0 for a directory and 1 for anything else.
        const int kind = en.isDir ? 0 : 1;
        if (!(kinds & (en.isDir ? WALK_DIRECTORIES : WALK_FILES))) continue;
        const WString abs = addSlash(absolutePath) + en.name;
        const WString rel = joinRelative(relativePath, en.name);
        // 0 stops the walk; 1 on a directory lets the walk descend into it; any other value
        // continues without descending.
        const int r = callback(kind, abs, rel, en.name, user);
        if (r == 0) return false;
        if (en.isDir && r == 1 && recursive && !en.isLink &&
            !walkDirectoryEx(abs, rel, callback, user, kinds, recursive, includeHidden))
            return false;
    }
    return true;
}

bool isSafeEntryName(WStringView entry) {
    if (entry.empty() || entry[0] == u'\\' || entry[0] == u'/') return false;
    // A zero character or ':' anywhere is refused, which rules out drive prefixes such as "C:".
    for (WChar c : entry)
        if (c == 0 || c == u':') return false;
    size_t start = 0;
    // Parts are split on both separators; start may reach the size, so a trailing separator yields
    // one empty part, which passes.
    while (start <= entry.size()) {
        size_t end = entry.find_first_of(u"\\/", start);
        if (end == WStringView::npos) end = entry.size();
        const WStringView part = entry.substr(start, end - start);
        // "..", and names Windows would read as ".." ("...", ".. ").
        size_t dots = 0;
        bool onlyDotsAndBlanks = !part.empty();
        for (WChar c : part) {
            if (c == u'.')
                ++dots;
            else if (c != u' ')
                onlyDotsAndBlanks = false;
        }
        // "a/../b", "a/.../b" and "a/. ./b" are refused, while "." and "a.b" pass.
        if (onlyDotsAndBlanks && dots >= 2) return false;
        start = end + 1;
    }
    return true;
}

WString entryToHostPath(WStringView entry, const PathRules& rules) {
    WString s(entry);
    for (auto& c : s)
        if (c == u'\\' || c == u'/') c = rules.separator;
    return s;
}

WString joinEntryPath(WStringView directory, WStringView entry, const PathRules& rules) {
    return addSlash(directory, rules) + entryToHostPath(entry, rules);
}

} // namespace kest
