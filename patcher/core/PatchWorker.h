#pragma once
// The patch worker: applies the embedded package to the installation on a
// thread of its own.
#include <cstdint>

#include "core/PatchPackage.h"
#include "core/Platform.h"

namespace patcher {

class CPatchDlg;

// Name of the settings value that remembers the install directory.
inline constexpr WStringView kPathValueName = u"Path";
// Name of the file list entry of a package.
inline constexpr WStringView kListFileName = u"(listfile)";
// Settings value that marks a run under way: set before the first change
// to the installation, cleared when the run ends. Still set at the next
// start, it tells that a run was interrupted.
inline constexpr WStringView kRunningValueName = u"PatchRunning";
// Suffix of the file an entry is written to beside its installed file
// before it replaces that file in one move. The name is fixed, so the next
// run overwrites what a killed run left.
inline constexpr WStringView kNewFileSuffix = u".mvnpatch";

// How a run ended.
enum class RunResult {
    Completed, // every entry applied, the scheme file written, close requested
    Failed     // a failure message was shown; the window stays open
};

// Thread entry of one patch run.
RunResult PatchThreadProc(CPatchDlg& dlg);

// What became of one inner package.
enum class MergeOutcome {
    Merged,
    Failed, // this merge failed (its box was shown); the run goes on
    Stop    // the failure hits every later step too (disk full, no permission)
};

// Merges the entry `name` of the open patch package into the installed
// package `installed` (the entry's path, matched in the installation).
MergeOutcome mergeInnerPackage(CPatchDlg& dlg, IPatchPackage& patch, const WString& name, const WString& installed);

// Writes the entry `name` to `target` without ever leaving `target` missing
// or short: the content goes to a file beside it (kNewFileSuffix), which
// then replaces `target` in one move; missing folders are made first. A
// replaced file keeps its execute permission; `executable` gives it to a
// file the patch marks as a program. False with `detail` ("name: reason")
// and the system's error code in `code` (0 when the package gave no code).
bool installEntry(IPatchPackage& patch, const WString& name, const WString& installDir, const WString& target,
                  bool executable, WString& detail, uint32_t& code);

// The text of a failure box: the table's message, then the file and the
// system's reason, then the run's log file (when there is one).
WString failureText(WStringView text, WStringView detail);

// "disk full: 120 MB needed on /games, 3 MB free" when `dir` has less free
// space than `needed` bytes; empty when it has enough or cannot tell.
WString spaceShortage(const WString& dir, uint64_t needed);

// Remembers the install directory under the settings value "Path" unless
// the value already holds it (compared as the host compares paths).
void saveInstallDirectory(IPlatform& platform, const WString& installDir);

// The merge progress: at most one status line a second.
class MergeProgress {
public:
    // Name of the entry being merged, shown in the status line.
    WString currentMergeEntry;
    // Tick count of the last status line.
    uint32_t lastProgressTick = 0;

    // The progress callback of a merge: pushes message 32 with the percent
    // done onto the status queue, unless the total is 0 or the last line is
    // at most 1,000 ms old. The first call of the object always posts.
    void onMergeProgress(IPlatform& platform, uint32_t done, uint32_t total);

private:
    bool m_posted = false;
};

// The process-wide merge progress.
MergeProgress& mergeProgress();

} // namespace patcher
