// The Windows patcher's temporary files: named after their process, and
// swept once that process has ended, whatever its exit code.
#include <gtest/gtest.h>
#include <windows.h>

#include "FakePlatform.h"
#include "core/TempFiles.h"
#include "core/win32/Win32Platform.h"

namespace patcher::testing {
namespace {

// This test program started again, suspended: a process that runs (and does
// nothing) until it is terminated.
PROCESS_INFORMATION startSuspended() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_list_tests";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi))
        ADD_FAILURE() << "CreateProcessW: " << GetLastError();
    return pi;
}

void end(PROCESS_INFORMATION& pi, UINT code) {
    TerminateProcess(pi.hProcess, code);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
}

// Points the system's temporary folder (TMP, TEMP) at a directory for the
// life of the object.
class ScopedTempFolder {
public:
    explicit ScopedTempFolder(const std::wstring& dir) {
        for (int i = 0; i < 2; ++i) {
            wchar_t old[MAX_PATH];
            m_had[i] = GetEnvironmentVariableW(kNames[i], old, MAX_PATH) > 0;
            if (m_had[i]) m_old[i] = old;
            SetEnvironmentVariableW(kNames[i], dir.c_str());
        }
    }
    ~ScopedTempFolder() {
        for (int i = 0; i < 2; ++i) SetEnvironmentVariableW(kNames[i], m_had[i] ? m_old[i].c_str() : nullptr);
    }

private:
    static constexpr const wchar_t* kNames[2] = {L"TMP", L"TEMP"};
    bool m_had[2] = {};
    std::wstring m_old[2];
};

TEST(Win32TempFiles, LeftoversOfEndedPatchersGoThoseOfRunningOnesStay) {
    TempDir dir;
    ScopedTempFolder folder(dir.path().wstring());
    Win32Platform platform;
    const WString mine = platform.tempFileName(u"patch");
    ASSERT_FALSE(mine.empty());
    const fs::path minePath = hostPath(mine);
    EXPECT_EQ(minePath.parent_path(), dir.path());
    EXPECT_EQ(minePath.filename().u16string().rfind(tempFilePrefix(u"patch", GetCurrentProcessId()), 0), 0u);
    EXPECT_EQ(fs::file_size(minePath), 0u);
    EXPECT_NE(platform.tempFileName(u"patch"), mine);

    // Ended: one with an ordinary exit code, and one that ended with the exit
    // code 259, which is STILL_ACTIVE. Their handles stay open here until
    // after the sweep, so that no new process can take their ids meanwhile.
    PROCESS_INFORMATION gone = startSuspended(), held = startSuspended(), running = startSuspended();
    end(gone, 1);
    end(held, STILL_ACTIVE);
    auto name = [](WStringView prefix, DWORD pid) { return u8(tempFilePrefix(prefix, pid)) + "AbCdEf"; };
    const fs::path staleGone = dir.write(name(u"mpk", gone.dwProcessId), "left by a killed run");
    const fs::path staleHeld = dir.write(name(u"pat", held.dwProcessId), "left by a killed run");
    const fs::path inUse = dir.write(name(u"pat", running.dwProcessId), "in use");
    const fs::path own = dir.write(name(u"mpk", GetCurrentProcessId()), "ours");
    const fs::path foreign = dir.write("patch-notes.txt", "not ours");
    const fs::path lookalike = dir.write("pat~mvnx~AbCdEf", "not ours either");
    const fs::path folderLike = dir.path() / name(u"pat", gone.dwProcessId);
    fs::create_directory(folderLike);

    platform.removeStaleTempFiles();
    EXPECT_FALSE(fs::exists(staleGone));
    EXPECT_FALSE(fs::exists(staleHeld));
    EXPECT_TRUE(fs::exists(inUse));
    EXPECT_TRUE(fs::exists(own));
    EXPECT_TRUE(fs::exists(minePath));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::exists(lookalike));
    EXPECT_TRUE(fs::is_directory(folderLike));
    CloseHandle(gone.hProcess);
    CloseHandle(held.hProcess);
    end(running, 0);
    CloseHandle(running.hProcess);
}

} // namespace
} // namespace patcher::testing
