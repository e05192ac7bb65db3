#pragma once
// The package object. Its implementation is split by concern:
//   PkgOpen.cpp     construction, settings, open/reset, tables, list file, restore
//   PkgFind.cpp     hash lookup and block entries
//   PkgRead.cpp     openFile, getRawReader
//   PkgExtract.cpp  extraction and decoded readers
//   the writing files: adding, flushing, merging, updating flag and backup,
//   rename/remove, cleaning.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kest/base/Env.h"
#include "kest/base/String.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgTree.h"
#include "kest/pkg/PkgStruct.h"
#include "kest/stream/Stream.h"

namespace kest {

class FileStream;

// Unpacked entries up to this size are extracted in memory; larger ones are
// streamed.
constexpr uint32_t PKG_MEMORY_LIMIT = 0xA00000; // 10 MiB
// Longest name a list-file line yields (a 512-character line buffer).
constexpr uint32_t PKG_MAX_NAME_CHARS = 511;

struct PkgHashKeyHasher {
    size_t operator()(const tagPkgHashKey& k) const noexcept {
        return size_t((uint64_t(k.name0) << 32 | k.name1) ^ (uint64_t(k.name2) * 0x9E3779B97F4A7C15ull));
    }
};

// Hash entries not yet in the sorted table: key -> block index, kept in one
// flat array (open addressing), so that a look-up costs a single probe of
// memory in the common case and an insert allocates nothing.
class PendingKeys {
public:
    bool empty() const { return m_count == 0; }
    size_t size() const { return m_count; }
    void clear();
    // Room for n keys in all without growing.
    void reserve(size_t n);
    // Inserts the key, or gives a present key the new index.
    void set(const tagPkgHashKey& key, uint32_t index);
    // The key's index, or -1.
    int64_t find(const tagPkgHashKey& key) const;
    // Removes every key for which drop(key) is true.
    template <class F>
    void removeIf(F drop) {
        std::vector<Slot> kept;
        for (const Slot& s : m_slots)
            if (s.index != EMPTY && !drop(s.key)) kept.push_back(s);
        clear();
        for (const Slot& s : kept) set(s.key, s.index);
    }
    template <class F>
    void forEach(F f) const {
        for (const Slot& s : m_slots)
            if (s.index != EMPTY) f(s.key, s.index);
    }

private:
    static constexpr uint32_t EMPTY = UINT32_MAX; // block indices never reach it
    struct Slot {
        tagPkgHashKey key;
        uint32_t index;
    };
    size_t slotOf(const tagPkgHashKey& key) const;
    void grow(size_t slots);
    std::vector<Slot> m_slots; // a power of two in size, at most half full
    size_t m_count = 0;
};

// The reader chain over an entry's packed bytes: a PkgReader, wrapped in a
// decrypting stream when the entry is enciphered and in a decompressing
// stream when it is compressed. Not opened.
StreamRef makeDecodingChain(Stream* pkg, const PkgBlockEntry& block);
// The class name of a stream of the reader chain, for messages.
WString streamClassName(Stream* stream);

// Files to add, in order: a directory tree found by a walk, or a list.
struct PkgTreeFiles {
    struct File {
        WString name; // entry name
        WString leaf; // below its directory (dir >= 0), or the whole host path
        int32_t dir = -1;
    };
    std::vector<File> files;
    // Directories of the walk: host path, and the path below the root
    // (empty for the root itself).
    std::vector<std::pair<WString, WString>> dirs;
    // The walk's root held open; null for a list of paths.
    std::unique_ptr<EnvDirectory> root;

    // The host path of file i, for messages and opening by path.
    WString pathOf(size_t i) const;
};

// Opens the files of a tree below their directory, keeping the directory of
// the last file open. One per thread.
class PkgTreeOpener {
public:
    explicit PkgTreeOpener(const PkgTreeFiles& tree) : m_tree(tree) {}
    // File i opened for reading once (no share-mode checks); null on failure.
    std::unique_ptr<EnvFile> open(size_t i);
    const PkgTreeFiles& tree() const { return m_tree; }

private:
    const PkgTreeFiles& m_tree;
    int32_t m_dir = -1;
    std::unique_ptr<EnvDirectory> m_handle;
};

class PkgOperation final : public IPkgOperation, public IPkgLayout {
public:
    PkgOperation();
    ~PkgOperation() override;

    // ---- IPkgOperation, in slot order -------------------------------------
    bool createPackage(const WChar* srcDir, const WString& pkgPath, uint32_t encryptFlags,
                       uint32_t compressFlags) override;
    bool createPackage(const WString& pkgPath) override;
    bool openPackage(StreamRef stream) override;
    bool openPackage(const uint8_t* data, uint32_t size) override;
    bool openPackage(const WString& filename) override;
    bool extractAll(const WChar* dir) override;
    bool closePackage() override;
    bool addFile(const WString& name, const WString& filePath, bool replace, bool flush) override;
    bool addBuffer(const WString& name, const uint8_t* data, uint32_t size, bool replace, bool flush) override;
    int32_t findFile(const WString& name) override;
    const PkgBlockEntry* getBlockEntry(const WString& name) override;
    PkgStream* openFile(const WString& name) override;
    bool extractFile(const WString& name, const WChar* path, uint32_t encryptFlags, uint32_t compressFlags) override;
    bool extractFileTo(const WString& name, const WChar* dir, uint32_t encryptFlags, uint32_t compressFlags) override;
    bool renameFile(const WString& name, const WString& newName) override;
    bool removeFile(const WString& name) override;
    bool addDirectory(const WString& dir, const WString& prefix, int32_t unused) override;
    bool mergePackage(const WString& path, int32_t flag, const PkgProgress& progress) override;
    bool extractDirectory(const WChar* relativeDir, const WChar* dir, uint32_t encryptFlags,
                          uint32_t compressFlags) override;
    bool renameDirectory(const WString& dir, const WString& newDir) override;
    bool removeDirectory(const WString& relativeDir) override;
    const std::vector<WString>& getFileList() override;
    uint32_t addEncryptFlags(uint32_t bits) override;
    uint32_t removeEncryptFlags(uint32_t bits) override;
    uint32_t getEncryptFlags() override;
    uint32_t setEncryptFlags(uint32_t value) override;
    uint32_t addCompressFlags(uint32_t bits) override;
    uint32_t removeCompressFlags(uint32_t bits) override;
    uint32_t getCompressFlags() override;
    uint32_t setCompressFlags(uint32_t value) override;
    void setCheckRatio(bool check) override;
    void release() override;
    bool mergePackage(const uint8_t* data, uint32_t size, int32_t flag, const PkgProgress& progress) override;
    bool flushPackage() override;
    float getWasteRatio() override;
    bool getCheckRatio() override;
    void setRatio(float value) override;
    float getRatio() override;
    void appendError(const WString& text) override;
    const WString& getErrorText() override;
    StreamRef getReader(const WString& name, const ReaderProgress& progress) override;
    bool mergePackage(StreamRef stream, int32_t flag, const PkgProgress& progress) override;
    StreamRef getRawReader(const WString& name) override;
    bool openPackageForReading(const WString& filename) override;
    // Like openPackageForReading, but shared with readers only: for an
    // operation that replaces the package with a copy of it.
    bool openPackageForCopying(const WString& filename);
    IPkgLayout& layout() override;

    // ---- IPkgLayout (PkgFind.cpp) -----------------------------------------
    const PkgHeader& header() override;
    const std::vector<PkgBlockEntry>& blockTable() override;
    const std::vector<PkgHashEntry>& hashTable() override;
    bool openedFromBackup() override;
    StreamRef getBlockRawReader(uint32_t index) override;
    StreamRef getBlockReader(uint32_t index) override;

    // ---- opening and tables (PkgOpen.cpp) ---------------------------------
    // Internal close: releases an owned package stream, empties the tables
    // and names; keeps the settings, the error text and m_restored.
    void reset();
    bool readBlockTable();
    bool readHashTable();
    // Appends one name per block entry to m_aFileList.
    bool readFileList();
    // Loads header, tables and names from the backup of an interrupted update.
    bool onRestore();
    // Opens a package file with the access and share `mode`; `operation`
    // names the call in failure texts.
    bool openPackageFile(const WString& filename, uint32_t mode, const char16_t* operation);
    // True (traced and added to the error text) when the package was opened
    // for reading: the changing `operation` must not touch it.
    bool refuseWriting(const char16_t* operation);
    // Whether the object holds an open package.
    bool isPackageOpen() const;
    // Path of the package stream (empty for memory and stream packages).
    WString packagePath() const;
    // Directory of the package file ("." when its path has none).
    WString packageDirectory() const;

    // ---- lookup (PkgFind.cpp) ---------------------------------------------
    // Position of key in m_aHash, or -(insertion point) - 1.
    int32_t findHashIndex(const tagPkgHashKey& key) const;
    bool insertHashKey(const tagPkgHashKey& key, uint32_t blkIndex);
    void appendFileName(const WString& name);

    // ---- extraction (PkgExtract.cpp) --------------------------------------
    bool extractStream(uint32_t blockIndex, const WString& path, uint32_t encryptFlags, uint32_t compressFlags);
    StreamRef innerGetReader(uint32_t blockIndex, const ReaderProgress& progress, const WChar* name, bool seekable);

    // ---- writing (the writing files; stubs in PkgWriteStubs.cpp) ----------
    bool innerAddStream(const WString& name, const uint8_t* data, uint32_t size, bool replace, bool flush);
    bool innerAddStream(const WString& name, const uint8_t* data, uint32_t size, bool replace, bool flush,
                        const PkgBlockEntry* source);
    bool innerAddStream(const WString& name, const WString& filePath, bool replace, bool flush);
    // Writes one chunk and its block entry.
    bool addBuffer(const WString& name, const uint8_t* data, uint32_t size, bool isListFile, bool allowInPlace,
                   const PkgBlockEntry* source);
    // Produces the next n packed bytes of a chunk written in pieces.
    using PieceFill = std::function<bool(uint8_t*, uint32_t)>;
    // Where the payload of a chunk written in pieces comes from: `fill`
    // produces it piece by piece, or, when `file` is set, it is copied from
    // the (offset, size) ranges of that file inside the system, without a
    // trip through this process's memory.
    struct PayloadSource {
        PieceFill fill;
        FileStream* file = nullptr;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
    };
    // Steps 3 to 7 of addBuffer: places a chunk of `length` packed bytes
    // (copy-on-write), writes it from `packed`, or in pieces from `from`
    // when packed is null, and records its block entry.
    bool placeChunk(const WString& name, uint32_t size, uint32_t length, uint32_t method, uint32_t mask,
                    bool isListFile, bool allowInPlace, const PkgBlockEntry* source, const uint8_t* packed,
                    const PayloadSource& from);
    // The block entry of a chunk about to be written for `name`: the
    // source's flags, sizes and key when merging, else new ones; a chunk that
    // fits the old entry's (`fits`) counts as an update of it.
    PkgBlockEntry newBlockEntry(const WString& name, uint32_t size, uint32_t length, uint32_t codec,
                                const PkgBlockEntry* source, int64_t oldIndex, const PkgBlockEntry& old, bool fits);
    // Whether chunkBytes (headers included) appended for `entries` entries
    // keep the package and its tables below 4 GiB; false is traced and
    // added to the error text.
    bool roomForAppend(const WString& name, uint64_t chunkBytes, uint32_t entries);
    // Enters a written chunk's block entry in the tables in memory: the list
    // file's slot, the replaced entry's, or a new one (its hash key queued).
    void recordEntry(const WString& name, const PkgBlockEntry& entry, int64_t oldIndex, bool isListFile, bool gather);
    // Writes the chunk header and then the payload in pieces; the failure
    // text, or null.
    const char16_t* writePieces(const BlockInfo& info, const PayloadSource& from, bool inPlace);
    // Adds a disk file too large for memory: stored, enciphered piece by
    // piece, so memory stays bounded whatever its size.
    bool addFileInPieces(const WString& name, Stream& file, uint32_t size, bool present);
    uint8_t* getScratchBuffer(uint32_t n);
    bool addFileListToPkg();
    bool writeBlockTable();
    bool writeHashTable();
    bool rewriteHeader();
    void setUpdatingFlag(bool on);
    bool writeBackup();
    bool removeBackup();
    // Writes the state opened from the backup (m_restored) back into the
    // package: list file and tables at dataEnd, then the header without the
    // update bit; drops what lies after the package. The backup stays.
    bool writeRestoredState();
    // Whether the backup beside the package holds exactly the package's
    // header (update bit aside) and its list file and tables.
    bool backupMatchesPackage();
    bool innerAddMpk(PkgOperation& source, int32_t flag, const PkgProgress& progress);

    // ---- writing helpers (the writing files) --------------------------------
    // Before the first change of the file after a flush: takes the backup and
    // sets the update bit, so that an interruption leaves a package that
    // opens in its last flushed state. False when the backup cannot be taken.
    bool beginUpdate();
    // Writes m_header with the update bit set or cleared; false on failure.
    bool writeUpdatingHeader(bool on);
    // Forces the package file's data to the storage device; false when that
    // failed.
    bool syncPackage();
    // Whether the single chunk of `block` can hold `length` packed bytes.
    bool chunkHolds(const PkgBlockEntry& block, uint32_t length);
    // Whether the live entry `block` already holds what merging `source`
    // would write: same sizes, key, codec and counts, and the same stored
    // bytes, which sourceBytes gives piece by piece (it may have given part
    // of them when the answer is false).
    bool holdsSameEntry(const PkgBlockEntry& block, const PkgBlockEntry& source, const PieceFill& sourceBytes);
    // The first test of holdsSameEntry: a live entry with the source's
    // codec, counts, sizes and key.
    static bool sameStoredForm(const PkgBlockEntry& block, const PkgBlockEntry& source);
    // Adds the stored bytes of another package's entry `source`, read from
    // `reader` (its raw reader, open, at its start) in pieces, as entry name
    // with the source's flags, sizes and key, replacing a present entry:
    // what innerAddStream with that block entry does, with memory bounded
    // whatever the entry's size. With `sourceFile`, the file the reader
    // reads, the bytes are copied inside the system. readFailed tells a
    // failed read of the source from a failed write.
    bool addStoredInPieces(const WString& name, Stream& reader, const PkgBlockEntry& source, FileStream* sourceFile,
                           bool& readFailed);
    // Entries of a source package file whose single chunks lie back to back
    // there, each new here or appended over a committed entry: they are
    // copied with one copy of the system, headers and payloads alike (the
    // header of an entry's only chunk holds no position, so it reads the
    // same here), and then entered in the tables. One copy instead of one
    // per entry, and no header written apart.
    struct StoredRun {
        struct Entry {
            WString name;
            PkgBlockEntry source;
            int64_t oldIndex = -1;
            PkgBlockEntry old{};
            bool fits = false;
        };
        uint32_t start = 0; // the first chunk in the source
        uint64_t bytes = 0; // the chunks, headers included
        std::vector<Entry> entries;
    };
    // A run stops growing at this size, so that progress keeps coming.
    static constexpr uint64_t STORED_RUN_LIMIT = 0x800000;
    // Adds the source's entry `name` (block) to the run when it can go
    // there: its only chunk is sound and follows the run's last one, and
    // here it is new, or its entry is committed and differs from the
    // source's in its stored form. False leaves the run as it was. Both
    // packages must be files (FileStream).
    bool joinStoredRun(StoredRun& run, PkgOperation& source, const WString& name, const PkgBlockEntry& block);
    // Appends the run's chunks with one copy and enters them in the tables;
    // on failure nothing is entered (traced and added to the error text).
    bool writeStoredRun(const StoredRun& run, PkgOperation& source);
    // Stored entries of a source that is not a file are copied by
    // addStoredInPieces above this size, and through the scratch buffer
    // below it.
    static constexpr uint32_t STREAM_COPY_SIZE = 0x500000;
    // Moves the package stream to an absolute position (also beyond 2 GiB).
    bool seekPackage(uint32_t position);
    // False (traced and added to the error text) for a name the list file
    // cannot carry or that would stand for the list file itself.
    bool checkEntryName(const WString& name, const char16_t* operation);
    // Why the list file cannot carry `name` (the text checkEntryName traces
    // after the operation's name), or null when it can.
    const char16_t* entryNameFault(const WString& name);
    // Hash entries of names added since the table was last sorted; they are
    // merged into m_aHash before anything reads it (settleHashTable).
    void queueHashKey(const tagPkgHashKey& key, uint32_t blkIndex);
    void settleHashTable();
    // Block index of the name (pending additions included), or -1.
    int64_t lookupBlockIndex(const tagPkgHashKey& key);
    bool renameEntry(const WString& name, const WString& newName, bool flush);
    bool removeEntry(const WString& name, bool flush);

    // State of the writing side; reset() clears it with the tables.
    struct WriteState {
        // The header on disk carries the update bit and the backup holds the
        // last flushed state.
        bool updating = false;
        // Made by createPackage and never flushed: no earlier state to keep.
        bool fresh = false;
        // Inside a merge: the flush leaves the backup to the merge.
        bool inMerge = false;
        // A chunk written since the last flush was damaged by a failed
        // rewrite: the flush refuses, so the package keeps its committed state.
        bool damaged = false;
        // End of the data the committed state references (its dataEnd).
        // Chunks below it are never written over; only chunks at or after it,
        // written since the last flush, may be rewritten in place.
        uint32_t committedEnd = UINT32_MAX;
        // Hash entries of new names, not yet in m_aHash (see queueHashKey).
        PendingKeys pendingHash;
        // A chunk header and its payload are written in one piece up to this size.
        std::vector<uint8_t> smallChunk;
        // The buffer of chunks written in pieces.
        std::vector<uint8_t> piece;
        // Chunks of new entries added one after another while a tree is
        // added, gathered and written in one piece (see beginBatch).
        struct Batch {
            bool on = false;
            std::vector<uint8_t> bytes;
            uint32_t start = 0; // file offset of the first gathered chunk
            // The tables before the first gathered chunk, and the keys the
            // gathered entries added: what a failed write takes back.
            size_t blocks = 0, names = 0;
            std::vector<tagPkgHashKey> keys;
            WString firstName;
        } batch;
    };
    // Gathered chunks are written once they pass this size.
    static constexpr uint32_t BATCH_SIZE = 0x100000;
    static constexpr uint32_t SMALL_CHUNK_SIZE = 0x10000;
    // Pieces of chunks written in pieces (a multiple of 8, the keystream
    // cipher's word).
    static constexpr uint32_t PIECE_SIZE = 0x100000;
    // Disk files above this size are added in pieces; with compression on,
    // above STREAM_COMPRESSED_ADD_SIZE (compression needs the whole file and
    // twice its size).
    static constexpr uint32_t STREAM_ADD_SIZE = 0x500000;
    static constexpr uint32_t STREAM_COMPRESSED_ADD_SIZE = 0x1000000;
    WriteState m_write;
    // From beginBatch to endBatch, small chunks of new entries are gathered
    // instead of written one by one. Anything that positions the package
    // stream writes them first (drainBatch). When that write fails, the
    // entries gathered since the last write are taken back from the tables,
    // as if they had never been added, and the add in progress fails.
    void beginBatch();
    bool endBatch();
    bool drainBatch();
    // Appends one chunk to the batch, writing the batch when it is full.
    bool gatherChunk(const WString& name, const BlockInfo& info, const uint8_t* packed, uint32_t length);
    void dropBatch();

    // The compressed form of the next entry, made ahead on another thread
    // (packTreeAhead); addBuffer takes it instead of compressing and
    // enciphers it in place. ok: the codec succeeded.
    struct PackedAhead {
        std::unique_ptr<uint8_t[]> bytes;
        uint32_t length = 0;
        bool ok = false;
    };
    PackedAhead* m_ahead = nullptr;
    // Threads that compress the files of a directory being added; 0 takes
    // the KEST_THREADS environment variable, else one per core.
    uint32_t m_packThreads = 0;
    // Adds the files in order (opened below their directory when the tree
    // has one), compressing them ahead on worker threads; the package's
    // bytes are those of adding them one by one with addFile. progress (may
    // be empty) follows every file added. False at the first file that
    // fails; the files before it stay added, unflushed.
    bool packFilesAhead(const PkgTreeFiles& tree, const PkgAddProgress& progress);
    // Walks dir and adds its files (addDirectory, createPackage,
    // addDirectoryTree); does not flush.
    bool addTree(const WString& dir, const WString& prefix, const PkgTreeOptions& options);
    // packFilesAhead with the small chunks gathered into large writes.
    bool addFiles(const PkgTreeFiles& tree, const PkgAddProgress& progress);
    // Adds file i of the opener's tree from its bytes in memory, or (data
    // null) opens and reads it itself and sets `executable` from the file.
    bool addTreeFile(PkgTreeOpener& opener, size_t i, const uint8_t* data, uint32_t size, bool& executable);

    // ---- state --------------------------------------------------------------
    bool m_isMemory = false;
    Stream* m_fsPkg = nullptr;
    std::vector<PkgHashEntry> m_aHash;
    std::vector<PkgBlockEntry> m_aBlock;
    WString m_workPath; // default extraction directory, with the host separator
    std::vector<WString> m_aFileList;
    uint32_t m_filePos = 0;
    PkgHeader m_header{};
    uint32_t m_encryptFlags = 0x2;
    uint32_t m_compressFlags = 0;
    float m_ratio = 1.0f;
    bool m_checkRatio = true;
    bool m_restored = false;
    bool m_ownStream = false;
    // Opened by openPackageForReading: nothing may be written.
    bool m_readOnly = false;
    std::unique_ptr<uint8_t[]> m_scratch;
    uint32_t m_scratchSize = 0;
    bool m_dirty = false;
    WString m_errorText;
};

} // namespace kest
