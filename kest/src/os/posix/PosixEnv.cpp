// The POSIX implementation of the OS seam.
//
// Share modes are enforced with open-file-description locks on four bytes
// far beyond any real file data. Every open takes shared locks on the
// markers that describe it:
//   READ        it reads               DENY_READ   it does not share reading
//   WRITE       it writes              DENY_WRITE  it does not share writing
// and then tests the markers it conflicts with (reading conflicts with
// DENY_READ held by someone else, writing with DENY_WRITE, not sharing
// reading with READ, not sharing writing with WRITE). Because every opener
// takes its markers before testing, two conflicting opens racing each other
// can both be refused, but never both admitted. Locks belong to the open
// file description, so two opens in one process conflict like two
// processes do; closing the file releases them. On a file system without
// such locks every open is admitted.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <utility>

#include "kest/base/Env.h"

namespace kest {

namespace {

constexpr off_t kLockBase = static_cast<off_t>(0x7FFFFFFF00000000LL);
enum Marker { MARK_READ = 0, MARK_WRITE = 1, MARK_DENY_READ = 2, MARK_DENY_WRITE = 3 };

// The UTF-8 path of the host; empty (a path no call accepts) when the text
// holds a NUL, which would otherwise cut the path short.
std::string toHost(WStringView path) {
    if (path.find(u'\0') != WStringView::npos) return {};
    return toUtf8(path);
}

// Shared lock on the markers [first, first + count): 0 taken, 1 refused, -1
// the file system has no such locks.
int lockMarkers(int fd, int first, int count) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase + first;
    fl.l_len = count;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    return (errno == EAGAIN || errno == EACCES) ? 1 : -1;
}

// True when another open file description holds a lock on one of the
// markers [first, first + count).
bool markersHeldByOther(int fd, int first, int count) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase + first;
    fl.l_len = count;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return false; // markers were taken, so this does not happen on a locking file system
    return fl.l_type != F_UNLCK;
}

// Calls f(first, count) for each run of adjacent markers in `mask` (bit m
// for marker m) until f returns false; one system call covers a run.
template <class F>
bool forEachRun(unsigned mask, F f) {
    for (int m = 0; m < 4;) {
        if (!(mask & (1u << m))) {
            ++m;
            continue;
        }
        int n = 1;
        while (m + n < 4 && (mask & (1u << (m + n)))) ++n;
        if (!f(m, n)) return false;
        m += n;
    }
    return true;
}

// Takes the markers of an open and tests the conflicting ones. False on a
// conflict. A file system without open-file-description locks (some network
// and FUSE file systems) admits every open.
bool admitShare(int fd, bool read, bool write, bool denyRead, bool denyWrite) {
    const auto bit = [](Marker m) { return 1u << m; };
    const unsigned own = (read ? bit(MARK_READ) : 0) | (write ? bit(MARK_WRITE) : 0) |
                         (denyRead ? bit(MARK_DENY_READ) : 0) | (denyWrite ? bit(MARK_DENY_WRITE) : 0);
    // Reading conflicts with DENY_READ held by others, writing with
    // DENY_WRITE, not sharing reading with READ, not sharing writing with WRITE.
    const unsigned conflicts = (read ? bit(MARK_DENY_READ) : 0) | (write ? bit(MARK_DENY_WRITE) : 0) |
                               (denyRead ? bit(MARK_READ) : 0) | (denyWrite ? bit(MARK_WRITE) : 0);
    int taken = 0;
    if (!forEachRun(own, [&](int first, int count) { return (taken = lockMarkers(fd, first, count)) == 0; }))
        return taken < 0;
    return forEachRun(conflicts, [&](int first, int count) { return !markersHeldByOther(fd, first, count); });
}

// A mapping of whole pages around the range asked for.
class PosixFileView final : public EnvFileView {
public:
    PosixFileView(void* base, size_t length, size_t skip) : m_base(base), m_length(length), m_skip(skip) {}
    ~PosixFileView() override { ::munmap(m_base, m_length); }
    const uint8_t* data() const override { return static_cast<const uint8_t*>(m_base) + m_skip; }
    size_t size() const override { return m_length - m_skip; }

private:
    void* m_base;
    size_t m_length; // of the mapping, from a page boundary
    size_t m_skip;   // bytes before the range asked for
};

class PosixFile final : public EnvFile {
public:
    // openSize: the size the open just read from the file, handed out by
    // the first size() instead of asking the system again.
    PosixFile(int fd, int64_t openSize, bool executable) : m_fd(fd), m_openSize(openSize), m_executable(executable) {}
    ~PosixFile() override { close(); }

    int64_t read(void* buffer, size_t size) override {
        if (m_fd < 0) return fail(EBADF);
        size_t done = 0;
        auto* p = static_cast<char*>(buffer);
        while (done < size) {
            const ssize_t r = ::read(m_fd, p + done, size - done);
            if (r < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (r == 0) break;
            done += static_cast<size_t>(r);
        }
        return static_cast<int64_t>(done);
    }

    int64_t write(const void* data, size_t size) override {
        m_openSize = -1;
        if (m_fd < 0) return fail(EBADF);
        size_t done = 0;
        auto* p = static_cast<const char*>(data);
        while (done < size) {
            const ssize_t r = ::write(m_fd, p + done, size - done);
            if (r < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (r == 0) return fail(ENOSPC);
            done += static_cast<size_t>(r);
        }
        return static_cast<int64_t>(done);
    }

    int64_t seek(int64_t offset, int origin) override {
        if (m_fd < 0) return fail(EBADF);
        int whence = origin == ENV_SEEK_BEGIN     ? SEEK_SET
                     : origin == ENV_SEEK_CURRENT ? SEEK_CUR
                     : origin == ENV_SEEK_END     ? SEEK_END
                                                  : -1;
        if (whence < 0) return fail(EINVAL);
        const off_t r = ::lseek(m_fd, static_cast<off_t>(offset), whence);
        return r < 0 ? -1 : static_cast<int64_t>(r);
    }

    int64_t tell() override { return seek(0, ENV_SEEK_CURRENT); }

    int64_t size() override {
        if (m_fd < 0) return fail(EBADF);
        if (m_openSize >= 0) return std::exchange(m_openSize, -1);
        struct stat st {};
        if (::fstat(m_fd, &st) != 0) return -1;
        return static_cast<int64_t>(st.st_size);
    }

    bool truncate(uint64_t position) override {
        m_openSize = -1;
        if (m_fd < 0) return fail(EBADF) == 0;
        if (position > static_cast<uint64_t>(kLockBase)) return fail(EFBIG) == 0;
        int r;
        do r = ::ftruncate(m_fd, static_cast<off_t>(position));
        while (r != 0 && errno == EINTR);
        return r == 0;
    }

    bool flush() override { return m_fd >= 0 || fail(EBADF) == 0; }

    bool sync() override {
        if (m_fd < 0) return fail(EBADF) == 0;
        return ::fsync(m_fd) == 0;
    }

    bool close() override {
        if (m_fd < 0) return false;
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

    bool executable() override { return m_executable; }

    // The mapping starts at a page boundary. The range is checked against
    // the file's size of the moment: touching a mapped page past the end
    // would be a fatal signal, not an error.
    std::unique_ptr<EnvFileView> mapView(uint64_t offset, size_t size) override {
        if (m_fd < 0) return failView(EBADF);
        struct stat st {};
        if (::fstat(m_fd, &st) != 0) return nullptr;
        const uint64_t end = static_cast<uint64_t>(st.st_size);
        if (size == 0 || offset > end || size > end - offset) return failView(EINVAL);
        static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        const uint64_t start = offset - offset % page;
        const size_t skip = static_cast<size_t>(offset - start);
        void* base = ::mmap(nullptr, size + skip, PROT_READ, MAP_SHARED, m_fd, static_cast<off_t>(start));
        if (base == MAP_FAILED) return nullptr;
        // The bytes are read once, front to back: the system reads ahead.
        ::madvise(base, size + skip, MADV_SEQUENTIAL);
        return std::make_unique<PosixFileView>(base, size + skip, skip);
    }

    int descriptor() const { return m_fd; }

private:
    static int64_t fail(int e) {
        errno = e;
        return -1;
    }
    static std::unique_ptr<EnvFileView> failView(int e) {
        errno = e;
        return nullptr;
    }
    int m_fd;
    int64_t m_openSize; // -1 once handed out or once the file may have changed
    bool m_executable;
};

std::unique_ptr<EnvFile> openFileAt(int dirfd, WStringView path, uint32_t flags) {
    const bool wantRead = (flags & ENV_READ) != 0;
    const bool wantWrite = (flags & ENV_WRITE) != 0;
    const bool createAlways = (flags & ENV_CREATE_ALWAYS) != 0;
    const bool openAlways = (flags & ENV_OPEN_ALWAYS) != 0;
    if (path.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    if (!(flags & (ENV_OPEN_EXISTING | ENV_CREATE_ALWAYS | ENV_OPEN_ALWAYS))) {
        errno = EINVAL;
        return nullptr;
    }
    // Writers open read-write: shared marker locks need a readable file.
    int oflags = O_CLOEXEC | ((wantWrite || createAlways) ? O_RDWR : O_RDONLY);
    if (createAlways || openAlways) oflags |= O_CREAT;
    const std::string host = toHost(path);
    int fd;
    do fd = ::openat(dirfd, host.c_str(), oflags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    // The share check, before anything changes the file.
    if (S_ISREG(st.st_mode) && !((flags & ENV_SHARE_ANY) && !wantWrite)) {
        const bool read = wantRead || !wantWrite;
        const bool ok = admitShare(fd, read, wantWrite, !(flags & ENV_SHARE_READ), !(flags & ENV_SHARE_WRITE));
        if (!ok) {
            ::close(fd);
            errno = EBUSY;
            return nullptr;
        }
    }
    // A file that is already empty is not truncated: on some file systems
    // (ext4) a truncation to zero makes the close that follows force the
    // new data out, which costs a new file dearly.
    if (createAlways && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    return std::make_unique<PosixFile>(fd, createAlways ? 0 : static_cast<int64_t>(st.st_size),
                                       S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR));
}

// A path below the directory dirfd: relative, never climbing out with "..".
bool isRelativeBelow(WStringView path) {
    if (path.empty() || path[0] == u'/') return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'/', start);
        if (end == WStringView::npos) end = path.size();
        if (path.substr(start, end - start) == u"..") return false;
        start = end + 1;
    }
    return true;
}

std::unique_ptr<EnvDirectory> openDirectoryAt(int dirfd, WStringView path);

// A directory held by a descriptor; names below it are looked up from there.
class PosixDirectory final : public EnvDirectory {
public:
    explicit PosixDirectory(int fd) : m_fd(fd) {}
    ~PosixDirectory() override { ::close(m_fd); }

    bool list(std::vector<EnvDirEntry>& entries) override {
        entries.clear();
        // The listing reads through a descriptor of its own, so that the
        // directory can be listed more than once.
        const int fd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        DIR* d = ::fdopendir(fd);
        if (!d) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        errno = 0;
        while (struct dirent* de = ::readdir(d)) {
            const char* n = de->d_name;
            if (!strcmp(n, ".") || !strcmp(n, "..")) continue;
            EnvDirEntry e;
            e.name = fromUtf8(n);
            e.hidden = n[0] == '.';
            // The type comes with the entry on most file systems; only links
            // and unknown types cost a look-up.
            unsigned char type = de->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(m_fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0)
                    type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            }
            if (type == DT_LNK) {
                e.isLink = true;
                struct stat target {};
                e.isDir = ::fstatat(m_fd, n, &target, 0) == 0 && S_ISDIR(target.st_mode);
            } else {
                e.isDir = type == DT_DIR;
            }
            entries.push_back(std::move(e));
            errno = 0;
        }
        const int e = errno;
        ::closedir(d);
        errno = e;
        return e == 0;
    }

    std::unique_ptr<EnvDirectory> openDirectory(WStringView name) override {
        if (!isRelativeBelow(name)) {
            errno = EINVAL;
            return nullptr;
        }
        return openDirectoryAt(m_fd, name);
    }

    std::unique_ptr<EnvFile> openFile(WStringView name, uint32_t flags) override {
        if (!isRelativeBelow(name)) {
            errno = EINVAL;
            return nullptr;
        }
        return openFileAt(m_fd, name, flags);
    }

private:
    int m_fd;
};

std::unique_ptr<EnvDirectory> openDirectoryAt(int dirfd, WStringView path) {
    if (path.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    const std::string host = toHost(path);
    int fd;
    do fd = ::openat(dirfd, host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixDirectory>(fd);
}

class PosixEnv final : public Env {
public:
    std::unique_ptr<EnvFile> openFile(WStringView path, uint32_t flags) override {
        return openFileAt(AT_FDCWD, path, flags);
    }

    std::unique_ptr<EnvDirectory> openDirectory(WStringView path) override { return openDirectoryAt(AT_FDCWD, path); }

    // Linux copies inside the kernel (copy_file_range: no trip through this
    // process's memory, and a reflink or server-side copy where the file
    // system has one). Files that are not this seam's own, and systems or
    // file pairs the call does not serve, take the plain copy.
    int64_t copyRange(EnvFile& from, uint64_t offset, EnvFile& to, uint64_t size) override {
        auto* in = dynamic_cast<PosixFile*>(&from);
        auto* out = dynamic_cast<PosixFile*>(&to);
        if (!in || !out || in->descriptor() < 0 || out->descriptor() < 0) return Env::copyRange(from, offset, to, size);
        uint64_t done = 0;
#ifdef __linux__
        loff_t at = static_cast<loff_t>(offset);
        while (done < size) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, 1u << 30));
            const ssize_t n = ::copy_file_range(in->descriptor(), &at, out->descriptor(), nullptr, want, 0);
            if (n > 0) {
                done += static_cast<uint64_t>(n);
                continue;
            }
            if (n == 0) return static_cast<int64_t>(done); // the source ended
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM ||
                errno == ETXTBSY)
                break; // not served here: the rest by the plain copy
            return -1;
        }
#endif
        if (done == size) return static_cast<int64_t>(done);
        const int64_t rest = Env::copyRange(from, offset + done, to, size - done);
        return rest < 0 ? -1 : static_cast<int64_t>(done) + rest;
    }

    bool deleteFile(WStringView path) override {
        const std::string host = toHost(path);
#ifdef __linux__
        // Linux never unlinks a directory (EISDIR): the common case costs
        // one call. Other systems may let a privileged caller do it.
        return ::unlink(host.c_str()) == 0;
#else
        struct stat st {};
        if (::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        return ::unlink(host.c_str()) == 0;
#endif
    }

    bool syncDirectory(WStringView path) override {
        const int fd = ::open(toHost(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::fsync(fd) == 0;
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return ok;
    }

    bool fileIdentity(WStringView path, EnvFileId& id) override {
        struct stat st {};
        if (::stat(toHost(path).c_str(), &st) != 0) return false;
        id.volume = uint64_t(st.st_dev);
        id.file = uint64_t(st.st_ino);
        return true;
    }

    bool moveFile(WStringView from, WStringView to) override {
        const std::string a = toHost(from), b = toHost(to);
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno != EINVAL && errno != ENOSYS) return false;
        // File systems without the no-replace flag.
        struct stat st {};
        if (::lstat(b.c_str(), &st) == 0) {
            errno = EEXIST;
            return false;
        }
        return ::rename(a.c_str(), b.c_str()) == 0;
    }

    bool replaceFile(WStringView from, WStringView to) override {
        const std::string a = toHost(from), b = toHost(to);
        struct stat st {};
        if (::lstat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        return ::rename(a.c_str(), b.c_str()) == 0;
    }

    bool exists(WStringView path) override {
        return ::access(toHost(path).c_str(), F_OK) == 0;
    }

    bool getAttributes(WStringView path, uint32_t& attributes) override {
        struct stat st {};
        if (path.empty() || ::stat(toHost(path).c_str(), &st) != 0) return false;
        uint32_t a = 0;
        if (S_ISDIR(st.st_mode)) a |= ENV_ATTR_DIRECTORY;
        if (!(st.st_mode & S_IWUSR)) a |= ENV_ATTR_READONLY;
        WStringView name = path;
        while (name.size() > 1 && name.back() == u'/') name.remove_suffix(1);
        const size_t slash = name.rfind(u'/');
        if (slash != WStringView::npos) name = name.substr(slash + 1);
        if (name.size() > 1 && name[0] == u'.' && name != u"..") a |= ENV_ATTR_HIDDEN;
        attributes = a ? a : ENV_ATTR_NORMAL;
        return true;
    }

    bool setReadOnly(WStringView path, bool readOnly) override {
        const std::string host = toHost(path);
        struct stat st {};
        if (::stat(host.c_str(), &st) != 0) return false;
        mode_t m = st.st_mode & 07777;
        m = readOnly ? (m & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (m | S_IWUSR);
        return ::chmod(host.c_str(), m) == 0;
    }

    bool isExecutable(WStringView path) override {
        struct stat st {};
        return ::stat(toHost(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
    }

    bool setExecutable(WStringView path, bool executable) override {
        const std::string host = toHost(path);
        struct stat st {};
        if (::stat(host.c_str(), &st) != 0) return false;
        mode_t m = st.st_mode & 07777;
        // Whoever may read the file may run it: the read bits give the execute bits.
        const mode_t exec =
            ((m & S_IRUSR) ? S_IXUSR : 0) | ((m & S_IRGRP) ? S_IXGRP : 0) | ((m & S_IROTH) ? S_IXOTH : 0) | S_IXUSR;
        m = executable ? (m | exec) : (m & ~static_cast<mode_t>(S_IXUSR | S_IXGRP | S_IXOTH));
        return ::chmod(host.c_str(), m) == 0;
    }

    int64_t fileSize(WStringView path) override {
        struct stat st {};
        if (::stat(toHost(path).c_str(), &st) != 0) return -1;
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        return static_cast<int64_t>(st.st_size);
    }

    bool listDirectory(WStringView path, std::vector<EnvDirEntry>& entries) override {
        entries.clear();
        std::string host = toHost(path);
        DIR* d = ::opendir(host.c_str());
        if (!d) return false;
        if (host.empty() || host.back() != '/') host.push_back('/');
        while (struct dirent* de = ::readdir(d)) {
            const char* n = de->d_name;
            if (!strcmp(n, ".") || !strcmp(n, "..")) continue;
            EnvDirEntry e;
            e.name = fromUtf8(n);
            e.hidden = n[0] == '.';
            const std::string full = host + n;
            struct stat st {};
            if (::lstat(full.c_str(), &st) == 0) {
                if (S_ISLNK(st.st_mode)) {
                    e.isLink = true;
                    struct stat target {};
                    e.isDir = ::stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
                } else {
                    e.isDir = S_ISDIR(st.st_mode);
                }
                e.readOnly = !(st.st_mode & S_IWUSR);
            }
            entries.push_back(std::move(e));
        }
        ::closedir(d);
        return true;
    }

    bool createDirectory(WStringView path) override {
        return ::mkdir(toHost(path).c_str(), 0777) == 0;
    }
    bool removeDirectory(WStringView path) override {
        return ::rmdir(toHost(path).c_str()) == 0;
    }

    WString makeTempFile(WStringView dir, WStringView prefix) override {
        if (dir.find(u'\0') != WStringView::npos || prefix.find(u'\0') != WStringView::npos) {
            errno = EINVAL;
            return {};
        }
        std::string t = dir.empty() ? std::string(".") : toHost(dir);
        if (t.back() != '/') t.push_back('/');
        t.append(toHost(prefix)).append(6, 'X');
        const int fd = ::mkstemp(t.data());
        if (fd < 0) return {};
        ::close(fd);
        return fromUtf8(t);
    }

    bool createNewFile(WStringView path) override {
        if (path.empty() || path.find(u'\0') != WStringView::npos) {
            errno = EINVAL;
            return false;
        }
        // Only the owner may read or change it, as with makeTempFile: it holds
        // private copies (a patch between its digest check and its use).
        const int fd = ::open(toHost(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }

    WString tempDirectory() override {
        const char* t = ::getenv("TMPDIR");
        std::string s = (t && *t) ? t : "/tmp";
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return fromUtf8(s);
    }

    int64_t freeDiskSpace(WStringView path) override {
        struct statvfs sv {};
        if (::statvfs(toHost(path).c_str(), &sv) != 0) return -1;
        return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
    }

    WString executablePath() override {
        char buf[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
        if (n <= 0) return {};
        return fromUtf8(std::string_view(buf, static_cast<size_t>(n)));
    }

    uint32_t processId() override {
        return static_cast<uint32_t>(::getpid());
    }
    bool processRunning(uint32_t pid) override {
        // Signal 0 only checks. Only "no such process" says it has ended: a
        // process that cannot be examined (EPERM: another user's) or any other
        // doubt counts as running, so that its files are left alone. Ids
        // beyond pid_t (and 0, the whole group) are never a process.
        if (pid == 0 || pid > uint32_t(INT32_MAX)) return false;
        return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
    }

    uint32_t lastError() override {
        return static_cast<uint32_t>(errno);
    }
    void setLastError(uint32_t code) override {
        errno = static_cast<int>(code);
    }
    bool isDiskFullError(uint32_t code) override {
        return code == ENOSPC || code == EDQUOT || code == EFBIG;
    }
    bool isSharingViolation(uint32_t code) override {
        return code == EBUSY;
    }
    bool isNotFoundError(uint32_t code) override {
        return code == ENOENT || code == ENOTDIR;
    }
    bool isAccessDenied(uint32_t code) override {
        return code == EACCES || code == EPERM || code == EROFS;
    }

    WString errorText(uint32_t code) override {
        const char* s = ::strerrordesc_np(static_cast<int>(code));
        return s ? fromUtf8(s) : WString();
    }

    bool debuggerAttached() override {
        // /proc is read at most once a second.
        using namespace std::chrono;
        const int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
        const int64_t last = m_debuggerChecked.load(std::memory_order_relaxed);
        if (last != 0 && now - last < 1000) return m_debugger.load(std::memory_order_relaxed);
        bool attached = false;
        std::ifstream f("/proc/self/status");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("TracerPid:", 0) == 0) {
                attached = std::strtol(line.c_str() + 10, nullptr, 10) != 0;
                break;
            }
        }
        m_debugger.store(attached, std::memory_order_relaxed);
        m_debuggerChecked.store(now ? now : 1, std::memory_order_relaxed);
        return attached;
    }

    void debuggerOutput(WStringView text) override {
        const std::string s = toUtf8(text);
        size_t done = 0;
        while (done < s.size()) {
            const ssize_t r = ::write(2, s.data() + done, s.size() - done);
            if (r <= 0 && errno != EINTR) break;
            if (r > 0) done += static_cast<size_t>(r);
        }
    }

    void debugBreak() override {
        if (debuggerAttached()) ::raise(SIGTRAP);
    }

private:
    std::atomic<int64_t> m_debuggerChecked{0};
    std::atomic<bool> m_debugger{false};
};

} // namespace

Env* Env::Platform() {
    // Never destroyed: threads may still use it while the process exits.
    static PosixEnv* env = new PosixEnv();
    return env;
}

} // namespace kest
