// The list-file line reader: arbitrary list-file text inside a sound
// package of 1 to 16 blocks, read into the name list when the package
// opens; the same text through the streams' line reader.
// Input: 1 byte block count, then the list-file bytes.
#include "FuzzCommon.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/stream/MemStream.h"

namespace {

// Appends the record's bytes as they lie in memory, so the package gets host byte order and any
// padding the type carries.
template <class T>
void append(std::vector<uint8_t>& out, const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    out.insert(out.end(), p, p + sizeof record);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    // Between 1 and 16 block entries: a first byte of 19 gives 19 % 16 + 1 = 4.
    const uint32_t blocks = data[0] % 16 + 1;
    const uint32_t listSize = uint32_t(size - 1);
    const uint8_t* list = data + 1;

    // Zeroed room for the header, overwritten last once the table offsets are known.
    std::vector<uint8_t> pkg(sizeof(kest::PkgHeader));
    // The list-file chunk: its BlockInfo, whose size counts the chunk header plus the text, then
    // the text itself.
    append(pkg, kest::BlockInfo{kest::PKG_CHUNK_HEADER_SIZE + listSize, 0, 0});
    pkg.insert(pkg.end(), list, list + listSize);

    std::vector<kest::PkgBlockEntry> blockTable(blocks, kest::PkgBlockEntry{});
    // Only entry 0 is filled, with PKG_HEADER_SIZE and listSize twice; the other entries stay
    // zeroed.
    blockTable[0] = kest::PkgBlockEntry{kest::BLOCK_EXISTS, kest::PKG_HEADER_SIZE, listSize, listSize, 0};
    kest::PkgHashEntry hash{kest::makePkgHashKey(kest::PKG_LISTFILE_NAME), 0};
    // Both tables are encrypted in place before they are appended, each keyed by the hash of its
    // own table key name.
    kest::encryptBuffer(blockTable.data(), blocks * kest::PKG_BLOCK_ENTRY_SIZE,
                        kest::hashName(kest::PKG_BLOCK_TABLE_KEY_NAME, 3), kest::PKG_TABLE_CIPHER_MASK);
    kest::encryptBuffer(&hash, sizeof hash, kest::hashName(kest::PKG_HASH_TABLE_KEY_NAME, 3),
                        kest::PKG_TABLE_CIPHER_MASK);

    kest::PkgHeader h{};
    h.magic = kest::PKG_MAGIC;
    h.version = kest::PKG_VERSION;
    h.headerSize = kest::PKG_HEADER_SIZE;
    h.dataEnd = kest::PKG_HEADER_SIZE;
    h.blockTableOffset = uint32_t(pkg.size());
    h.blockTableSize = blocks * kest::PKG_BLOCK_ENTRY_SIZE;
    for (const auto& b : blockTable) append(pkg, b);
    h.hashTableOffset = uint32_t(pkg.size());
    h.hashTableSize = kest::PKG_HASH_ENTRY_SIZE;
    append(pkg, hash);
    h.archiveSize = uint32_t(pkg.size());
    std::memcpy(pkg.data(), &h, sizeof h);

    kest::PkgOperationPtr op(kest::createPkgOperation());
    if (op->openPackage(pkg.data(), uint32_t(pkg.size()))) {
        volatile size_t sink = 0;
        for (const kest::WString& name : op->getFileList()) {
            sink = sink + name.size();
            if (!name.empty()) sink = sink + name.back() + op->findFile(name);
        }
        fuzz::readEveryEntry(*op);
    }
    // Called whether or not the open succeeded.
    op->closePackage();

    // The same bytes are read again by the plain memory line reader, apart from any package.
    std::vector<uint8_t> text(list, list + listSize);
    kest::MemoryStream ms(text.data(), listSize, 0);
    fuzz::drainStream(ms);
    return 0;
}
