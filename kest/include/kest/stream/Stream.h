#pragma once
// The abstract random-access byte stream every part of the library reads and
// writes through, its reference-counted handle and its scoped lock guard.
//
// Positions and lengths are unsigned 32-bit, seek offsets signed 32-bit.
// Operations report success as bool and never throw.
#include <cstdint>
#include <memory>
#include <mutex>

#include "kest/base/String.h"

namespace kest {

// Open flag bits of file streams.
enum OpenFlag : uint32_t {
    OpenRead = 0x001,     // read access
    OpenWrite = 0x002,    // write access
    ShareRead = 0x010,    // others may read while open
    ShareWrite = 0x020,   // others may write while open
    OpenExisting = 0x100, // open only an existing file
    CreateAlways = 0x200, // create, truncating an existing file
    OpenAlways = 0x400,   // open, creating the file if missing
    // Only with OpenRead alone: a file that is read once and closed (a file
    // being packed) is opened sharing everything and takes no part in the
    // share-mode checks, which saves their cost on every file of a tree.
    ShareAny = 0x1000,
};

// Seek origins.
enum SeekFrom : int {
    SeekBegin = 0,
    SeekCurrent = 1,
    SeekEnd = 2,
};

class Stream {
public:
    Stream() = default;
    explicit Stream(WStringView path) : m_path(path) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // The operations below keep this order in every derived class; derived
    // classes append their own virtual operations after getData().
    virtual ~Stream();
    virtual bool open(uint32_t flags);
    virtual bool close();
    // Delivers min(size, length - position) bytes on file and memory
    // streams; the count is not reported (compute it from getLength and
    // getPosition beforehand when it matters).
    virtual bool read(void* buffer, uint32_t size);
    // count: capacity of buffer in characters (terminating zero included) on
    // entry, characters stored on return. CR LF and a lone CR end a line.
    virtual bool readLine(WChar* buffer, uint32_t& count);
    virtual bool write(const void* buffer, uint32_t size);
    virtual bool seek(int32_t offset, int from);
    virtual bool seekToBegin();
    virtual bool seekToEnd();
    virtual uint32_t getPosition();
    // Does no work in any stream class and returns false; false is not a
    // failure. File streams reach the disk through flushToDisk().
    virtual bool flush();
    virtual uint32_t getLength();
    virtual bool setLength(uint32_t length);
    // Closes an open stream, then stores the path. A null path only closes.
    virtual bool setPath(const WChar* path);
    virtual bool isExist();
    virtual bool isOpen();
    virtual bool isEof() = 0;
    virtual bool remove();
    virtual bool rename(const WChar* newPath);
    virtual bool save(const WChar* path);
    // close(), then destroys the object. Only for streams made with new and
    // not held by a StreamRef.
    virtual void release();
    // Locking is optional: lock() and unlock() do nothing until createLock().
    virtual void createLock();
    virtual void lock();
    virtual void unlock();
    virtual uint8_t* getData();

    // Reads one character of GBK text through read(). Returns the bytes
    // consumed (1 or 2) and stores the character in ch, or returns 0 when no
    // character could be read; the position is then where it was.
    uint32_t readChar(WChar& ch);

    const WString& getPath() const { return m_path; }

protected:
    // The line reader shared by the stream classes: fills buffer with at most
    // count - 1 characters and a terminating zero. A lone CR and a CR LF pair
    // end the line and are consumed; LF alone is an ordinary character. With
    // stopAtEof the loop also ends when isEof() turns true. A byte that does
    // not start a GBK character is taken as U+FFFD so that a caller looping
    // until false always makes progress. Returns false when nothing is left
    // or nothing can be read (a closed or failing stream).
    bool readTextLine(WChar* buffer, uint32_t& count, bool stopAtEof);

    WString m_path;

private:
    std::unique_ptr<std::recursive_mutex> m_lock;
};

// A shared handle to a heap-allocated stream. Copies share the stream; the
// last handle destroys it through the virtual destructor.
class StreamRef {
public:
    StreamRef() = default;
    StreamRef(std::nullptr_t) {}
    // Takes ownership of stream (count 1); null makes an empty handle.
    explicit StreamRef(Stream* stream) : m_ref(stream) {}
    explicit StreamRef(std::shared_ptr<Stream> stream) : m_ref(std::move(stream)) {}

    Stream* get() const { return m_ref.get(); }
    Stream* operator->() const { return m_ref.get(); }
    Stream& operator*() const { return *m_ref; }
    explicit operator bool() const { return m_ref != nullptr; }
    long useCount() const { return m_ref.use_count(); }
    void reset() { m_ref.reset(); }
    const std::shared_ptr<Stream>& shared() const { return m_ref; }

    friend bool operator==(const StreamRef& a, const StreamRef& b) { return a.m_ref == b.m_ref; }

private:
    std::shared_ptr<Stream> m_ref;
};

// Scoped guard: lock() on construction when the stream is non-null,
// unlock() on destruction.
class StreamLock {
public:
    explicit StreamLock(Stream* stream) : m_stream(stream) {
        if (m_stream) m_stream->lock();
    }
    explicit StreamLock(const StreamRef& stream) : StreamLock(stream.get()) {}
    ~StreamLock() {
        if (m_stream) m_stream->unlock();
    }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    Stream* m_stream;
};

} // namespace kest
