#pragma once
// Helpers of the package writing tests: raw file access, a reader's view of
// a package (its snapshot), and an Env whose files stop writing after a
// given number of writes, to interrupt an operation at every write.
#include <gtest/gtest.h>

#include "OsCodes.h"
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../../../kest/src/pkg/PkgOperation.h"
#include "kest/base/Env.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgStream.h"
#include "test_util.h"

namespace pkgw {

using namespace kest;
using pkgtest::TempDir;
using pkgtest::W;
namespace fs = std::filesystem;

inline PkgOperationPtr newPkg() {
    return PkgOperationPtr(createPkgOperation());
}
inline PkgOperation* impl(const PkgOperationPtr& p) {
    return static_cast<PkgOperation*>(p.get());
}

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
}
template <class T>
T readAt(const std::string& bytes, size_t offset) {
    T v{};
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}
inline PkgHeader headerOf(const fs::path& p) {
    return readAt<PkgHeader>(readFile(p), 0);
}

// Deterministic test data; `seed` varies the content.
inline std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u ^ seed;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return s;
}
inline std::string text(size_t n) {
    std::string s;
    while (s.size() < n) s += "the package keeps many small files; ";
    s.resize(n);
    return s;
}
inline const uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// What a reader sees of a package.
struct Snapshot {
    std::vector<WString> list;
    std::vector<PkgBlockEntry> blocks;
    std::map<WString, std::string> live; // unpacked data of live entries

    bool operator==(const Snapshot& o) const {
        return list == o.list && live == o.live && blocks.size() == o.blocks.size() &&
               std::memcmp(blocks.data(), o.blocks.data(), blocks.size() * sizeof(PkgBlockEntry)) == 0;
    }
};

inline void PrintTo(const Snapshot& s, std::ostream* os) {
    *os << "list:";
    for (const auto& n : s.list) *os << " " << toUtf8(n);
    *os << "\nblocks:";
    for (const auto& b : s.blocks)
        *os << " {" << std::hex << b.flags << " " << std::dec << b.fOffset << " " << b.fSize << " " << b.cSize << " "
            << std::hex << b.key << std::dec << "}";
    *os << "\nlive:";
    for (const auto& [n, d] : s.live) *os << " " << toUtf8(n) << "(" << d.size() << ")";
}

inline std::optional<std::string> entryData(IPkgOperation& pkg, const WString& name) {
    std::unique_ptr<PkgStream> s(pkg.openFile(name));
    if (!s || !s->open(OpenRead)) return std::nullopt;
    std::string data(s->getLength(), '\0');
    if (!data.empty() && !s->read(data.data(), uint32_t(data.size()))) return std::nullopt;
    return data;
}

// The package's state as a reader sees it; nothing when it does not open
// or a live entry cannot be read.
inline std::optional<Snapshot> snapshotOf(IPkgOperation& pkg, const std::vector<WString>& skip = {}) {
    Snapshot s;
    s.list = pkg.getFileList();
    s.blocks = static_cast<PkgOperation&>(pkg).m_aBlock;
    for (size_t i = 1; i < s.list.size(); ++i) {
        const PkgBlockEntry* b = pkg.getBlockEntry(s.list[i]);
        if (!b || !b->exists()) continue;
        if (std::find(skip.begin(), skip.end(), s.list[i]) != skip.end()) continue;
        auto d = entryData(pkg, s.list[i]);
        if (!d) return std::nullopt;
        s.live[s.list[i]] = *d;
    }
    return s;
}
inline std::optional<Snapshot> snapshot(const fs::path& p, const std::vector<WString>& skip = {}) {
    auto pkg = newPkg();
    if (!pkg->openPackage(W(p))) return std::nullopt;
    return snapshotOf(*pkg, skip);
}

// An Env that stops changing files after `limit` successful changes (writes,
// moves, deletes), as if the process had died there: the tripping write puts
// down only the first half of a write larger than a sector, and from then
// on every change fails. limit < 0 only counts. With sticky false only the
// writes fail, from the limit on (a full disk).
class CrashEnv : public EnvWrapper {
public:
    explicit CrashEnv(long limit, bool sticky = true) : EnvWrapper(Env::Platform()), m_limit(limit), m_sticky(sticky) {
        m_old = Env::setDefault(this);
    }
    ~CrashEnv() override { Env::setDefault(m_old); }
    CrashEnv(const CrashEnv&) = delete;
    CrashEnv& operator=(const CrashEnv&) = delete;

    long changes() const { return m_changes; }
    bool tripped() const { return m_tripped; }

    std::unique_ptr<EnvFile> openFile(WStringView p, uint32_t f) override {
        if (m_tripped && m_sticky && (f & (ENV_WRITE | ENV_CREATE_ALWAYS)))
            return fail<std::unique_ptr<EnvFile>>(nullptr);
        auto inner = EnvWrapper::openFile(p, f);
        return inner ? std::make_unique<File>(std::move(inner), *this) : nullptr;
    }
    bool deleteFile(WStringView p) override { return m_sticky && !step() ? fail(false) : EnvWrapper::deleteFile(p); }
    bool moveFile(WStringView a, WStringView b) override {
        return m_sticky && !step() ? fail(false) : EnvWrapper::moveFile(a, b);
    }
    bool replaceFile(WStringView a, WStringView b) override {
        return m_sticky && !step() ? fail(false) : EnvWrapper::replaceFile(a, b);
    }
    bool syncDirectory(WStringView p) override {
        return m_sticky && !step() ? fail(false) : EnvWrapper::syncDirectory(p);
    }

private:
    // Counts one change; false when it must fail.
    bool step() {
        if (m_tripped && m_sticky) return false;
        if (m_limit >= 0 && m_changes >= m_limit) {
            m_tripped = true;
            return false;
        }
        ++m_changes;
        return true;
    }
    template <class T>
    T fail(T v) {
        Env::Platform()->setLastError(m_sticky ? kest::test::kErrIo : kest::test::kErrDiskFull);
        return v;
    }
    struct File : EnvFileWrapper {
        File(std::unique_ptr<EnvFile> f, CrashEnv& e) : EnvFileWrapper(std::move(f)), env(e) {}
        int64_t write(const void* d, size_t n) override {
            const bool first = !env.m_tripped;
            if (!env.step()) {
                if (first && n > 512) EnvFileWrapper::write(d, n / 2);
                return env.fail<int64_t>(-1);
            }
            return EnvFileWrapper::write(d, n);
        }
        // The cuts model the process dying, not the machine: what was
        // written stays, so forcing it to the device does nothing here; but
        // dying before a sync is a cut point of its own.
        bool sync() override { return env.m_sticky && !env.step() ? env.fail(false) : true; }
        bool truncate(uint64_t p) override {
            return env.m_tripped && env.m_sticky ? env.fail(false) : EnvFileWrapper::truncate(p);
        }
        CrashEnv& env;
    };

    Env* m_old = nullptr;
    long m_limit;
    bool m_sticky;
    long m_changes = 0;
    bool m_tripped = false;
};

// An Env whose moves or deletes fail for paths ending with a given text.
class RefuseEnv : public EnvWrapper {
public:
    RefuseEnv(WString moveSuffix, WString deleteSuffix)
        : EnvWrapper(Env::Platform()), m_move(std::move(moveSuffix)), m_delete(std::move(deleteSuffix)) {
        m_old = Env::setDefault(this);
    }
    ~RefuseEnv() override { Env::setDefault(m_old); }
    bool moveFile(WStringView a, WStringView b) override {
        if (!m_move.empty() && a.ends_with(m_move)) return refuse();
        return EnvWrapper::moveFile(a, b);
    }
    bool replaceFile(WStringView a, WStringView b) override {
        if (!m_move.empty() && a.ends_with(m_move)) return refuse();
        return EnvWrapper::replaceFile(a, b);
    }
    bool deleteFile(WStringView p) override {
        if (!m_delete.empty() && p.ends_with(m_delete)) return refuse();
        return EnvWrapper::deleteFile(p);
    }

private:
    bool refuse() {
        Env::Platform()->setLastError(kest::test::kErrAccessDenied);
        return false;
    }
    Env* m_old = nullptr;
    WString m_move, m_delete;
};

// An Env reporting a chosen amount of free disk space.
class FreeSpaceEnv : public EnvWrapper {
public:
    explicit FreeSpaceEnv(int64_t bytes) : EnvWrapper(Env::Platform()), m_bytes(bytes) {
        m_old = Env::setDefault(this);
    }
    ~FreeSpaceEnv() override { Env::setDefault(m_old); }
    int64_t freeDiskSpace(WStringView) override { return m_bytes; }

private:
    Env* m_old = nullptr;
    int64_t m_bytes;
};

// Merges `source` into a copy of `start` at `work`, killed before the last
// write after which the header still carries the update bit: the new
// chunks are down over the old list file and tables, and the backup lies
// beside the package. False when no cut leaves such a package.
inline bool interruptMerge(const fs::path& start, const fs::path& source, const fs::path& work) {
    const fs::path backup = work.string() + ".bak";
    auto merge = [&](long limit) {
        fs::remove(backup);
        fs::remove(work);
        fs::copy_file(start, work);
        CrashEnv crash(limit);
        auto pkg = newPkg();
        if (pkg->openPackage(W(work))) pkg->mergePackage(W(source), 1, nullptr);
        return crash.changes();
    };
    for (long limit = merge(-1); limit >= 0; --limit) {
        merge(limit);
        if (headerOf(work).isUpdating() && fs::exists(backup)) return true;
    }
    return false;
}

} // namespace pkgw
