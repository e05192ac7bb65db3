/*
 * Implements the patcher's platform operations on POSIX systems with plain files and system calls.
 * Named mutexes are flock locks on files in the runtime directory. Settings keys are directories
 * under the config home, each with a values.ini of Name=Value lines. Resources come from the table
 * appended to the executable and are served from a read-only mapping loaded once on first lookup.
 * Programs are started detached by a double fork. The held and opened mutex descriptors are
 * guarded by m_lock.
 */
#ifndef _WIN32

#include "core/posix/PosixPlatform.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/RunLog.h"
#include "core/TempFiles.h"
#include "kest/base/Env.h"
#include "kest/base/Trace.h"

namespace patcher {
namespace {

constexpr WStringView kModule = u"UnknownModule";

// Unset and empty variables both give the fallback.
std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

// Only ASCII letters change and other bytes pass through, so every name comparison below ignores
// case only for ASCII.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// XDG_CONFIG_HOME wins; otherwise the config home is $HOME/.config, or /tmp/.config when HOME is
// unset or empty.
std::string configHome() {
    std::string home = envOr("HOME", "/tmp");
    return envOr("XDG_CONFIG_HOME", home + "/.config");
}

// The values file of a key: "Name=Value" lines.
std::string valuesFile(WStringView key) {
    return PosixPlatform::keyDirectory(key) + "/values.ini";
}

// Lines without '=' or with an empty name are skipped. A value keeps everything after the first
// '=', so "A=b=c" gives A and "b=c". Pairs are appended to out rather than replacing it, and the
// result is false only when the file cannot be opened.
bool readValues(const std::string& file, std::vector<std::pair<std::string, std::string>>& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // Files with CRLF line ends lose the CR.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return true;
}

// Creates each prefix in turn: for "/a/b/c" it makes "/a", "/a/b", then "/a/b/c". Parts that
// already exist are accepted, and the final stat makes sure the whole path is a directory, not a
// file of that name.
bool makeDirectories(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        // 0700 lets only the owner enter the directories created here.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

PosixPlatform::PosixPlatform() = default;

PosixPlatform::~PosixPlatform() {
    // Releases the mapping made by loadResources; data pointers handed out by findResource point
    // into it.
    if (m_image) ::munmap(const_cast<uint8_t*>(m_image), size_t(m_imageSize));
    // Mutex descriptors stay open: they are released when the process ends.
}

// ---- locale ---------------------------------------------------------------

std::string PosixPlatform::localeName() {
    // LC_ALL takes precedence over LC_MESSAGES, which takes precedence over LANG. Empty values are
    // skipped, and "C" is returned when none is set.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return "C";
}

uint32_t PosixPlatform::localeNumber(std::string_view name) {
    // "zh_TW.UTF-8@mod" -> "zh_tw"
    std::string base(name.substr(0, name.find_first_of(".@")));
    base = lowerAscii(base);
    for (char& c : base)
        if (c == '-') c = '_';
    static const std::map<std::string, uint32_t> kNumbers = {
        {"zh_tw", 0x0404}, {"zh_cn", 0x0804}, {"zh_hk", 0x0C04}, {"zh_sg", 0x1004}, {"zh_mo", 0x1404},
        {"zh", 0x0804},    {"en_us", 0x0409}, {"en_gb", 0x0809}, {"en_au", 0x0C09}, {"en_ca", 0x1009},
        {"en", 0x0409},    {"ja_jp", 0x0411}, {"ko_kr", 0x0412}, {"de_de", 0x0407}, {"fr_fr", 0x040C},
        {"es_es", 0x0C0A}, {"it_it", 0x0410}, {"pt_br", 0x0416}, {"pt_pt", 0x0816}, {"ru_ru", 0x0419},
        {"nl_nl", 0x0413}, {"pl_pl", 0x0415}, {"sv_se", 0x041D}, {"tr_tr", 0x041F}, {"th_th", 0x041E},
        {"vi_vn", 0x042A}, {"id_id", 0x0421}, {"ms_my", 0x043E},
    };
    auto it = kNumbers.find(base);
    // Unknown names, including "C", get the same number as en_us.
    return it == kNumbers.end() ? 0x0409 : it->second;
}

uint32_t PosixPlatform::threadLocale() {
    return localeNumber(localeName());
}

// ---- named mutexes --------------------------------------------------------

std::string PosixPlatform::mutexPath(WStringView name) {
    // The lock file lives in XDG_RUNTIME_DIR, or in /tmp when that is unset or empty.
    return envOr("XDG_RUNTIME_DIR", "/tmp") + "/" + kest::toUtf8(name) + ".lock";
}

MutexCreate PosixPlatform::createMutex(WStringView name) {
    const std::string path = mutexPath(name);
    // O_CREAT makes the file exist whoever comes first. O_CLOEXEC keeps the descriptor out of
    // programs started later, so they cannot hold the lock.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        KEST_TRACE_MODULE(kModule, kest::TRACE_WARNING, u"createMutex, cannot open: " + kest::fromUtf8(path));
        return MutexCreate::Failed;
    }
    // Non-blocking: a lock already held through another descriptor means the mutex exists.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? MutexCreate::AlreadyExists : MutexCreate::Failed;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // The descriptor stays open and locked for the life of the process, since closing it would
    // release the mutex.
    m_heldFds.push_back(fd);
    return MutexCreate::Created;
}

MutexId PosixPlatform::openMutex(WStringView name) {
    const std::string path = mutexPath(name);
    // Without O_CREAT, a missing file means no one created the mutex.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kNoMutex;
    // Getting the lock means nobody holds it, so it is released at once and reported as missing.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds it: the mutex does not exist.
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return kNoMutex;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_mutexFds.push_back(fd);
    // The id is the index into m_mutexFds; entries are only appended, so earlier ids keep their
    // descriptor.
    return MutexId(m_mutexFds.size() - 1);
}

WaitResult PosixPlatform::waitMutex(MutexId id, uint32_t ms) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (id < 0 || size_t(id) >= m_mutexFds.size()) return WaitResult::Failed;
        fd = m_mutexFds[size_t(id)];
    }
    // flock has no timed wait, so this polls every 2 ms until the deadline; with ms 0 it still
    // tries once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return WaitResult::Acquired; // held until the process ends
        // EINTR counts as a retry and any other error as a failure.
        if (errno != EWOULDBLOCK && errno != EINTR) return WaitResult::Failed;
        if (std::chrono::steady_clock::now() >= deadline) return WaitResult::Timeout;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// ---- resources ------------------------------------------------------------

void PosixPlatform::loadResources() {
    // m_resourceFile, when set, is read instead of the running executable.
    std::string path = m_resourceFile;
    if (path.empty()) path = kest::toUtf8(kest::Env::Default()->executablePath());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        KEST_TRACE_MODULE(kModule, kest::TRACE_WARNING, u"findResource, cannot open: " + kest::fromUtf8(path));
        return;
    }
    struct stat st;
    // A file that cannot be stat'ed or is empty yields no resources.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        ReadAtFn readAt = [fd](uint64_t offset, void* buffer, size_t size) {
            auto* p = static_cast<uint8_t*>(buffer);
            while (size) {
                // pread leaves the file position alone, and the loop covers short reads; end of
                // file (0) and errors give false.
                ssize_t n = ::pread(fd, p, size, off_t(offset));
                if (n <= 0) return false;
                p += n;
                offset += uint64_t(n);
                size -= size_t(n);
            }
            return true;
        };
        uint64_t areaStart = 0;
        // The file is mapped only after a sound table was read. A failed mapping leaves m_image
        // null while the entries stay.
        if (readResourceTable(readAt, uint64_t(st.st_size), m_resources, areaStart)) {
            void* image = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (image != MAP_FAILED) {
                m_image = static_cast<const uint8_t*>(image);
                m_imageSize = uint64_t(st.st_size);
            }
        }
    }
    ::close(fd);
}

Resource PosixPlatform::findResource(WStringView type, uint16_t id) {
    // call_once loads the table a single time, on the first lookup from any thread.
    std::call_once(m_resourcesLoaded, [this] { loadResources(); });
    Resource r;
    const ResourceEntry* e = findResourceEntry(m_resources, kest::toUtf8(type), id);
    if (!e) return r;
    r.found = true;
    r.size = e->size;
    // Without a mapping the entry is still reported as found with its size, but data is not set.
    if (m_image) r.data = m_image + e->offset;
    return r;
}

// ---- boxes and names ------------------------------------------------------

Answer PosixPlatform::messageBox(IPatchView*, WStringView text, WStringView caption, Buttons buttons) {
    // The window-less box writes "caption: text" to stderr and flushes it at once.
    std::string line = kest::toUtf8(caption) + ": " + kest::toUtf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return buttons == Buttons::YesNo ? Answer::No : Answer::Ok;
}

WString PosixPlatform::appName() {
    WString path = kest::Env::Default()->executablePath();
    // For example, "/opt/x/patcher.bin" gives "patcher". A name starting with a dot, such as
    // ".hidden", is kept whole because dot must be above 0.
    size_t slash = path.find_last_of(u'/');
    WString name = slash == WString::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of(u'.');
    if (dot != WString::npos && dot > 0) name.resize(dot);
    return name.empty() ? WString(u"patcher") : name;
}

WString PosixPlatform::tempFileName(WStringView prefix) {
    return makeOwnedTempFile(prefix);
}

void PosixPlatform::removeStaleTempFiles() {
    patcher::removeStaleTempFiles();
}

WString PosixPlatform::runLogPath() {
    // The directory is $XDG_STATE_HOME, else $HOME/.local/state, else /tmp/.local/state.
    const std::string dir = envOr("XDG_STATE_HOME", envOr("HOME", "/tmp") + "/.local/state") + "/morvane-patcher";
    if (!makeDirectories(dir)) return WString();
    const std::string stamp = logTimestamp(); // "2026-12-12 18:30:01.123"
    std::string name = "patch-";
    // The first 19 characters drop the milliseconds, and ' ' becomes '-' while ':' becomes '.'. So
    // "YYYY-MM-DD hh:mm:ss.mmm" gives "patch-YYYY-MM-DD-hh.mm.ss", and the process id keeps two
    // runs in the same second apart.
    for (char c : stamp.substr(0, 19)) name += (c == ' ' ? '-' : c == ':' ? '.' : c);
    return kest::fromUtf8(dir + "/" + name + "-" + std::to_string(::getpid()) + ".log");
}

// ---- settings ("registry") -------------------------------------------------

std::string PosixPlatform::keyDirectory(WStringView key) {
    // Splits the key on '\\' or '/' and drops empty, "." and ".." parts, so "Software\\A\\..\\B"
    // maps to "<config home>/Software/A/B".
    std::string dir = configHome();
    std::string part;
    // The appended '\\' flushes the last part.
    for (char c : kest::toUtf8(key) + "\\") {
        if (c == '\\' || c == '/') {
            if (!part.empty() && part != "." && part != "..") dir += "/" + part;
            part.clear();
        } else {
            part += c;
        }
    }
    return dir;
}

RegStatus PosixPlatform::regQueryString(WStringView key, WStringView value, WString& out) {
    struct stat st;
    // A missing directory gives NoKey; a directory without a values file gives NoValue.
    if (::stat(keyDirectory(key).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return RegStatus::NoKey;
    std::vector<std::pair<std::string, std::string>> values;
    if (!readValues(valuesFile(key), values)) return RegStatus::NoValue;
    // Value names match ignoring ASCII case, and the first match wins.
    const std::string wanted = lowerAscii(kest::toUtf8(value));
    for (const auto& [name, data] : values) {
        if (lowerAscii(name) == wanted) {
            out = kest::fromUtf8(data);
            return RegStatus::Ok;
        }
    }
    return RegStatus::NoValue;
}

bool PosixPlatform::regCreateKey(WStringView key) {
    return makeDirectories(keyDirectory(key));
}

bool PosixPlatform::regSetString(WStringView key, WStringView value, WStringView data) {
    const std::string name = kest::toUtf8(value);
    const std::string text = kest::toUtf8(data);
    // A name with '=' or a line break, data with a line break, and an empty name cannot form one
    // Name=Value line, so they are refused.
    if (name.empty() || name.find_first_of("=\r\n") != std::string::npos ||
        text.find_first_of("\r\n") != std::string::npos)
        return false;
    struct stat st;
    // The key must already exist; regCreateKey makes it.
    if (::stat(keyDirectory(key).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const std::string file = valuesFile(key);
    std::vector<std::pair<std::string, std::string>> values;
    // A missing or unreadable file simply starts an empty list.
    readValues(file, values);
    bool replaced = false;
    for (auto& [n, d] : values) {
        // Every entry that matches ignoring case is updated and keeps its stored spelling.
        if (lowerAscii(n) == lowerAscii(name)) {
            d = text;
            replaced = true;
        }
    }
    if (!replaced) values.emplace_back(name, text);
    // Written beside the file and moved over it, so that a reader never sees
    // half a file.
    const std::string temp = file + ".new" + std::to_string(::getpid());
    {
        // The process id in the temporary name keeps writers in different processes apart. A
        // failed write removes the temporary file and leaves the old file as it was.
        std::ofstream outFile(temp, std::ios::binary | std::ios::trunc);
        for (const auto& [n, d] : values) outFile << n << '=' << d << '\n';
        outFile.flush();
        if (!outFile) {
            ::unlink(temp.c_str());
            return false;
        }
    }
    // rename replaces the old file in one step within the same filesystem.
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// ---- processes and threads ---------------------------------------------------

bool PosixPlatform::shellOpen(WStringView file, WStringView workDir, WString& reason) {
    const std::string path = kest::toUtf8(file);
    const std::string dir = kest::toUtf8(workDir);
    struct stat st;
    // A file that cannot be stat'ed fails with the system's text for errno.
    if (::stat(path.c_str(), &st) != 0) {
        reason = kest::env()->errorText(uint32_t(errno));
        return false;
    }
    // A regular file with execute permission runs directly; anything else, such as a document or a
    // directory, goes to xdg-open.
    const bool executable = S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    std::vector<std::string> args;
    if (executable)
        args = {path};
    else
        args = {"xdg-open", path};
    std::vector<char*> argv;
    // argv points into the strings of args, which live until the exec.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The program's start is reported through a pipe that exec closes: an
    // errno arrives only when it could not be started.
    int report[2];
    // O_CLOEXEC on the write end makes a successful exec close it, so the parent's read then sees
    // end of file.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        reason = kest::env()->errorText(uint32_t(errno));
        return false;
    }
    // Started twice removed, so that it is never left as our zombie and
    // keeps running when the patcher ends.
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        // The grandchild does the work. The middle child exits at once, so the parent's waitpid
        // returns quickly and the grandchild is reparented.
        if (::fork() == 0) {
            ::setsid();
            int err = 0;
            // A failed chdir is reported the same way as a failed exec.
            if (::chdir(dir.c_str()) != 0)
                err = errno;
            else {
                // The launcher by its path, as it is (no shell fallback for a
                // file the system cannot run); the opener through PATH.
                if (executable)
                    ::execv(argv[0], argv.data());
                else
                    ::execvp(argv[0], argv.data());
                err = errno;
            }
            // Reached only when the exec failed: the errno goes up the pipe, then the grandchild
            // exits with 127.
            ssize_t n = ::write(report[1], &err, sizeof(err));
            (void)n;
            ::_exit(127);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    if (child > 0) {
        int status = 0;
        // Reaps the middle child, retrying when a signal interrupts the wait.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    }
    // A failed fork reports its own errno.
    int err = child > 0 ? 0 : errno;
    if (child > 0) {
        ssize_t n;
        // Blocks until the grandchild either execs, closing the pipe so the read gives 0, or
        // writes its errno. A short read counts as started.
        while ((n = ::read(report[0], &err, sizeof(err))) < 0 && errno == EINTR) {}
        if (n != ssize_t(sizeof(err))) err = 0;
    }
    ::close(report[0]);
    KEST_TRACE_MODULE(kModule, kest::TRACE_INFO, u"shellOpen: " + WString(file));
    if (err == 0) return true;
    // The reason names the program that was run: the file itself or xdg-open.
    reason = kest::fromUtf8(argv[0]) + u": " + kest::env()->errorText(uint32_t(err));
    return false;
}

bool PosixPlatform::startThread(std::function<void()> entry) {
    try {
        // The thread is detached, so nothing waits for it; a failed thread creation throws and
        // becomes false.
        std::thread(std::move(entry)).detach();
        return true;
    } catch (...) {
        return false;
    }
}

void PosixPlatform::deleteFile(WStringView path) {
    kest::Env::Default()->deleteFile(path);
}

uint32_t PosixPlatform::tickCount() {
    using namespace std::chrono;
    // Milliseconds of the monotonic clock cut to 32 bits wrap about every 49.7 days. Unsigned
    // differences of two ticks less than that apart stay right across the wrap.
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool PosixPlatform::isFile(WStringView path) {
    return kest::Env::Default()->exists(path);
}

void PosixPlatform::exitProcess(int code) {
    // Flushes every C stream so buffered output is not lost; std::exit then runs static
    // destructors.
    std::fflush(nullptr);
    std::exit(code);
}

} // namespace patcher

#endif // _WIN32
