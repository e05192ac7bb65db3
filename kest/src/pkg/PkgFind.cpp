// Finding entries: the bisection of the sorted hash table, block entries,
// and the view of the loaded tables that tools look at.
#include <new>

#include "PkgOperation.h"
#include "kest/base/Trace.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/pkg/PkgStream.h"

namespace kest {

namespace {

// The order of the hash table; equal keys are handled by the caller.
inline bool keyLess(const tagPkgHashKey& a, const tagPkgHashKey& b) {
    if (a.name0 != b.name0) return a.name0 < b.name0;
    if (a.name1 != b.name1) return a.name1 < b.name1;
    return a.name2 < b.name2;
}

} // namespace

// The keys are name hashes, spread evenly over 32 bits, so the place of a
// key is guessed from its first field between the fields at the ends of
// the range: at 100,000 entries a handful of probes, where bisection takes
// seventeen, most of them cache misses. Every guess is followed by a
// bisection step, so keys that are not spread evenly cost at most twice
// the bisection.
int32_t PkgOperation::findHashIndex(const tagPkgHashKey& key) const {
    int32_t low = 0;
    int32_t high = int32_t(m_aHash.size()) - 1;
    bool guess = true;
    while (high >= low) {
        int32_t mid = low + (high - low) / 2;
        if (guess && high - low > 8) {
            const uint32_t first = m_aHash[size_t(low)].key.name0;
            const uint32_t last = m_aHash[size_t(high)].key.name0;
            if (key.name0 <= first)
                mid = low;
            else if (key.name0 >= last)
                mid = high;
            else
                mid = low + int32_t(uint64_t(key.name0 - first) * uint32_t(high - low) / (last - first));
        }
        guess = !guess;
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

void PkgOperation::appendFileName(const WString& name) {
    m_aFileList.push_back(name);
}

int32_t PkgOperation::findFile(const WString& name) {
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    settleHashTable();
    const tagPkgHashKey key = hashNameKey(name);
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

// ---- layout --------------------------------------------------------------

IPkgLayout& PkgOperation::layout() {
    return *this;
}

const PkgHeader& PkgOperation::header() {
    return m_header;
}

const std::vector<PkgBlockEntry>& PkgOperation::blockTable() {
    return m_aBlock;
}

const std::vector<PkgHashEntry>& PkgOperation::hashTable() {
    settleHashTable();
    return m_aHash;
}

bool PkgOperation::openedFromBackup() {
    return m_restored;
}

StreamRef PkgOperation::getBlockRawReader(uint32_t index) {
    if (index >= m_aBlock.size() || !m_fsPkg) return StreamRef();
    return StreamRef(new (std::nothrow) PkgReader(m_fsPkg, m_aBlock[index]));
}

StreamRef PkgOperation::getBlockReader(uint32_t index) {
    if (index >= m_aBlock.size() || !m_aBlock[index].exists() || !m_fsPkg) return StreamRef();
    if (m_aBlock[index].fSize > PKG_MEMORY_LIMIT) {
        StreamRef chain = innerGetReader(index, nullptr, nullptr, false);
        if (!chain || !chain->open(OpenRead | ShareRead | OpenExisting)) return StreamRef();
        return chain;
    }
    auto* whole = new (std::nothrow) PkgStream();
    StreamRef ref(whole);
    if (!whole || !whole->setStreamInfo(m_fsPkg, m_aBlock[index]) || !whole->open(OpenRead | ShareRead | OpenExisting))
        return StreamRef();
    return ref;
}

} // namespace kest
