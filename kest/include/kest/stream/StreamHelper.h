#pragma once
// Read-only adapter streams that put deciphering and decompressing on top
// of the packed bytes of an entry. Each holds its source through a
// StreamRef and forwards the positional operations to it.
#include <memory>

#include "kest/stream/Stream.h"

namespace kest {

// Copies the rest of `stream` (from its position to its end) into a new
// file at path, in 64 KiB steps. className names the stream in the trace
// texts ("DecryptStream", ...). True only when every read and write
// succeeded up to the end; a partly written file stays on disk.
bool saveStreamRest(Stream& stream, const WChar* path, WStringView className);

// Moves `stream` to an absolute position anywhere below 4 GiB: seek
// offsets are signed 32-bit, so a position past 2 GiB takes two steps.
// True when the stream is then at `position`.
bool seekAbsolute(Stream& stream, uint32_t position);

class MemoryStream;
// Decompresses packed bytes into `out`, which then holds exactly `size`
// bytes. The stream grows as the output is decoded (decompressGrowing), so a
// damaged size costs no memory the data does not fill. False when the codec
// does not produce `size` bytes.
bool decompressToMemory(const void* packed, uint32_t packedSize, uint32_t size, uint32_t method, MemoryStream& out);

// Deciphers every read with the cipher mask and key (see decryptBuffer).
// Each read is deciphered as one unit from the cipher's initial state: the
// byte substitution gives the same result for any split of the reads, the
// keystream cipher only when each read covers one enciphered unit.
// Positions and length are those of the source.
class DecryptStream : public Stream {
public:
    DecryptStream(StreamRef source, uint32_t key, uint32_t mask);
    ~DecryptStream() override;

    // True when there is a source; the source is not opened.
    bool open(uint32_t flags) override;
    // False for a size of 0, a failed source read or a failed cipher.
    bool read(void* buffer, uint32_t size) override;
    bool readLine(WChar* buffer, uint32_t& count) override;
    bool seek(int32_t offset, int from) override;
    bool seekToBegin() override;
    bool seekToEnd() override;
    uint32_t getPosition() override;
    uint32_t getLength() override;
    bool setLength(uint32_t length) override;
    bool isOpen() override;
    bool isEof() override;
    bool save(const WChar* path) override;

    const StreamRef& source() const { return m_source; }

private:
    StreamRef m_source;
    uint32_t m_key;
    uint32_t m_mask;
};

// Fronts the decoder of a compression method: method 1 an LzmaStream
// (16 KiB input pieces), any other method a BZipStream. Every operation is
// passed to the decoder.
class DecompressStream : public Stream {
public:
    DecompressStream(StreamRef source, uint32_t decodedSize, uint32_t method);
    ~DecompressStream() override;

    bool open(uint32_t flags) override;
    bool read(void* buffer, uint32_t size) override;
    bool readLine(WChar* buffer, uint32_t& count) override;
    bool seek(int32_t offset, int from) override;
    bool seekToBegin() override;
    bool seekToEnd() override;
    uint32_t getPosition() override;
    uint32_t getLength() override;
    bool setLength(uint32_t length) override;
    bool isOpen() override;
    bool isEof() override;
    bool save(const WChar* path) override;

    const StreamRef& decoder() const { return m_decoder; }

private:
    StreamRef m_decoder;
};

// Forward-only bzip2 decoder stream of a known decoded size. Must be
// opened before reading; cannot seek.
class BZipStream : public Stream {
public:
    static constexpr uint32_t BUFFER_SIZE = 65536;

    BZipStream(StreamRef source, uint32_t decodedSize);
    ~BZipStream() override;

    // Starts the decoder; false when it cannot be initialised.
    bool open(uint32_t flags) override;
    // All or nothing: a read past the decoded size fails without reading.
    bool read(void* buffer, uint32_t size) override;
    uint32_t getPosition() override;
    uint32_t getLength() override;
    bool isOpen() override;
    bool isEof() override;

private:
    struct Decoder;
    bool refill();

    StreamRef m_source;
    std::unique_ptr<Decoder> m_dec;
    std::unique_ptr<uint8_t[]> m_in;
    std::unique_ptr<uint8_t[]> m_out;
    uint64_t m_size;
    uint64_t m_position = 0;
    uint32_t m_inAvail = 0; // undecoded input bytes, at m_inStart
    uint32_t m_inStart = 0;
    uint32_t m_outEnd = 0;    // decoded bytes in m_out
    uint32_t m_outOffset = 0; // of them already delivered
    bool m_streamEnd = false;
};

} // namespace kest
