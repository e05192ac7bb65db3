// Renaming and removing entries, one by one or below a directory prefix.
// No data moves: a rename changes a list line and re-keys a hash entry, a
// remove clears BLOCK_EXISTS. The public operations end with a flush.
#include "PkgOperation.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"
#include "kest/codec/PkgCrypt.h"

namespace kest {

namespace {

bool isValidString(const WString& s) {
    return !s.empty();
}

tagPkgHashKey keyOf(const WString& name) {
    return hashNameKey(name);
}

// One trailing backslash removed.
WString withoutTrailingSlash(const WString& dir) {
    if (!dir.empty() && dir.back() == u'\\') return dir.substr(0, dir.size() - 1);
    return dir;
}

// An entry is below dir when its name continues dir (without regard to the
// case of ASCII letters) with a backslash.
bool isBelow(const WString& name, const WString& dir) {
    return name.size() > dir.size() && name[dir.size()] == u'\\' &&
           equalsNoCase(WStringView(name).substr(0, dir.size()), dir);
}

} // namespace

bool PkgOperation::renameEntry(const WString& name, const WString& newName, bool flush) {
    KEST_ASSERT(isValidString(name));
    KEST_ASSERT(isValidString(newName));
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!isPackageOpen() || name.empty() || refuseWriting(u"renameFile")) return false;
    const int32_t pos = findFile(name);
    if (pos < 0) return false;
    const uint32_t index = m_aHash[size_t(pos)].blkIndex;
    KEST_ASSERT(index < m_aBlock.size());
    if (index >= m_aBlock.size() || !m_aBlock[index].exists()) return false;
    KEST_ASSERT(m_aFileList.size() > 0);
    if (index >= m_aFileList.size()) return false;
    KEST_ASSERT(equalsNoCase(m_aFileList[index], name));
    // The new name must survive the list file like any added name.
    if (!checkEntryName(newName, u"renameFile")) return false;

    m_aFileList[index] = newName;
    m_aHash.erase(m_aHash.begin() + pos);
    insertHashKey(keyOf(newName), index);
    m_dirty = true;
    if (!flush) return true;
    m_filePos = m_header.dataEnd;
    seekPackage(m_filePos);
    return flushPackage();
}

bool PkgOperation::removeEntry(const WString& name, bool flush) {
    KEST_ASSERT(isValidString(name));
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!isPackageOpen() || name.empty() || refuseWriting(u"removeFile")) return false;
    const int32_t pos = findFile(name);
    if (pos < 0) return false;
    const uint32_t index = m_aHash[size_t(pos)].blkIndex;
    KEST_ASSERT(index < m_aBlock.size());
    if (index >= m_aBlock.size()) return false;
    m_aBlock[index].flags &= ~BLOCK_EXISTS;
    m_dirty = true;
    if (!flush) return true;
    m_filePos = m_header.dataEnd;
    seekPackage(m_filePos);
    return flushPackage();
}

bool PkgOperation::renameFile(const WString& name, const WString& newName) {
    return renameEntry(name, newName, true);
}

bool PkgOperation::removeFile(const WString& name) {
    return removeEntry(name, true);
}

bool PkgOperation::renameDirectory(const WString& dir, const WString& newDir) {
    KEST_ASSERT(isValidString(dir));
    KEST_ASSERT(isValidString(newDir));
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    const WString from = withoutTrailingSlash(dir);
    const WString to = withoutTrailingSlash(newDir);
    if (!isPackageOpen() || from.empty() || to.empty() || refuseWriting(u"renameDirectory")) return false;
    for (size_t i = 0; i < m_aFileList.size(); ++i) {
        const WString line = m_aFileList[i];
        if (isBelow(line, from)) renameEntry(line, to + line.substr(from.size()), false);
    }
    m_filePos = m_header.dataEnd;
    seekPackage(m_filePos);
    return flushPackage();
}

bool PkgOperation::removeDirectory(const WString& relativeDir) {
    KEST_ASSERT(isValidString(relativeDir));
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    const WString dir = withoutTrailingSlash(relativeDir);
    if (!isPackageOpen() || dir.empty() || refuseWriting(u"removeDirectory")) return false;
    for (size_t i = 0; i < m_aFileList.size(); ++i) {
        const WString line = m_aFileList[i];
        if (isBelow(line, dir)) removeEntry(line, false);
    }
    m_filePos = m_header.dataEnd;
    seekPackage(m_filePos);
    return flushPackage();
}

} // namespace kest
