// The library's own INI writer (POSIX systems): how it lays out the lines it
// writes, and that it leaves every other line's bytes alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "BaseTestUtil.h"
#include "kest/base/Env.h"
#include "kest/base/Ini.h"

using namespace kest;
using kest::test::TempDir;

TEST(IniPosix, WritesKeepTheOtherLinesByteForByte) {
    TempDir d("iniw");
    d.write("s.ini", "; keep me\r\n[App]\r\nA=1\r\n\r\n[Other]\r\nB=2\r\n");
    Ini ini(d.w("s.ini"));
    EXPECT_TRUE(ini.setInt(u"app", u"a", -17));          // replaced in place
    EXPECT_TRUE(ini.setString(u"APP", u"New", u"中文")); // appended to its section
    EXPECT_TRUE(ini.setString(u"Third", u"C", u"x\ny")); // new section; no line injection
    EXPECT_EQ(ini.getInt(u"App", u"A", 0), -17);
    EXPECT_EQ(d.read("s.ini"),
              "; keep me\r\n[App]\r\nA=-17\r\nNew=\xD6\xD0\xCE\xC4\r\n\r\n[Other]\r\nB=2\r\n[Third]\r\nC=x y\r\n");

    EXPECT_TRUE(ini.deleteKey(u"other", u"b"));
    EXPECT_TRUE(ini.deleteKey(u"other", u"b")); // already gone
    EXPECT_TRUE(ini.deleteSection(u"APP"));
    EXPECT_EQ(d.read("s.ini"), "; keep me\r\n[Other]\r\n[Third]\r\nC=x y\r\n");

    Ini fresh(d.w("new.ini"));
    EXPECT_TRUE(fresh.setInt(u"S", u"K", 5));
    EXPECT_EQ(d.read("new.ini"), "[S]\r\nK=5\r\n");
}

// Lines the caller does not touch keep their bytes, even those the code page
// cannot decode, and a file with LF line ends keeps them.
TEST(IniPosix, UntouchedLinesKeepTheirBytes) {
    TempDir d("inib");
    const std::string odd = "x=\x81\xFF\x80\n"; // no GBK character
    d.write("s.ini", "[A]\n" + odd + "k=1\n");
    Ini ini(d.w("s.ini"));
    EXPECT_TRUE(ini.setInt(u"a", u"K", 2));
    EXPECT_EQ(d.read("s.ini"), "[A]\n" + odd + "k=2\n");

    d.write("u8.ini", "\xEF\xBB\xBF[A]\r\nk=1\r\n"); // UTF-8 with its mark stays UTF-8
    Ini u8(d.w("u8.ini"));
    EXPECT_TRUE(u8.setString(u"A", u"k", u"\u0E01"));
    EXPECT_EQ(d.read("u8.ini"), "\xEF\xBB\xBF[A]\r\nk=\xE0\xB8\x81\r\n");
}

namespace {
// Writes that reach the disk only up to a byte budget, then fail with a full
// disk; syncs and replaces that fail on demand. Installed while it lives.
struct FullDiskEnv : EnvWrapper {
    int64_t budget = -1; // bytes that may still be written, -1: no limit
    bool failSync = false, failReplace = false;
    FullDiskEnv() : EnvWrapper(Env::Platform()) { Env::setDefault(this); }
    ~FullDiskEnv() override { Env::setDefault(nullptr); }
    struct File : EnvFileWrapper {
        File(std::unique_ptr<EnvFile> f, FullDiskEnv& env) : EnvFileWrapper(std::move(f)), m_env(env) {}
        int64_t write(const void* d, size_t n) override {
            if (m_env.budget < 0 || int64_t(n) <= m_env.budget) {
                if (m_env.budget >= 0) m_env.budget -= int64_t(n);
                return EnvFileWrapper::write(d, n);
            }
            EnvFileWrapper::write(d, size_t(m_env.budget)); // a prefix lands
            m_env.budget = 0;
            errno = ENOSPC;
            return -1;
        }
        bool sync() override {
            if (!m_env.failSync) return EnvFileWrapper::sync();
            errno = EIO;
            return false;
        }
        FullDiskEnv& m_env;
    };
    std::unique_ptr<EnvFile> openFile(WStringView p, uint32_t flags) override {
        auto f = EnvWrapper::openFile(p, flags);
        return f && (flags & ENV_WRITE) ? std::make_unique<File>(std::move(f), *this) : std::move(f);
    }
    bool replaceFile(WStringView a, WStringView b) override {
        if (!failReplace) return EnvWrapper::replaceFile(a, b);
        errno = ENOSPC;
        return false;
    }
};
} // namespace

// A write that fails anywhere (full disk after any number of bytes, a failed
// sync or move into place) leaves the old file byte for byte, and no litter.
TEST(IniPosix, FailedWriteKeepsTheWholeOldFile) {
    TempDir d("inif");
    const std::string original = "; keep me\r\n[App]\r\nA=1\r\n[Other]\r\nB=2\r\n";
    const size_t newSize = original.size() + 10;
    std::vector<std::function<void(FullDiskEnv&)>> faults;
    for (size_t n = 0; n < newSize; ++n) faults.push_back([n](FullDiskEnv& e) { e.budget = int64_t(n); });
    faults.push_back([](FullDiskEnv& e) { e.failSync = true; });
    faults.push_back([](FullDiskEnv& e) { e.failReplace = true; });
    for (size_t i = 0; i < faults.size(); ++i) {
        d.write("s.ini", original);
        {
            FullDiskEnv env;
            faults[i](env);
            Ini ini(d.w("s.ini"));
            EXPECT_FALSE(ini.setString(u"App", u"A", u"0123456789x")) << "fault " << i;
        }
        EXPECT_EQ(d.read("s.ini"), original) << "fault " << i;
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(d.path())) ++files;
        EXPECT_EQ(files, 1u) << "fault " << i;
    }
    // Without a fault the write lands.
    Ini ini(d.w("s.ini"));
    EXPECT_TRUE(ini.setString(u"App", u"A", u"0123456789x"));
    EXPECT_EQ(ini.getString(u"App", u"A", u""), u"0123456789x");
}
