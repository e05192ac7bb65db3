#pragma once
// Streams over one entry of an open package.
//
// PkgStream loads the whole entry on open (chunks followed, deciphered,
// decompressed) and serves every read from the unpacked copy in memory.
// PkgReader streams the entry's packed bytes chunk by chunk straight from
// the package stream; decoding adapters go on top of it for large entries.
//
// Neither owns the package stream: the package object that handed them out
// must outlive them. Both move the package stream to their own offset before
// every access (under its optional lock), so several of them may share one
// package stream in turns on one thread.
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "kest/base/String.h"
#include "kest/pkg/PkgStruct.h"
#include "kest/stream/MemStream.h"
#include "kest/stream/Stream.h"

namespace kest {

class PkgStream : public Stream {
public:
    PkgStream();
    explicit PkgStream(WStringView path);
    ~PkgStream() override;

    // Loads the entry; the flags are ignored. Fails when the first chunk
    // cannot be reached, when the chunk chain is damaged (loops, leaves the
    // package, does not add up to cSize) or when deciphering or
    // decompressing does not yield exactly fSize bytes.
    bool open(uint32_t flags) override;
    // Forgets the package stream and the entry and frees the unpacked copy.
    bool close() override;
    bool read(void* buffer, uint32_t size) override;
    bool readLine(WChar* buffer, uint32_t& count) override;
    // Changes only the unpacked copy, never the package.
    bool write(const void* buffer, uint32_t size) override;
    bool seek(int32_t offset, int from) override;
    bool seekToBegin() override;
    bool seekToEnd() override;
    uint32_t getPosition() override;
    uint32_t getLength() override; // fSize
    bool setLength(uint32_t length) override;
    bool isExist() override;
    bool isOpen() override;
    bool isEof() override;
    bool remove() override;
    bool rename(const WChar* newPath) override;
    // Writes the unpacked bytes to path (directories created, an existing
    // file replaced). Works for an entry of 0 bytes too.
    bool save(const WChar* path) override;

    // slot 25
    virtual bool flushToDisk();
    // slot 26: a streaming reader chain over the same entry (not opened).
    virtual StreamRef getReader();

    // Sets the package stream and a copy of the entry's block entry; closes
    // the stream first if it is open.
    bool setStreamInfo(Stream* stream, const PkgBlockEntry& block);
    // flags 0: save(path). Otherwise writes an EFSH file: the entry packed
    // anew with method (flags >> 8) & 0xF and mask (flags >> 12) & 0xF.
    bool save(const WChar* path, uint32_t flags);

    const PkgBlockEntry& blockEntry() const { return m_block; }
    const BlockInfo& firstChunk() const { return m_blkInfo; }
    // The unpacked bytes after a successful open (null for 0 bytes).
    const uint8_t* unpackedData() const { return m_memStream.getBuffer(); }

private:
    Stream* m_stream = nullptr;
    PkgBlockEntry m_block{};
    BlockInfo m_blkInfo{};
    MemoryStream m_memStream{1024};
    bool m_loaded = false; // open succeeded (also for an entry of 0 bytes)
};

// Streams an entry's packed bytes. Usable right after construction.
class PkgReader : public Stream {
public:
    PkgReader(Stream* stream, const PkgBlockEntry& block);

    bool open(uint32_t flags) override; // true; nothing happens
    // Delivers all size bytes, or returns false (after delivering and
    // consuming part of them) at the end of the data or on a damaged chain.
    bool read(void* buffer, uint32_t size) override;
    bool readLine(WChar* buffer, uint32_t& count) override;
    // Targets outside 0 .. cSize fail and leave the position unchanged.
    bool seek(int32_t offset, int from) override;
    bool seekToBegin() override;
    bool seekToEnd() override;
    uint32_t getPosition() override;
    uint32_t getLength() override; // cSize
    bool isEof() override;
    bool isOpen() override; // true
    // Copies the rest of the packed bytes to a new file (no directory is created).
    bool save(const WChar* path) override;

    const PkgBlockEntry& blockEntry() const { return m_block; }
    // Follows and checks the whole chain, then calls f(offset in the
    // package, bytes) for each chunk's payload in order. False on a damaged
    // chain (before any call) or when f returns false.
    bool forEachPayload(const std::function<bool(uint32_t, uint32_t)>& f);

private:
    struct Chunk {
        uint32_t offset;  // of its header in the package
        uint32_t payload; // size - 12
        uint32_t next;    // nextPos
        uint64_t start;   // packed position of its first payload byte
    };
    // Loads the next chunk of the chain, checking it against the entry and
    // the package; false at the end of the chain or on damage (traced).
    bool loadNextChunk();
    // The chunk holding packed position pos (< cSize), loading as needed.
    const Chunk* chunkAt(uint64_t pos);
    // Loads every chunk; true when the chain is sound and adds up to cSize.
    bool loadWholeChain();

    PkgBlockEntry m_block{};
    Stream* m_stream = nullptr;
    uint64_t m_position = 0;    // packed bytes delivered so far
    std::vector<Chunk> m_chain; // chunks loaded so far, in chain order
    std::unordered_set<uint32_t> m_visited;
    size_t m_current = 0;      // index in m_chain near the position
    bool m_chainEnded = false; // the last chunk is loaded
    bool m_damaged = false;    // the chain failed a check
};

} // namespace kest
