// Read-only stream over a plain or EFSH-packed file.
#include "kest/stream/EncodeFileStream.h"

#include <memory>
#include <new>

#include "kest/base/Path.h"
#include "kest/base/Trace.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/pkg/PkgStruct.h"
#include "kest/stream/FileStream.h"
#include "kest/stream/StreamHelper.h"

namespace kest {

// Construction only records the path; the file is read into memory later by open().
EncodeFileStream::EncodeFileStream() = default;
EncodeFileStream::EncodeFileStream(WStringView path) : Stream(path) {}
EncodeFileStream::~EncodeFileStream() {
    EncodeFileStream::close();
}

// Drops the unpacked data and the EFSH flags, so isOpen() turns false; always reports success.
bool EncodeFileStream::close() {
    m_memStream.close();
    m_encodingFlags = 0;
    return true;
}

namespace {

// Unpacks the data of an EFSH file (everything after its header) into out.
bool unpackEfsh(FileStream& file, const EfshHeader& header, uint32_t packed, MemoryStream& out) {
    // The compression method and the encryption mask both come from the header flags, and each is
    // zero when that step is absent.
    const uint32_t method = blockCompressMethod(header.flags);
    const uint32_t mask = blockEncryptMask(header.flags);
    // An empty payload is valid only when no packed bytes follow the header.
    if (header.size == 0) return packed == 0;
    if (method == 0) {
        // Stored data must be exactly the unpacked size.
        if (packed != header.size) return false;
        // The file position must equal the 16 header bytes plus the packed bytes after reading, so
        // trailing or missing bytes mark the file as damaged.
        if (!out.setLength(header.size) || !file.read(out.getBuffer(), packed) || file.getPosition() != 16 + packed)
            return false;
        // Stored data is decrypted in place in out, with the key hashed from PKG_DATA_KEY_NAME.
        return mask == 0 || decryptBuffer(out.getBuffer(), packed, hashName(PKG_DATA_KEY_NAME, 3), mask);
    }
    if (packed == 0) return false;
    // Compressed data goes to a temporary buffer because it is decrypted before being decompressed
    // into out at header.size bytes.
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[packed]);
    if (!data || !file.read(data.get(), packed) || file.getPosition() != 16 + packed) return false;
    if (mask != 0 && !decryptBuffer(data.get(), packed, hashName(PKG_DATA_KEY_NAME, 3), mask)) return false;
    return decompressToMemory(data.get(), packed, header.size, method, out);
}

} // namespace

// The whole file ends up in m_memStream, and every read and seek afterwards works on that copy.
bool EncodeFileStream::open(uint32_t flags) {
    close();
    FileStream file(m_path);
    if (m_path.empty() || !file.open(flags)) return false;
    const uint32_t n = file.getLength();
    EfshHeader header{};
    // A file shorter than the header skips the header read and is loaded as plain data.
    if (n >= sizeof(header) && (!file.read(&header, sizeof(header)) || file.getPosition() != sizeof(header))) {
        file.close();
        return false;
    }
    bool ok;
    if (n >= sizeof(header) && header.magic == EFSH_MAGIC && header.version == EFSH_VERSION) {
        m_encodingFlags = header.flags;
        ok = unpackEfsh(file, header, n - uint32_t(sizeof(header)), m_memStream);
        if (!ok) KEST_TRACE(TRACE_WARNING, u"EncodeFileStream::open, damaged EFSH file:" + m_path);
    } else {
        // The header read moved the position, so the file is rewound; an empty file gives an empty
        // copy.
        ok = file.seekToBegin() &&
             (n == 0 || (m_memStream.setLength(n) && file.read(m_memStream.getBuffer(), n) && file.getPosition() == n));
    }
    file.close();
    if (!ok) {
        // Clears any partly filled buffer and flags, so a failed open leaves the stream closed.
        close();
        return false;
    }
    m_memStream.seek(0, SeekBegin);
    return true;
}

bool EncodeFileStream::read(void* buffer, uint32_t size) {
    return m_memStream.read(buffer, size);
}
bool EncodeFileStream::readLine(WChar* buffer, uint32_t& count) {
    return m_memStream.readLine(buffer, count);
}
// The stream is read-only, so writing, resizing, removing, renaming, saving and flushing all fail.
bool EncodeFileStream::write(const void*, uint32_t) {
    return false;
}
bool EncodeFileStream::seek(int32_t offset, int from) {
    return m_memStream.seek(offset, from);
}
bool EncodeFileStream::seekToBegin() {
    return m_memStream.seekToBegin();
}
bool EncodeFileStream::seekToEnd() {
    return m_memStream.seekToEnd();
}
uint32_t EncodeFileStream::getPosition() {
    KEST_ASSERT(m_memStream.getBuffer() != NULL);
    return m_memStream.getPosition();
}
uint32_t EncodeFileStream::getLength() {
    return m_path.empty() ? 0 : m_memStream.getLength();
}
bool EncodeFileStream::setLength(uint32_t) {
    return false;
}
bool EncodeFileStream::isExist() {
    if (isOpen()) return true;
    return !m_path.empty() && isFile(m_path);
}
bool EncodeFileStream::isOpen() {
    // Opening an empty file leaves the buffer empty, so such a file reports not open.
    return m_memStream.getLength() != 0;
}
bool EncodeFileStream::isEof() {
    return m_memStream.isEof();
}
bool EncodeFileStream::remove() {
    return false;
}
bool EncodeFileStream::rename(const WChar*) {
    return false;
}
bool EncodeFileStream::save(const WChar*) {
    return false;
}
bool EncodeFileStream::flushToDisk() {
    return false;
}

} // namespace kest
