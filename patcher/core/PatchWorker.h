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

// How a run ended.
enum class RunResult {
    Completed,  // every entry applied, the scheme file written, close requested
    Failed      // a failure message was shown; the window stays open
};

// Thread entry of one patch run.
RunResult PatchThreadProc(CPatchDlg& dlg);

// Merges the entry `name` of the open patch package into the installed
// package of the same name below `installDir` (which ends in the separator).
bool mergeInnerPackage(CPatchDlg& dlg, IPatchPackage& patch, const WString& name,
                       const WString& installDir);

// Remembers the install directory under the settings value "Path" unless
// the value already holds it (compared ignoring the case of ASCII letters).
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
