#include "kest/stream/FileStream.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>

#include "kest/base/Api.h"
#include "kest/base/Env.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"

namespace kest {

namespace {

// The closed state of m_stream, named as in the assertion texts.
constexpr std::nullptr_t INVALID_HANDLE_VALUE = nullptr;
constexpr int FILE_BEGIN = SeekBegin;
constexpr int FILE_CURRENT = SeekCurrent;
constexpr int FILE_END = SeekEnd;

// The I/O-pending code is never reported: the streams do synchronous I/O.
constexpr uint32_t kIoPending = 997;

// Copy buffer of save(): the file is copied in pieces of at most this size.
constexpr uint32_t kSaveChunk = 1u << 20;

WString num(uint64_t value) {
    std::string s = std::to_string(value);
    return WString(s.begin(), s.end());
}

// The access, share and disposition values the open warning reports: those
// the Windows file API takes for the same request.
uint32_t accessValue(uint32_t flags) {
    return ((flags & OpenRead) ? 0x80000000u : 0u) | ((flags & OpenWrite) ? 0x40000000u : 0u);
}

uint32_t shareValue(uint32_t flags) {
    return ((flags & ShareRead) ? 1u : 0u) | ((flags & ShareWrite) ? 2u : 0u);
}

uint32_t dispositionValue(uint32_t flags) {
    if (flags & OpenExisting) return 3;
    if (flags & CreateAlways) return 2;
    if (flags & OpenAlways) return 4;
    return 0;
}

// Leaves the OS error code as it was after a failure, whatever tracing did.
void keepError(uint32_t code) {
    env()->setLastError(code);
}

} // namespace

FileStream::FileStream() = default;

FileStream::FileStream(WStringView path) : Stream(path) {}

FileStream::~FileStream() {
    FileStream::close();
}

bool FileStream::open(uint32_t flags) {
    if (isOpen()) return true;
    KEST_ASSERT(!m_path.empty());

    const uint32_t disposition = dispositionValue(flags);
    uint32_t envFlags = flags & (OpenRead | OpenWrite | ShareRead | ShareWrite);
    if ((flags & ShareAny) && !(flags & OpenWrite)) envFlags |= ENV_SHARE_ANY;
    if (disposition == 3)
        envFlags |= ENV_OPEN_EXISTING;
    else if (disposition == 2)
        envFlags |= ENV_CREATE_ALWAYS;
    else if (disposition == 4)
        envFlags |= ENV_OPEN_ALWAYS;

    // Without a disposition the seam refuses the open with its own
    // invalid-argument code.
    std::unique_ptr<EnvFile> file = env()->openFile(m_path, envFlags);
    uint32_t code = file ? 0 : env()->lastError();
    if (!file) {
        KEST_TRACE(TRACE_WARNING, u"打开文件(" + m_path + u")失败[" + num(code) + u"|" + num(accessValue(flags)) +
                                      u"|" + num(shareValue(flags)) + u"|" + num(disposition) + u"]: " +
                                      systemErrorText(code));
        keepError(code);
        return false;
    }

    const int64_t size = file->size();
    if (size < 0) {
        code = env()->lastError();
        file->close();
        keepError(code);
        return false;
    }
    if (size > int64_t(std::numeric_limits<uint32_t>::max())) {
        // Positions are 32-bit: a larger file would be read and written at
        // wrong offsets.
        KEST_TRACE(TRACE_WARNING,
                   u"打开文件(" + m_path + u")失败: file of " + num(uint64_t(size)) + u" bytes is too large");
        file->close();
        return false;
    }
    // A file opens at its start: no seek is needed.
    m_stream = std::move(file);
    m_length = uint32_t(size);
    m_position = 0;
    return true;
}

bool FileStream::close() {
    if (m_stream) {
        bool ok = m_stream->close();
        // A failed close still gives up the file: later calls on it fail.
        m_stream.reset();
        m_position = 0;
        m_length = 0;
        return ok;
    }
    m_position = 0;
    m_length = 0;
    return true;
}

bool FileStream::read(void* buffer, uint32_t size) {
    KEST_ASSERT(m_stream != INVALID_HANDLE_VALUE);
    if (!buffer || size == 0) return true;
    const uint32_t requested = size;
    const uint32_t left = m_length > m_position ? m_length - m_position : 0;
    if (size > left) size = left;
    if (size == 0) {
        KEST_TRACE(TRACE_WARNING, u"ReadFile failed, toRead " + num(requested) + u"=>" + u"0 for eof, file:" + m_path);
        return false;
    }
    if (!m_stream) return false;
    const int64_t got = m_stream->read(buffer, size);
    if (got < 0) {
        const uint32_t code = env()->lastError();
        if (code != kIoPending) KEST_TRACE(TRACE_WARNING, u"ReadFile failed, code:" + num(code) + u", file:" + m_path);
        keepError(code);
        return false;
    }
    if (got == 0) {
        KEST_TRACE(TRACE_WARNING, u"ReadFile failed, read 0 byte for eof, file:" + m_path);
        return false;
    }
    m_position += uint32_t(got);
    return true;
}

bool FileStream::readLine(WChar* buffer, uint32_t& count) {
    return readTextLine(buffer, count, true);
}

bool FileStream::write(const void* buffer, uint32_t size) {
    KEST_ASSERT(m_stream != INVALID_HANDLE_VALUE);
    if (!buffer || size == 0) return true;
    if (!m_stream) return false;
    if (uint64_t(m_position) + size > std::numeric_limits<uint32_t>::max()) {
        // Lengths are 32-bit: refuse rather than wrap.
        KEST_TRACE(TRACE_WARNING, u"WriteFile failed, toWrite:" + num(size) + u", bytesWritten:0, file:" + m_path);
        return false;
    }
    const int64_t written = m_stream->write(buffer, size);
    if (written < 0) {
        const uint32_t code = env()->lastError();
        if (code != kIoPending) KEST_TRACE(TRACE_WARNING, u"WriteFile failed, code:" + num(code) + u", file:" + m_path);
        // A prefix may have reached the file: follow the OS position so that
        // the next write does not land at a stale offset.
        const int64_t pos = m_stream->tell();
        if (pos >= 0 && pos <= int64_t(std::numeric_limits<uint32_t>::max())) {
            m_position = uint32_t(pos);
            m_length = std::max(m_length, m_position);
        }
        keepError(code);
        return false;
    }
    m_position += uint32_t(written);
    if (m_position > m_length) m_length = m_position;
    if (uint64_t(written) < size) {
        KEST_TRACE(TRACE_WARNING, u"WriteFile failed, toWrite:" + num(size) + u", bytesWritten:" +
                                      num(uint64_t(written)) + u", file:" + m_path);
        return false;
    }
    return true;
}

bool FileStream::copyFrom(FileStream& source, uint32_t offset, uint32_t size) {
    if (size == 0) return true;
    if (!m_stream || !source.m_stream || uint64_t(offset) + size > source.m_length ||
        uint64_t(m_position) + size > std::numeric_limits<uint32_t>::max())
        return false;
    // The copy leaves the source where it was; the target is put back
    // where this object believes it is, whatever part was copied.
    const int64_t copied = env()->copyRange(*source.m_stream, offset, *m_stream, size);
    if (copied < 0 || uint64_t(copied) != size) {
        const uint32_t code = env()->lastError();
        KEST_TRACE(TRACE_WARNING, u"copyFrom failed, code:" + num(code) + u", file:" + m_path);
        const int64_t pos = m_stream->tell();
        if (pos >= 0 && pos <= int64_t(std::numeric_limits<uint32_t>::max())) {
            m_position = uint32_t(pos);
            m_length = std::max(m_length, m_position);
        }
        keepError(code);
        return false;
    }
    m_position += size;
    m_length = std::max(m_length, m_position);
    return true;
}

std::unique_ptr<EnvFileView> FileStream::mapView(uint32_t offset, uint32_t size) {
    if (!m_stream || size == 0 || uint64_t(offset) + size > m_length) return nullptr;
    return m_stream->mapView(offset, size);
}

bool FileStream::seek(int32_t offset, int from) {
    KEST_ASSERT(m_stream != INVALID_HANDLE_VALUE);
    KEST_ASSERT(from == FILE_BEGIN || from == FILE_END || from == FILE_CURRENT);
    int64_t target;
    switch (from) {
    case FILE_BEGIN:
        target = offset;
        break;
    case FILE_CURRENT:
        target = int64_t(m_position) + offset;
        break;
    case FILE_END:
        target = int64_t(m_length) + offset;
        break;
    default:
        return true;
    }
    return seekTo(uint32_t(std::clamp<int64_t>(target, 0, m_length)));
}

bool FileStream::seekTo(uint32_t position) {
    position = std::min(position, m_length);
    if (!m_stream || m_stream->seek(position, ENV_SEEK_BEGIN) < 0) return false;
    m_position = position;
    return true;
}

bool FileStream::seekToBegin() {
    return seek(0, SeekBegin);
}
bool FileStream::seekToEnd() {
    return seek(0, SeekEnd);
}

uint32_t FileStream::getPosition() {
    KEST_ASSERT(m_stream != INVALID_HANDLE_VALUE);
    return m_position;
}

uint32_t FileStream::getLength() {
    if (m_stream) return m_length;
    if (m_path.empty()) return 0;
    const int64_t size = env()->fileSize(m_path);
    return size < 0 ? 0 : uint32_t(size);
}

bool FileStream::setLength(uint32_t length) {
    KEST_ASSERT(m_stream != INVALID_HANDLE_VALUE);
    if (!m_stream) return false;
    if (!seekTo(length)) return false;
    if (!m_stream->truncate(m_position)) return false;
    m_length = m_position;
    return true;
}

bool FileStream::isExist() {
    if (m_stream) return true;
    if (m_path.empty()) return false;
    return env()->exists(m_path);
}

bool FileStream::isOpen() {
    return m_stream != nullptr;
}

bool FileStream::isEof() {
    return m_position >= m_length;
}

bool FileStream::remove() {
    close();
    if (m_path.empty()) return false;
    return env()->deleteFile(m_path);
}

bool FileStream::rename(const WChar* newPath) {
    KEST_ASSERT(!m_path.empty());
    if (!newPath || !*newPath || m_path.empty()) return false;
    const bool wasOpen = isOpen();
    const uint32_t position = m_position;
    if (!close()) return false;
    if (!env()->moveFile(m_path, newPath)) return false;
    m_path = newPath;
    if (!wasOpen) return true;
    if (!open(OpenRead | ShareRead | OpenExisting)) return false;
    return seekTo(position);
}

namespace {

// Two paths name one file when the system gives them one identity (device
// and file number, or volume serial and file index); a path that does not
// exist names no file yet.
bool sameFile(const WString& a, const WString& b) {
    EnvFileId x, y;
    return env()->fileIdentity(a, x) && env()->fileIdentity(b, y) && x == y;
}

} // namespace

bool FileStream::save(const WChar* path) {
    KEST_ASSERT(!m_path.empty());
    if (!path) return flushToDisk();
    if (m_path.empty()) return false;
    FileStream target(path);
    if (m_path == path || sameFile(m_path, target.m_path)) {
        // Opening the target would truncate this very file, whatever the
        // spelling of its path ("dir/./a.bin", a link).
        return isOpen() ? flushToDisk() : isExist();
    }

    const bool wasOpen = isOpen();
    uint32_t position = 0;
    bool ok = target.open(OpenWrite | CreateAlways);
    if (ok) {
        if (wasOpen) {
            flushToDisk();
            position = m_position;
        } else {
            ok = open(OpenRead | ShareRead | OpenExisting);
        }
    }
    if (ok) {
        const uint32_t n = getLength();
        if (n != 0) {
            const uint32_t chunk = std::min(n, kSaveChunk);
            std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[chunk]);
            ok = buffer && seekToBegin();
            for (uint32_t done = 0; ok && done < n;) {
                const uint32_t piece = std::min(chunk, n - done);
                ok = read(buffer.get(), piece) && getPosition() == done + piece && target.write(buffer.get(), piece);
                done += piece;
            }
        }
    }
    // A target that cannot be closed may have lost data.
    const bool closed = target.close();
    if (ok && !closed) ok = false;
    if (wasOpen)
        seekTo(position);
    else if (isOpen())
        close();
    return ok;
}

bool FileStream::flushToDisk() {
    if (!m_stream) return false;
    return m_stream->sync();
}

// TempFileStream

TempFileStream::TempFileStream() {
    const WString folder = addSlash(getWorkDir()) + u"download";
    const WString dir = addSlash(folder);
    if (directoryExists(folder) || createDirectoryRecursive(folder)) {
        WString name = env()->makeTempFile(folder, u"mvnTemp");
        if (!name.empty()) {
            m_path = std::move(name);
        } else {
            const uint32_t code = env()->lastError();
            KEST_TRACE_BASE(TRACE_ERROR, u"GetTempFileName()=0, GetLastError()=" + num(code) + u", m_path=" + dir);
        }
    } else {
        KEST_TRACE_BASE(TRACE_ERROR, u"目录" + dir + u"不存在，无法创建临时文件");
    }
}

TempFileStream::~TempFileStream() {
    if (!m_path.empty() && env()->exists(m_path)) {
        close();
        KEST_TRACE_BASE(TRACE_EMPHASIS, u"kest::TempFileStream::~TempFileStream 删除文件 :" + m_path);
        env()->deleteFile(m_path);
    }
}

} // namespace kest
