// Finding entries: the bisection of the sorted hash table, and block entries.
#include "PkgOperation.h"
#include "kest/base/Trace.h"
#include "kest/codec/PkgCrypt.h"

namespace kest {

namespace {

// The order of the hash table; equal keys are handled by the caller.
inline bool keyLess(const tagPkgHashKey& a, const tagPkgHashKey& b) {
    if (a.name0 != b.name0) return a.name0 < b.name0;
    if (a.name1 != b.name1) return a.name1 < b.name1;
    return a.name2 < b.name2;
}

} // namespace

int32_t PkgOperation::findHashIndex(const tagPkgHashKey& key) const {
    int32_t low = 0;
    int32_t high = int32_t(m_aHash.size()) - 1;
    while (high >= low) {
        const int32_t mid = low + (high - low) / 2;
        const tagPkgHashKey& k = m_aHash[size_t(mid)].key;
        if (key == k) return mid;
        if (keyLess(key, k))
            high = mid - 1;
        else
            low = mid + 1;
    }
    return -low - 1;
}

bool PkgOperation::insertHashKey(const tagPkgHashKey& key, uint32_t blkIndex) {
    const int32_t i = findHashIndex(key);
    if (i >= 0) {
        m_aHash[size_t(i)] = PkgHashEntry{key, blkIndex};
    } else {
        m_aHash.insert(m_aHash.begin() + (-i - 1), PkgHashEntry{key, blkIndex});
    }
    return true;
}

void PkgOperation::appendFileName(const WString& name) { m_aFileList.push_back(name); }

int32_t PkgOperation::findFile(const WString& name) {
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    settleHashTable();
    const tagPkgHashKey key{hashName(name, 0), hashName(name, 1), hashName(name, 2)};
    const int32_t i = findHashIndex(key);
    return i >= 0 ? i : -1;
}

const PkgBlockEntry* PkgOperation::getBlockEntry(const WString& name) {
    const int32_t i = findFile(name);
    if (i < 0) return nullptr;
    const uint32_t index = m_aHash[size_t(i)].blkIndex;
    KEST_ASSERT(index < m_aBlock.size());
    if (index >= m_aBlock.size()) return nullptr;
    return &m_aBlock[index];
}

} // namespace kest
