#pragma once
// A stream over one contiguous block of memory: either a growable scratch
// stream (growth step > 0, the block grows linearly by that step) or a fixed
// view over a caller's block (growth step 0, the block is the content and
// never grows). A memory stream is always open.
#include "kest/stream/Stream.h"

namespace kest {

class MemoryStream : public Stream {
public:
    // Empty; the first write allocates.
    explicit MemoryStream(uint32_t growBytes);
    // An owned block of size bytes with no content yet.
    MemoryStream(uint32_t size, uint32_t growBytes);
    // The caller's block, never freed by the stream and which must outlive
    // it. With growBytes 0 the whole block is the content; otherwise it is
    // empty room and growing moves the content to a block of our own.
    MemoryStream(void* buffer, uint32_t bufSize, uint32_t growBytes);
    // Frees an owned block through MemoryStream::freeBlock; a derived class
    // with its own allocator must close() in its own destructor.
    ~MemoryStream() override;

    bool open(uint32_t flags) override;
    // Empties the stream (frees an owned block); it stays usable.
    bool close() override;
    bool read(void* buffer, uint32_t size) override;
    bool readLine(WChar* buffer, uint32_t& count) override;
    bool write(const void* buffer, uint32_t size) override;
    // A growable stream may be placed past its content; a later write
    // there makes the content cover the gap.
    bool seek(int32_t offset, int from) override;
    bool seekToBegin() override;
    bool seekToEnd() override;
    uint32_t getPosition() override;
    uint32_t getLength() override;
    bool setLength(uint32_t length) override;
    // Only stores the path; never closes.
    bool setPath(const WChar* path) override;
    bool isExist() override;
    bool isOpen() override;
    bool isEof() override;
    bool remove() override;
    bool rename(const WChar* newPath) override;
    // Writes the content to a file, creating missing directories and
    // replacing an existing file.
    bool save(const WChar* path) override;
    uint8_t* getData() override;

    virtual bool flushToDisk();
    virtual uint8_t* allocate(uint32_t size);
    // Frees block and returns a new one of size bytes; contents not kept.
    virtual uint8_t* reallocate(uint8_t* block, uint32_t size);
    virtual void copyBytes(void* dest, const void* src, uint32_t n);
    virtual void freeBlock(uint8_t* block);
    // Makes the capacity at least minSize, in steps of the growth step.
    virtual bool grow(uint32_t minSize);

    uint8_t* getBuffer() const { return m_buffer; }
    uint32_t getCapacity() const { return m_bufSize; }
    uint32_t getGrowBytes() const { return m_growBytes; }

protected:
    uint32_t m_growBytes = 0;
    uint32_t m_pos = 0;
    uint32_t m_bufSize = 0;
    uint32_t m_fileSize = 0;
    uint8_t* m_buffer = nullptr;
    bool m_ownsBlock = true;
};

} // namespace kest
