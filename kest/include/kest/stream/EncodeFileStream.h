#pragma once
// A read-only stream over a disk file that may hold one entry packed in the
// EFSH format ("EFSH", version 1, flags, unpacked size, packed data). Opening
// reads the whole file: an EFSH file is deciphered and decompressed into
// memory, any other file is taken unchanged. Every later read, seek and line
// read is served from the copy in memory; the file is open only during open().
#include <cstdint>

#include "kest/stream/MemStream.h"
#include "kest/stream/Stream.h"

namespace kest {

class EncodeFileStream : public Stream {
public:
    EncodeFileStream();
    explicit EncodeFileStream(WStringView path);
    ~EncodeFileStream() override;

    // Fails when the file cannot be opened or read, and for an EFSH file
    // whose data does not unpack to exactly its size field (damaged data,
    // stored data of another length, an unknown method or cipher).
    bool open(uint32_t flags) override;
    bool close() override;
    bool read(void* buffer, uint32_t size) override;
    bool readLine(WChar* buffer, uint32_t& count) override;
    bool write(const void* buffer, uint32_t size) override; // false
    bool seek(int32_t offset, int from) override;
    bool seekToBegin() override;
    bool seekToEnd() override;
    uint32_t getPosition() override;
    // 0 for an empty path; otherwise the unpacked size (0 before open).
    uint32_t getLength() override;
    bool setLength(uint32_t length) override; // false
    bool isExist() override;
    // True while the unpacked content is not empty.
    bool isOpen() override;
    bool isEof() override;
    bool remove() override;                     // false
    bool rename(const WChar* newPath) override; // false
    bool save(const WChar* path) override;      // false

    // slot 25
    virtual bool flushToDisk(); // false

    // The EFSH flags of the file last opened; 0 for a plain file.
    uint32_t encodingFlags() const { return m_encodingFlags; }

private:
    MemoryStream m_memStream{1024};
    uint32_t m_encodingFlags = 0;
};

} // namespace kest
