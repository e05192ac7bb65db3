#pragma once
// Path utilities. Paths use the host's separator ("/" on POSIX, "\" on
// Windows). The pure string functions take a PathRules so that both rule
// sets can be exercised on any host; the default is the host's.
//
// Conventions:
//  - A path is absolute on POSIX when it begins with "/"; on Windows when it
//    is at least 3 characters long and begins with "\" or has ":" as its
//    second character ("C:\x", "C:x", "\\srv\s"; not "C:").
//  - Relative paths are resolved against the executable's directory.
//  - Directory results carry no trailing separator.
//  - Entry names inside packages always use "\"; entryToHostPath turns one
//    into a host relative path.
#include <cstdint>
#include <functional>

#include "kest/base/String.h"

namespace kest {

struct PathRules {
    WChar separator; // the separator of the rule set
    WChar foreign;   // the other slash, turned into separator by normalising
    bool windows;    // drive letters and Windows absolute-path rules
};

inline constexpr PathRules kPosixPathRules{u'/', u'\\', false};
inline constexpr PathRules kWin32PathRules{u'\\', u'/', true};
#ifdef _WIN32
inline constexpr const PathRules& kHostPathRules = kWin32PathRules;
#else
inline constexpr const PathRules& kHostPathRules = kPosixPathRules;
#endif
inline constexpr WChar kPathSeparator = kHostPathRules.separator;

// A path text with a flag telling whether it names a file (true) or a
// directory (false).
class PathString {
public:
    PathString() = default;
    // The text as given.
    PathString(WStringView text, bool namesFile, const PathRules& rules = kHostPathRules)
        : m_text(text), m_namesFile(namesFile), m_rules(&rules) {}
    // The text normalised when asked: every foreign slash becomes the separator.
    PathString(WStringView text, bool namesFile, bool normalise, const PathRules& rules = kHostPathRules);

    const WString& str() const { return m_text; }
    WString& text() { return m_text; }
    bool namesFile() const { return m_namesFile; }
    void setNamesFile(bool namesFile) { m_namesFile = namesFile; }
    bool empty() const { return m_text.empty(); }
    const PathRules& rules() const { return *m_rules; }

    // For a directory path first removes one trailing separator (changing
    // the path itself); then the text before the last separator, or empty.
    WString parentDir();
    // File name without directory and extension for a file path; empty for
    // a directory path.
    WString fileTitle() const;
    // Removes one trailing separator if there is one.
    void removeTrailingSlash();

private:
    WString m_text;
    bool m_namesFile = false;
    const PathRules* m_rules = &kHostPathRules;
};

// A string is valid when it is non-empty.
inline bool stringIsValid(WStringView s) {
    return !s.empty();
}

// Appends the separator unless the text already ends with one.
WString addSlash(WStringView text, const PathRules& rules = kHostPathRules);
bool isAbsolutePath(WStringView path, const PathRules& rules = kHostPathRules);
// Resolves path against base (pure): empty -> base; absolute -> unchanged;
// otherwise addSlash(base) + path.
WString resolvePath(WStringView path, WStringView base, const PathRules& rules = kHostPathRules);
// The work directory cut at its last "<sep>bin" (case-insensitive), as
// getRootDir computes it.
WString rootDirOf(WStringView workDir, const PathRules& rules = kHostPathRules);

// The executable's directory (cached once found; empty when unknown).
WString getWorkDir();
// The executable's directory without its last "/bin" component and the rest.
WString getRootDir();
// Forgets the cached work and root directories (tests that install an Env
// with another executable path).
void resetWorkDirCache();
// Resolves path against getWorkDir() in place.
void makeAbsolutePath(WString& path);

// Attribute bits (EnvAttributes) of the absolute path; false when missing.
bool getPathAttributes(WStringView path, uint32_t& attributes);
// Something (file or directory) exists at the absolute path.
bool isFile(WStringView path);
// A directory exists at the absolute path.
bool isDirectory(WStringView path);
// A directory exists at the path used as given.
bool directoryExists(WStringView path);

bool createDirectoryRecursive(WStringView absolutePath);
// Removes the directory and everything in it. Paths of 3 characters or
// fewer (roots) are refused. Links are removed, never followed.
bool removeDirectoryRecursive(WStringView absolutePath);

enum WalkKinds : uint32_t { WALK_FILES = 0x1, WALK_DIRECTORIES = 0x2 };
// (absolute path, relative path, user data) -> false stops the walk.
using WalkCallback = std::function<bool(const WString& absolutePath, const WString& relativePath, void* user)>;
// (kind 0 directory / 1 file, absolute path, relative path, entry name, user
// data) -> 0 stops; for a directory 1 descends (when recursive), any other
// non-zero value goes on without descending.
using WalkCallbackEx = std::function<int(int kind, const WString& absolutePath, const WString& relativePath,
                                         const WString& name, void* user)>;

// Depth-first walk; hidden entries are skipped; directories are reported
// and entered only when kinds has WALK_DIRECTORIES. Links to directories are
// reported but not entered.
bool walkDirectory(WStringView absolutePath, WStringView relativePath, const WalkCallback& directoryCallback,
                   const WalkCallback& fileCallback, void* user, uint32_t kinds, bool recursive);
bool walkDirectoryEx(WStringView absolutePath, WStringView relativePath, const WalkCallbackEx& callback, void* user,
                     uint32_t kinds, bool recursive, bool includeHidden);

// Package entry names.
// True when the entry name can be joined below a directory without leaving
// it: not empty, no root, drive or "\\" prefix, no ".." component, no NUL.
bool isSafeEntryName(WStringView entry);
// The entry name with its separators ("\" and "/") turned into the host's.
WString entryToHostPath(WStringView entry, const PathRules& rules = kHostPathRules);
// addSlash(directory) + entryToHostPath(entry).
WString joinEntryPath(WStringView directory, WStringView entry, const PathRules& rules = kHostPathRules);

} // namespace kest
