#pragma once
// Disk file streams. A FileStream has no buffer of its own: every read and
// write is one call to the operating system. Seeks are clamped into
// 0 .. length; a seek never moves past the end.
#include <memory>

#include "kest/stream/Stream.h"

namespace kest {

class EnvFile;
class EnvFileView;

class FileStream : public Stream {
public:
    FileStream();
    explicit FileStream(WStringView path);
    ~FileStream() override;

    // flags: OpenFlag bits; one of OpenExisting, CreateAlways, OpenAlways is
    // required (in that order of precedence). Share modes are enforced, also
    // against other processes. Returns true at once on an open stream.
    bool open(uint32_t flags) override;
    bool close() override;
    bool read(void* buffer, uint32_t size) override;
    bool readLine(WChar* buffer, uint32_t& count) override;
    bool write(const void* buffer, uint32_t size) override;
    bool seek(int32_t offset, int from) override;
    bool seekToBegin() override;
    bool seekToEnd() override;
    uint32_t getPosition() override;
    // The recorded length when open; the size on disk when closed.
    uint32_t getLength() override;
    // Can only shorten the file: the new end is clamped to the length.
    bool setLength(uint32_t length) override;
    bool isExist() override;
    bool isOpen() override;
    bool isEof() override;
    // Closes and deletes the file.
    bool remove() override;
    // Moves the file (never over an existing one). An open stream is
    // reopened for reading only, at the same position.
    bool rename(const WChar* newPath) override;
    // Copies the whole file to path (created or truncated). A null path
    // only flushes to disk.
    bool save(const WChar* path) override;

    // Forces the file's data to the storage device; false when closed.
    virtual bool flushToDisk();

    // Writes `size` bytes found at `offset` of `source` at this stream's
    // position, which advances, copying inside the system where it can.
    // source's position is kept. False when source has fewer bytes there
    // or a read or a write fails.
    bool copyFrom(FileStream& source, uint32_t offset, uint32_t size);

    // A read-only view of `size` bytes at `offset` (see EnvFile::mapView), or
    // null when the stream is closed, the range passes its length, or the
    // system gives no view: the caller reads the bytes instead.
    std::unique_ptr<EnvFileView> mapView(uint32_t offset, uint32_t size);

private:
    // Moves to an absolute position, clamped to the length.
    bool seekTo(uint32_t position);

    std::unique_ptr<EnvFile> m_stream;
    uint32_t m_length = 0;
    uint32_t m_position = 0;
};

// A FileStream on a freshly made, uniquely named empty file "mvnTemp..." in
// the folder "download" below the executable's directory. Nothing is opened
// by the constructor; the file is deleted when the object goes. The path is
// empty when no file could be made.
class TempFileStream : public FileStream {
public:
    TempFileStream();
    ~TempFileStream() override;
};

} // namespace kest
