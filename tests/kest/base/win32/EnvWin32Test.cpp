// What the Win32 seam adds to the common contract: the system's share modes
// between processes, the bounded retry of files held for a moment, paths
// beyond the classic length limit, the ANSI code page and free disk space.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "BaseTestUtil.h"
#include "kest/base/Api.h"
#include "kest/base/Env.h"

using namespace kest;
using kest::test::TempDir;
using kest::test::TraceCapture;

namespace {

constexpr uint32_t R = ENV_READ, W = ENV_WRITE, SR = ENV_SHARE_READ, SW = ENV_SHARE_WRITE;
constexpr uint32_t OE = ENV_OPEN_EXISTING, CA = ENV_CREATE_ALWAYS;
constexpr const char* kChildVariable = "KEST_ENV_CHILD_OPEN";

std::wstring wide(WStringView s) {
    return std::wstring(s.begin(), s.end());
}

// Runs this test program again as a child that only opens `path` (see
// EnvWin32Child below); returns its exit code.
DWORD childOpens(const WString& path) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=EnvWin32Child.OpensTheFile";
    SetEnvironmentVariableW(L"KEST_ENV_CHILD_OPEN", wide(path).c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(L"KEST_ENV_CHILD_OPEN", nullptr);
    if (!started) return 100;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 101;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

double secondsOf(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

// The child's part of ShareModesAcrossProcesses: exits 0 when the open is
// admitted, 1 on a sharing violation, 2 on anything else.
TEST(EnvWin32Child, OpensTheFile) {
    const char* path = std::getenv(kChildVariable);
    if (!path) GTEST_SKIP() << "run by EnvWin32.ShareModesAcrossProcesses";
    auto f = Env::Platform()->openFile(fromUtf8(path), R | SR | SW | OE);
    std::exit(f ? 0 : (Env::Platform()->isSharingViolation(Env::Platform()->lastError()) ? 1 : 2));
}

TEST(EnvWin32, ShareModesAcrossProcesses) {
    TempDir d("sharep");
    const WString p = d.w("held.mpk");
    d.write("held.mpk", "x");
    auto held = Env::Default()->openFile(p, R | W | OE);
    ASSERT_TRUE(held);
    // The child's open is refused after its retries.
    EXPECT_EQ(childOpens(p), 1u);
    held.reset();
    EXPECT_EQ(childOpens(p), 0u);
}

// A file held unshared for a moment (a virus scanner) is opened, moved and
// deleted once it is released; one held for good fails after about 2 s.
TEST(EnvWin32, SharingViolationsAreRetriedForAWhile) {
    TempDir d("retry");
    Env* e = Env::Default();
    d.write("fresh.bin", "data");
    const WString p = d.w("fresh.bin");

    auto holdFor = [&](int ms) {
        auto scanner = e->openFile(p, R | OE);
        EXPECT_TRUE(scanner);
        return std::thread([f = std::move(scanner), ms]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            f.reset();
        });
    };

    std::thread t = holdFor(300);
    std::unique_ptr<EnvFile> f;
    double s = secondsOf([&] { f = e->openFile(p, R | W | OE); });
    t.join();
    EXPECT_TRUE(f);
    EXPECT_GE(s, 0.2);
    f.reset();

    t = holdFor(300);
    EXPECT_TRUE(e->moveFile(p, d.w("moved.bin")));
    t.join();
    EXPECT_EQ(d.read("moved.bin"), "data");

    d.write("fresh.bin", "again");
    t = holdFor(300);
    EXPECT_TRUE(e->deleteFile(p));
    t.join();
    EXPECT_FALSE(e->exists(p));

    d.write("fresh.bin", "held");
    auto forGood = e->openFile(p, R | OE);
    ASSERT_TRUE(forGood);
    s = secondsOf([&] { f = e->openFile(p, W | OE); });
    EXPECT_FALSE(f);
    EXPECT_TRUE(e->isSharingViolation(e->lastError()));
    EXPECT_GE(s, 1.5);
    EXPECT_LT(s, 5.0);
    // A read-only file is no passing state: a refused writer is refused at
    // once (Wine run as root admits it).
    forGood.reset();
    ASSERT_TRUE(e->setReadOnly(p, true));
    s = secondsOf([&] { f = e->openFile(p, W | OE); });
    if (!f) {
        EXPECT_LT(s, 0.5);
    }
    f.reset();
    ASSERT_TRUE(e->setReadOnly(p, false));
}

TEST(EnvWin32, PathsBeyondTheClassicLimit) {
    TempDir d("long");
    Env* e = Env::Default();
    WString dir = d.w();
    const WString part(40, u'd');
    while (dir.size() < 300) {
        dir += u'\\' + part;
        ASSERT_TRUE(e->createDirectory(dir)) << toUtf8(dir);
    }
    const WString file = dir + u"\\" + WString(60, u'f') + u".bin";
    ASSERT_GT(file.size(), size_t(MAX_PATH));
    auto f = e->openFile(file, W | CA);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->write("long", 4), 4);
    f.reset();
    EXPECT_TRUE(e->exists(file));
    EXPECT_EQ(e->fileSize(file), 4);
    std::vector<EnvDirEntry> list;
    ASSERT_TRUE(e->listDirectory(dir, list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name.size(), 64u);
    const WString moved = dir + u"\\moved.bin";
    EXPECT_TRUE(e->moveFile(file, moved));
    EXPECT_GT(e->freeDiskSpace(moved), 0);
    // Forward slashes and "." and ".." work in long paths as in short ones.
    const WString dotted = dir + u"/./x/../moved.bin";
    EXPECT_TRUE(e->exists(dotted));
    EXPECT_TRUE(e->deleteFile(moved));
    while (dir.size() > d.w().size()) {
        EXPECT_TRUE(e->removeDirectory(dir)) << toUtf8(dir);
        dir.resize(dir.rfind(u'\\'));
    }
}

TEST(EnvWin32, GbkIsTheAnsiCodePageAndNamesRoundTrip) {
    // The tests run with LC_ALL=zh_CN.UTF-8, which Wine maps to code page 936.
    EXPECT_EQ(GetACP(), 936u);
    const std::string gbk = "\xD6\xD0\xCE\xC4\\\xB2\xE2\xCA\xD4.txt"; // 中文\测试.txt
    const WString text = u"\u4E2D\u6587\\\u6D4B\u8BD5.txt";
    int32_t n = int32_t(gbk.size());
    const SharedArray<WChar> w = multiByteToWide(gbk.data(), &n, CODE_PAGE_ANSI);
    ASSERT_TRUE(w);
    EXPECT_EQ(WString(w.get(), size_t(n)), text);
    n = int32_t(text.size());
    const SharedArray<char> back = wideToMultiByte(text.data(), &n, CODE_PAGE_ANSI);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back.get(), size_t(n)), gbk);
    // An invalid trail byte becomes U+FFFD and the conversion goes on.
    n = 3;
    const SharedArray<WChar> bad = multiByteToWide("\xD6\x01"
                                                   "a",
                                                   &n, CODE_PAGE_GBK);
    ASSERT_TRUE(bad);
    EXPECT_EQ(WString(bad.get(), size_t(n)), WString(u"\uFFFD\u0001a"));

    // Files of Chinese names through the seam.
    TempDir d("gbk");
    Env* e = Env::Default();
    const WString name = d.w() + u"\\\u4E2D\u6587.txt";
    auto f = e->openFile(name, W | CA);
    ASSERT_TRUE(f);
    f.reset();
    std::vector<EnvDirEntry> list;
    ASSERT_TRUE(e->listDirectory(d.w(), list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, u"\u4E2D\u6587.txt");
}

TEST(EnvWin32, FreeDiskSpaceAndHiddenFiles) {
    TempDir d("space");
    Env* e = Env::Default();
    d.write("f.bin", "x");
    ULARGE_INTEGER available;
    ASSERT_TRUE(GetDiskFreeSpaceExW(wide(d.w() + u"\\").c_str(), &available, nullptr, nullptr));
    const int64_t forDir = e->freeDiskSpace(d.w()), forFile = e->freeDiskSpace(d.w("f.bin"));
    EXPECT_GT(forDir, 0);
    // Other programs change the volume between the calls; the figures agree
    // to within a few megabytes.
    EXPECT_NEAR(double(forDir), double(available.QuadPart), 64.0 * 1024 * 1024);
    EXPECT_NEAR(double(forFile), double(forDir), 64.0 * 1024 * 1024);

    ASSERT_TRUE(SetFileAttributesW(wide(d.w("f.bin")).c_str(), FILE_ATTRIBUTE_HIDDEN));
    uint32_t attrs = 0;
    ASSERT_TRUE(e->getAttributes(d.w("f.bin"), attrs));
    EXPECT_EQ(attrs, ENV_ATTR_HIDDEN);
    std::vector<EnvDirEntry> list;
    ASSERT_TRUE(e->listDirectory(d.w(), list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].hidden);
}

// Files have no execute bits on Windows; replacing moves take the place of
// a file that is in use for a moment.
TEST(EnvWin32, NoExecuteBitsAndReplacingMovesRetried) {
    TempDir d("exec");
    Env* e = Env::Default();
    d.write("target", "old");
    EXPECT_FALSE(e->isExecutable(d.w("target")));
    EXPECT_TRUE(e->setExecutable(d.w("target"), true));
    EXPECT_FALSE(e->isExecutable(d.w("target")));
    EXPECT_FALSE(e->setExecutable(d.w("missing"), true));

    d.write("new", "new");
    auto reader = e->openFile(d.w("target"), R | SR | OE);
    ASSERT_TRUE(reader);
    std::thread t([f = std::move(reader)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        f.reset();
    });
    EXPECT_TRUE(e->replaceFile(d.w("new"), d.w("target")));
    t.join();
    EXPECT_EQ(d.read("target"), "new");
    EXPECT_FALSE(e->exists(d.w("new")));
}

// A replacing move that the target refuses for good (a directory; a
// read-only file on Windows, which Wine replaces as POSIX does) fails at
// once: only a handle held for a moment is waited for.
TEST(EnvWin32, LastingRefusalsOfAReplacingMoveAreNotRetried) {
    TempDir d("lasting");
    Env* e = Env::Default();
    d.write("new", "new");
    d.write("dir/inner", "");
    TraceCapture cap;
    EXPECT_FALSE(e->replaceFile(d.w("new"), d.w("dir")));
    EXPECT_TRUE(e->isAccessDenied(e->lastError()));
    EXPECT_EQ(d.read("new"), "new");

    d.write("ro", "old");
    ASSERT_TRUE(e->setReadOnly(d.w("ro"), true));
    if (!e->replaceFile(d.w("new"), d.w("ro"))) {
        EXPECT_TRUE(e->isAccessDenied(e->lastError()));
        EXPECT_EQ(d.read("ro"), "old");
        EXPECT_EQ(d.read("new"), "new");
    } else {
        EXPECT_EQ(d.read("ro"), "new");
    }
    EXPECT_EQ(cap.count(u"retrying"), 0u);
    e->setReadOnly(d.w("ro"), false);
}
