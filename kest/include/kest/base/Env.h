#pragma once
// The operating-system seam of the library. Everything above this interface
// is free of platform headers; one implementation per platform lives in
// kest/src/os/<platform>/.
//
// Threads, locks, events, atomics, clocks and sleeps come from the C++
// standard library and are not part of the seam.
//
// Paths given to the seam are host paths (host separator), UTF-16.
//
// Testing hook: Env::setDefault installs another Env (for example an
// EnvWrapper whose files fail after N writes) and returns the one it
// replaces.
#include <cstdint>
#include <memory>
#include <vector>

#include "kest/base/String.h"

namespace kest {

// Open flags of files: access, share and disposition bits.
enum EnvOpenFlags : uint32_t {
    ENV_READ = 0x001,
    ENV_WRITE = 0x002,
    ENV_SHARE_READ = 0x010,
    ENV_SHARE_WRITE = 0x020,
    ENV_OPEN_EXISTING = 0x100, // fail when the file does not exist
    ENV_CREATE_ALWAYS = 0x200, // create, or truncate an existing file
    ENV_OPEN_ALWAYS = 0x400,   // open, or create when missing
    // Read-only opens: share reading, writing and deletion with everyone and
    // take no part in the share-mode checks (no check, nothing recorded), so
    // the open costs no more than the system's own. For files read once and
    // closed, such as the files being packed.
    ENV_SHARE_ANY = 0x1000,
};

// File attribute bits (the values of the Windows attribute bits).
enum EnvAttributes : uint32_t {
    ENV_ATTR_READONLY = 0x01,
    ENV_ATTR_HIDDEN = 0x02,
    ENV_ATTR_DIRECTORY = 0x10,
    ENV_ATTR_NORMAL = 0x80,
};

// Seek origins.
enum EnvSeekOrigin : int { ENV_SEEK_BEGIN = 0, ENV_SEEK_CURRENT = 1, ENV_SEEK_END = 2 };

// A read-only view of part of an open file: its bytes in this process's
// memory, read by the system page by page as they are touched, with no copy
// into a buffer of the caller's. The view stays valid while it lives, also
// after the file it came from is closed; it ends with the object.
class EnvFileView {
public:
    virtual ~EnvFileView() = default;
    virtual const uint8_t* data() const = 0;
    virtual size_t size() const = 0;
};

// An open file. Every operation reports failure as -1 / false and leaves the
// reason in Env::lastError() of the calling thread.
//
// Share modes are enforced between every two opens of one file, in one
// process or in two (except for opens with ENV_SHARE_ANY, which take no part): an open is refused (lastError() =
// sharing violation) when it wants to read a file someone opened without share-read, wants to write a file someone
// opened without share-write, or denies reading or writing to an existing opener that reads or writes.
class EnvFile {
public:
    virtual ~EnvFile() = default;
    // Bytes read (0 at end of file) or -1.
    virtual int64_t read(void* buffer, size_t size) = 0;
    // Writes all bytes: returns size, or -1 (a prefix may have been written).
    virtual int64_t write(const void* data, size_t size) = 0;
    // Moves the position; returns the new position or -1. A position below 0
    // is refused; one beyond the end is allowed.
    virtual int64_t seek(int64_t offset, int origin) = 0;
    // Current position or -1.
    virtual int64_t tell() = 0;
    // File size in bytes or -1.
    virtual int64_t size() = 0;
    // Sets the end of the file at position; the file position is unchanged.
    virtual bool truncate(uint64_t position) = 0;
    // Hands buffered data to the operating system.
    virtual bool flush() = 0;
    // Forces the data to the storage device.
    virtual bool sync() = 0;
    // Closes the file and releases its share locks; later calls fail.
    virtual bool close() = 0;
    // Whether the file's owner may run it, as the open found it (false on
    // systems without execute permission).
    virtual bool executable() { return false; }
    // A read-only view of the `size` bytes at `offset`, or null: the caller
    // then reads the bytes instead (this implementation never maps). A
    // range of 0 bytes or one reaching beyond the file's current end is
    // refused, as is a file opened without read access where the system
    // asks for it. The position is unchanged.
    //
    // A view costs a few system calls to make and to end, and a fault per
    // run of pages first touched; it pays for ranges of many pages read once
    // (it saves the copy a read makes), not for small ones. On POSIX the
    // file must keep its length while it is mapped: a program that cuts the
    // file short under a view makes the next touch of a page past the new
    // end a fatal signal. Views are for files this program holds open and
    // no one else rewrites, such as a package being read. On Windows the
    // file cannot be cut short at all while a view of it lives. On every
    // system a read error of the device, met while a touched page is
    // brought in, ends the program instead of failing a call.
    virtual std::unique_ptr<EnvFileView> mapView(uint64_t offset, size_t size) {
        (void)offset;
        (void)size;
        return nullptr;
    }
};

// Identity of a file: device and inode on POSIX, volume serial number and
// file index on Windows. Two paths name the same file exactly when their
// identities are equal.
struct EnvFileId {
    uint64_t volume = 0;
    uint64_t file = 0;
    bool operator==(const EnvFileId&) const = default;
};

struct EnvDirEntry {
    WString name;        // name only, never "." or ".."
    bool isDir = false;  // a directory, or a link to one
    bool isLink = false; // a symbolic link (never followed by recursive removal)
    bool hidden = false;
    bool readOnly = false;
};

// A directory held open. Its entries are listed, and files and directories
// below it opened, relative to it: the system looks up the short relative
// path instead of the whole path each time. Names are one entry name or a
// relative path with the host separator; never absolute, never "..".
class EnvDirectory {
public:
    virtual ~EnvDirectory() = default;
    // The directory's entries, in no particular order. name, isDir, isLink
    // and hidden are filled; readOnly is not looked up (it would cost a
    // call per entry) and stays false.
    virtual bool list(std::vector<EnvDirEntry>& entries) = 0;
    // A directory below this one; null on failure.
    virtual std::unique_ptr<EnvDirectory> openDirectory(WStringView name) = 0;
    // A file below this one, opened as Env::openFile opens it; null on failure.
    virtual std::unique_ptr<EnvFile> openFile(WStringView name, uint32_t flags) = 0;
};

class Env {
public:
    virtual ~Env() = default;

    // The Env in use (the platform's unless a test installed another).
    static Env* Default();
    // Installs env (null restores the platform's); returns the previous one.
    static Env* setDefault(Env* env);
    // The platform's own Env, whatever is installed.
    static Env* Platform();

    // Files. flags is a combination of EnvOpenFlags with at least one
    // disposition bit (else the open is refused as an invalid argument);
    // null on failure.
    virtual std::unique_ptr<EnvFile> openFile(WStringView path, uint32_t flags) = 0;
    virtual bool deleteFile(WStringView path) = 0;
    // Moves a file or directory; fails when the target exists.
    virtual bool moveFile(WStringView from, WStringView to) = 0;
    // Moves the file `from` onto `to` in one step, replacing a file at `to`:
    // every reader of `to` finds the old file or the new one, never none
    // (rename() on POSIX; MoveFileExW with MOVEFILE_REPLACE_EXISTING |
    // MOVEFILE_WRITE_THROUGH on Windows). Both paths lie on one volume.
    virtual bool replaceFile(WStringView from, WStringView to) = 0;
    // Forces the directory's entries (files created, moved or deleted in it)
    // to the storage device (fsync of the directory on POSIX; nothing to do
    // on Windows, where the move itself writes through).
    virtual bool syncDirectory(WStringView path) = 0;
    // Identity of the file or directory at path (links followed); false when
    // it does not exist or cannot be examined.
    virtual bool fileIdentity(WStringView path, EnvFileId& id) = 0;
    // Something (file or directory) exists at path.
    virtual bool exists(WStringView path) = 0;
    // EnvAttributes of the path; false when it does not exist.
    virtual bool getAttributes(WStringView path, uint32_t& attributes) = 0;
    // Sets or clears the read-only attribute.
    virtual bool setReadOnly(WStringView path, bool readOnly) = 0;
    // Size of a (closed) file, -1 when it cannot be read.
    virtual int64_t fileSize(WStringView path) = 0;
    // Execute permission of a file: true when its owner may run it. Systems
    // without execute bits report false and accept every setExecutable.
    virtual bool isExecutable(WStringView path) = 0;
    // Gives (to everyone who may read the file) or takes the execute permission.
    virtual bool setExecutable(WStringView path, bool executable) = 0;

    // Copies `size` bytes found at `offset` of `from` to `to` at its
    // position, which advances by the bytes copied. Returns that count
    // (less than size only when `from` ends first) or -1 when a read or a
    // write fails (part may have been copied). from's position is left
    // where it was, so that its owner need not seek it back after every
    // copy. This implementation reads and writes through the two files; a
    // platform may copy inside the system instead (same result).
    virtual int64_t copyRange(EnvFile& from, uint64_t offset, EnvFile& to, uint64_t size);

    // Directories.
    // The directory at path held open; null when it is not a directory or
    // cannot be opened. This implementation keeps the path and goes through
    // this Env's own calls with joined paths (so a wrapper sees every open);
    // a platform may hold a handle of the system instead (same results).
    virtual std::unique_ptr<EnvDirectory> openDirectory(WStringView path);
    virtual bool listDirectory(WStringView path, std::vector<EnvDirEntry>& entries) = 0;
    virtual bool createDirectory(WStringView path) = 0; // parent must exist
    virtual bool removeDirectory(WStringView path) = 0; // must be empty
    // Creates an empty file of a unique name "<dir>/<prefix>XXXXXX" and
    // returns its path; empty on failure.
    virtual WString makeTempFile(WStringView dir, WStringView prefix) = 0;
    // Creates an empty file at path; fails when anything exists there. The
    // test and the creation are one step of the system (O_CREAT | O_EXCL,
    // CREATE_NEW), so two processes can never both get the same new file.
    // Like makeTempFile's, the file is for its owner only.
    virtual bool createNewFile(WStringView path) = 0;
    // The system's directory for temporary files (no trailing separator).
    virtual WString tempDirectory() = 0;
    // Free bytes available to the caller on the volume of path, -1 on failure.
    virtual int64_t freeDiskSpace(WStringView path) = 0;

    // Process.
    virtual WString executablePath() = 0; // empty when unknown
    // The system's id of the calling process.
    virtual uint32_t processId() = 0;
    // A process of that id exists and has not ended (one of another user
    // counts, whether or not it may be examined).
    virtual bool processRunning(uint32_t pid) = 0;

    // Errors of the calling thread.
    virtual uint32_t lastError() = 0;
    virtual void setLastError(uint32_t code) = 0;
    virtual bool isDiskFullError(uint32_t code) = 0;
    virtual bool isSharingViolation(uint32_t code) = 0;
    virtual bool isNotFoundError(uint32_t code) = 0;
    // The caller lacks the permission (or the file system is read-only).
    virtual bool isAccessDenied(uint32_t code) = 0;
    // The system's text for an error code, empty when it has none.
    virtual WString errorText(uint32_t code) = 0;

    // Debugger.
    virtual bool debuggerAttached() = 0;
    // One line to the debugger's output (stderr on POSIX).
    virtual void debuggerOutput(WStringView text) = 0;
    // Stops in an attached debugger.
    virtual void debugBreak() = 0;
};

// Shorthand for Env::Default().
inline Env* env() {
    return Env::Default();
}

// Forwards every call to a target Env; derive from it and override what a
// test needs to change. openDirectory is not forwarded: the directories it
// opens go through the wrapper's own listDirectory and openFile.
class EnvWrapper : public Env {
public:
    explicit EnvWrapper(Env* target) : m_target(target) {}
    Env* target() const { return m_target; }

    std::unique_ptr<EnvFile> openFile(WStringView p, uint32_t f) override { return m_target->openFile(p, f); }
    bool deleteFile(WStringView p) override { return m_target->deleteFile(p); }
    int64_t copyRange(EnvFile& from, uint64_t offset, EnvFile& to, uint64_t size) override {
        return m_target->copyRange(from, offset, to, size);
    }
    bool moveFile(WStringView a, WStringView b) override { return m_target->moveFile(a, b); }
    bool replaceFile(WStringView a, WStringView b) override { return m_target->replaceFile(a, b); }
    bool syncDirectory(WStringView p) override { return m_target->syncDirectory(p); }
    bool fileIdentity(WStringView p, EnvFileId& id) override { return m_target->fileIdentity(p, id); }
    bool exists(WStringView p) override { return m_target->exists(p); }
    bool getAttributes(WStringView p, uint32_t& a) override { return m_target->getAttributes(p, a); }
    bool setReadOnly(WStringView p, bool r) override { return m_target->setReadOnly(p, r); }
    int64_t fileSize(WStringView p) override { return m_target->fileSize(p); }
    bool isExecutable(WStringView p) override { return m_target->isExecutable(p); }
    bool setExecutable(WStringView p, bool x) override { return m_target->setExecutable(p, x); }
    bool listDirectory(WStringView p, std::vector<EnvDirEntry>& e) override { return m_target->listDirectory(p, e); }
    bool createDirectory(WStringView p) override { return m_target->createDirectory(p); }
    bool removeDirectory(WStringView p) override { return m_target->removeDirectory(p); }
    WString makeTempFile(WStringView d, WStringView p) override { return m_target->makeTempFile(d, p); }
    bool createNewFile(WStringView p) override { return m_target->createNewFile(p); }
    WString tempDirectory() override { return m_target->tempDirectory(); }
    int64_t freeDiskSpace(WStringView p) override { return m_target->freeDiskSpace(p); }
    WString executablePath() override { return m_target->executablePath(); }
    uint32_t processId() override { return m_target->processId(); }
    bool processRunning(uint32_t pid) override { return m_target->processRunning(pid); }
    uint32_t lastError() override { return m_target->lastError(); }
    void setLastError(uint32_t c) override { m_target->setLastError(c); }
    bool isDiskFullError(uint32_t c) override { return m_target->isDiskFullError(c); }
    bool isSharingViolation(uint32_t c) override { return m_target->isSharingViolation(c); }
    bool isNotFoundError(uint32_t c) override { return m_target->isNotFoundError(c); }
    bool isAccessDenied(uint32_t c) override { return m_target->isAccessDenied(c); }
    WString errorText(uint32_t c) override { return m_target->errorText(c); }
    bool debuggerAttached() override { return m_target->debuggerAttached(); }
    void debuggerOutput(WStringView t) override { m_target->debuggerOutput(t); }
    void debugBreak() override { m_target->debugBreak(); }

private:
    Env* m_target;
};

// Forwards every call to a target file.
class EnvFileWrapper : public EnvFile {
public:
    explicit EnvFileWrapper(std::unique_ptr<EnvFile> target) : m_target(std::move(target)) {}
    int64_t read(void* b, size_t n) override { return m_target->read(b, n); }
    int64_t write(const void* d, size_t n) override { return m_target->write(d, n); }
    int64_t seek(int64_t o, int origin) override { return m_target->seek(o, origin); }
    int64_t tell() override { return m_target->tell(); }
    int64_t size() override { return m_target->size(); }
    bool truncate(uint64_t p) override { return m_target->truncate(p); }
    bool flush() override { return m_target->flush(); }
    bool sync() override { return m_target->sync(); }
    bool close() override { return m_target->close(); }
    bool executable() override { return m_target->executable(); }
    std::unique_ptr<EnvFileView> mapView(uint64_t o, size_t n) override { return m_target->mapView(o, n); }

protected:
    std::unique_ptr<EnvFile> m_target;
};

} // namespace kest
