#pragma once
// On-disk records of the MPK package format. Every field is an unsigned
// 32-bit little-endian integer; the records are read and written as raw
// bytes, so their layout is fixed by the static_asserts below.
//
// Layout of a package:
//   PkgHeader (40) | data area (chunks) | list-file chunk at dataEnd |
//   block table (20 per entry) | hash table (16 per entry) | archiveSize
#include <bit>
#include <cstdint>

namespace kest {

static_assert(std::endian::native == std::endian::little, "package records are stored in host byte order");

constexpr uint32_t PKG_MAGIC = 0x1A4B504D;   // "MPK" 0x1A
constexpr uint32_t PKG_VERSION = 0x30303032; // "2000"
constexpr uint32_t PKG_HEADER_SIZE = 40;
constexpr uint32_t PKG_BLOCK_ENTRY_SIZE = 20;
constexpr uint32_t PKG_HASH_ENTRY_SIZE = 16;
constexpr uint32_t PKG_CHUNK_HEADER_SIZE = 12;

// Low byte of PkgHeader::reserved: bit 0 is set while an update is in
// progress (a backup of the tables lies beside the package).
constexpr uint32_t PKG_RESERVED_UPDATING = 0x01;
constexpr uint32_t PKG_RESERVED_LOW_MASK = 0xFF;

// The list of entry names, always block index 0.
constexpr char16_t PKG_LISTFILE_NAME[] = u"(listfile)";
// Suffix of the backup file written beside a package during a merge.
constexpr char16_t PKG_BACKUP_SUFFIX[] = u".bak";

// Strings whose name hash of type 3 serves as cipher key.
constexpr char16_t PKG_BLOCK_TABLE_KEY_NAME[] = u"FRAME_INDEX";
constexpr char16_t PKG_HASH_TABLE_KEY_NAME[] = u"KEYS_INDEX";
constexpr char16_t PKG_DATA_KEY_NAME[] = u"WORK_SPACING";
// Cipher mask of the block and hash tables (the byte substitution).
constexpr uint32_t PKG_TABLE_CIPHER_MASK = 0x2;

#pragma pack(push, 1)

struct PkgHeader {
    uint32_t magic;       // PKG_MAGIC
    uint32_t version;     // PKG_VERSION
    uint32_t archiveSize; // end of the hash table = size of the package
    uint32_t headerSize;  // always 40
    uint32_t hashTableOffset;
    uint32_t hashTableSize; // 16 x entries
    uint32_t blockTableOffset;
    uint32_t blockTableSize; // 20 x entries
    uint32_t dataEnd;        // start of the list-file chunk, append point
    uint32_t reserved;       // low byte bit 0: update in progress

    bool isUpdating() const { return (reserved & PKG_RESERVED_LOW_MASK) != 0; }
    uint32_t blockCount() const { return blockTableSize / PKG_BLOCK_ENTRY_SIZE; }
    uint32_t hashCount() const { return hashTableSize / PKG_HASH_ENTRY_SIZE; }
};

// Header of one chunk of an entry's packed data, followed by size - 12
// payload bytes. Never enciphered.
struct BlockInfo {
    uint32_t size;    // including these 12 bytes
    uint32_t prevPos; // previous chunk of the entry, 0 in the first
    uint32_t nextPos; // next chunk of the entry, 0 in the last
};

// Block flag bits.
constexpr uint32_t BLOCK_EXISTS = 0x00000001;
constexpr uint32_t BLOCK_REPLACED = 0x00000002;
constexpr uint32_t BLOCK_KEPT = 0x00000004;
constexpr uint32_t BLOCK_WRITTEN = 0x00000010;
constexpr uint32_t BLOCK_COMPRESSED = 0x00000F00;
constexpr uint32_t BLOCK_ENCRYPTED = 0x0000F000;
constexpr uint32_t BLOCK_UPDATE_COUNT = 0x00FF0000;
constexpr uint32_t BLOCK_GENERATION = 0xFF000000;

constexpr uint32_t BLOCK_COMPRESS_SHIFT = 8;
constexpr uint32_t BLOCK_ENCRYPT_SHIFT = 12;
constexpr uint32_t BLOCK_UPDATE_COUNT_SHIFT = 16;
constexpr uint32_t BLOCK_GENERATION_SHIFT = 24;

constexpr uint32_t blockCompressMethod(uint32_t flags) {
    return (flags >> BLOCK_COMPRESS_SHIFT) & 0xF;
}
constexpr uint32_t blockEncryptMask(uint32_t flags) {
    return (flags >> BLOCK_ENCRYPT_SHIFT) & 0xF;
}
constexpr uint32_t blockUpdateCount(uint32_t flags) {
    return (flags >> BLOCK_UPDATE_COUNT_SHIFT) & 0xFF;
}
constexpr uint32_t blockGeneration(uint32_t flags) {
    return flags >> BLOCK_GENERATION_SHIFT;
}
// The method and mask bits of a flags word.
constexpr uint32_t blockCodecFlags(uint32_t method, uint32_t mask) {
    return ((mask & 0xF) << BLOCK_ENCRYPT_SHIFT) | ((method & 0xF) << BLOCK_COMPRESS_SHIFT);
}

// Block table entry; its position in the table is the block index.
struct PkgBlockEntry {
    uint32_t flags;
    uint32_t fOffset; // first chunk, >= 40 for an entry with data
    uint32_t fSize;   // unpacked size
    uint32_t cSize;   // packed size (= fSize when not compressed)
    uint32_t key;     // keystream cipher key

    bool exists() const { return (flags & BLOCK_EXISTS) != 0; }
    uint32_t compressMethod() const { return blockCompressMethod(flags); }
    uint32_t encryptMask() const { return blockEncryptMask(flags); }
};

// The three name hashes (types 0, 1, 2) that identify an entry.
struct tagPkgHashKey {
    uint32_t name0;
    uint32_t name1;
    uint32_t name2;

    bool operator==(const tagPkgHashKey& o) const { return name0 == o.name0 && name1 == o.name1 && name2 == o.name2; }
    bool operator!=(const tagPkgHashKey& o) const { return !(*this == o); }
    // Orders by name0, name1, name2. Ordering two equal keys is a caller
    // error (the table never holds two): it is traced as a warning and an
    // assertion and yields false.
    bool operator<(const tagPkgHashKey& o) const;
};

// Hash table entry; the table is sorted by key.
struct PkgHashEntry {
    tagPkgHashKey key;
    uint32_t blkIndex;
};

constexpr uint32_t EFSH_MAGIC = 0x48534645; // "EFSH"
constexpr uint32_t EFSH_VERSION = 1;

// Header of an EFSH file: one entry packed on its own, followed by its
// packed data (file size - 16 bytes).
struct EfshHeader {
    uint32_t magic;   // EFSH_MAGIC
    uint32_t version; // EFSH_VERSION
    uint32_t flags;   // blockCodecFlags(method, mask) as applied
    uint32_t size;    // unpacked size
};

#pragma pack(pop)

static_assert(sizeof(PkgHeader) == PKG_HEADER_SIZE);
static_assert(sizeof(BlockInfo) == PKG_CHUNK_HEADER_SIZE);
static_assert(sizeof(PkgBlockEntry) == PKG_BLOCK_ENTRY_SIZE);
static_assert(sizeof(tagPkgHashKey) == 12);
static_assert(sizeof(PkgHashEntry) == PKG_HASH_ENTRY_SIZE);
static_assert(sizeof(EfshHeader) == 16);

// The header check: true when h describes a well-formed table layout.
// The checks run in this order, the first failure rejecting the header:
// magic and version; headerSize 40 and archiveSize > 40; 40 <= dataEnd <
// blockTableOffset; blockTableOffset < hashTableOffset; block table size
// non-zero, exactly the gap to the hash table and a multiple of 20;
// hashTableOffset < archiveSize; hash table size non-zero, exactly the rest
// of the archive and a multiple of 16. `reserved` is not looked at.
constexpr bool checkPkgHeader(const PkgHeader& h) {
    if (h.magic != PKG_MAGIC || h.version != PKG_VERSION) return false;
    if (h.headerSize != PKG_HEADER_SIZE || h.archiveSize <= PKG_HEADER_SIZE) return false;
    if (h.dataEnd < h.headerSize || h.dataEnd >= h.blockTableOffset) return false;
    if (h.blockTableOffset >= h.hashTableOffset) return false;
    if (h.blockTableSize == 0 || h.blockTableSize != h.hashTableOffset - h.blockTableOffset ||
        h.blockTableSize % PKG_BLOCK_ENTRY_SIZE != 0)
        return false;
    if (h.hashTableOffset >= h.archiveSize) return false;
    if (h.hashTableSize == 0 || h.hashTableSize != h.archiveSize - h.hashTableOffset ||
        h.hashTableSize % PKG_HASH_ENTRY_SIZE != 0)
        return false;
    return true;
}

// Backup file of a package under update (package path + ".bak"):
//   the 40 header bytes as read from the package |
//   the package's bytes from dataEnd to archiveSize (list-file chunk,
//   enciphered block table, enciphered hash table).
// Its length is 40 + archiveSize - dataEnd.
constexpr uint32_t pkgBackupLength(const PkgHeader& h) {
    return PKG_HEADER_SIZE + (h.archiveSize - h.dataEnd);
}

// The header through which a backup of `backupLength` bytes is read: the
// tables lie at the end of the backup and the list-file chunk at 40.
// archiveSize keeps the package's value. Returns false when the backup is
// too short to hold the tables and a chunk header; `out` is then
// unspecified.
constexpr bool pkgBackupLayout(const PkgHeader& h, uint32_t backupLength, PkgHeader& out) {
    out = h;
    const uint64_t tables = uint64_t(h.hashTableSize) + h.blockTableSize;
    if (uint64_t(backupLength) < tables + PKG_HEADER_SIZE + PKG_CHUNK_HEADER_SIZE) return false;
    out.hashTableOffset = backupLength - h.hashTableSize;
    out.blockTableOffset = out.hashTableOffset - h.blockTableSize;
    out.dataEnd = PKG_HEADER_SIZE;
    return true;
}

// The hash key of an entry name (name hashes of types 0, 1 and 2).
tagPkgHashKey makePkgHashKey(const char16_t* name);

} // namespace kest
