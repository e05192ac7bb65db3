#pragma once
// Read-only decoder stream over LZMA data as the package codec writes it:
// 5 property bytes, then the coded stream without an end marker. The
// decoded size comes from the caller. Reads decode forward straight into
// the caller's buffer; a seek backwards before the bytes still held decodes
// again from the start.
#include <memory>

#include "kest/stream/Stream.h"

namespace kest {

class LzmaStream : public Stream {
public:
    static constexpr uint32_t BUFFER_SIZE = 16384;

    // inputSize: compressed bytes read from the source per refill (at most
    // BUFFER_SIZE, which is also the default).
    LzmaStream(StreamRef source, uint32_t decodedSize, uint32_t inputSize = BUFFER_SIZE);
    ~LzmaStream() override;

    // Rewinds the source and reads the properties; false when the source
    // has fewer than 5 bytes. Invalid properties still return true but
    // leave the stream unusable (isOpen() false).
    bool open(uint32_t flags) override;
    bool close() override;
    // A read past the end delivers the remaining bytes and succeeds.
    bool read(void* buffer, uint32_t size) override;
    // Lines end at CR (with a following LF consumed) or, when the decoded
    // piece holds no CR, at LF. Text is read in the ANSI code page.
    bool readLine(WChar* buffer, uint32_t& count) override;
    bool write(const void* buffer, uint32_t size) override;
    bool seek(int32_t offset, int from) override;
    bool seekToBegin() override;
    bool seekToEnd() override;
    uint32_t getPosition() override;
    bool flush() override;
    uint32_t getLength() override;
    bool setLength(uint32_t length) override;
    bool setPath(const WChar* path) override;
    bool isExist() override;
    bool isOpen() override;
    bool isEof() override;
    bool remove() override;
    bool rename(const WChar* newPath) override;
    bool save(const WChar* path) override;

private:
    enum class State { Closed, Ready, Error };
    struct Decoder;

    void refill();
    // Decodes into dest until `want` bytes are produced; see read().
    bool decodeInto(uint8_t* dest, uint32_t& want, bool finishEnd, uint32_t& produced);
    bool fillText();

    StreamRef m_source;
    std::unique_ptr<uint8_t[]> m_in;
    std::unique_ptr<uint8_t[]> m_text;
    std::unique_ptr<Decoder> m_dec;
    uint32_t m_inputSize;
    uint32_t m_inEnd = 0;
    uint32_t m_inOffset = 0;
    uint32_t m_textLimit = 0;
    uint32_t m_textOffset = 0;
    uint32_t m_position = 0;
    uint32_t m_size;
    State m_state = State::Closed;
};

} // namespace kest
