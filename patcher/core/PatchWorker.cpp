/*
 * Carries out one patch run on the worker thread. PatchThreadProc runs a PatchRun built from the
 * dialog. The run copies the embedded package resource to a temporary file, compares its SHA-1
 * with the patch description and opens it for reading. It then plans each entry as a merge into an
 * installed package, a plain extraction or a skip, and reads the deletion and executable lists.
 * After checking disk space it applies the entries, the deletions and finally the version file.
 * Each failure shows its box, clears the running mark and posts the end to the view; the run log
 * stays open until PatchThreadProc returns.
 */
#include "core/PatchWorker.h"

#include <algorithm>
#include <set>
#include <string>

#include "core/InstallPath.h"
#include "core/Messages.h"
#include "core/PatchLists.h"
#include "core/PatchDlg.h"
#include "core/RunLog.h"
#include "core/StatusQueue.h"
#include "kest/base/Env.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"

namespace patcher {
namespace {

constexpr WStringView kModule = u"UnknownModule";
// Merge progress lines are pushed to the status queue at most about once per second.
constexpr uint32_t kProgressIntervalMs = 1000;
// Longest status line passed to formatMessage for merge progress.
constexpr size_t kStatusLineMax = 1023;
constexpr uint64_t kMiB = 1024 * 1024;
// Room kept free beyond the bytes a run writes: package tables, the backup
// of a merged package's header, the log.
constexpr uint64_t kSpaceMargin = 4 * kMiB;

// One line to the trace and to the run's log.
void note(int level, WStringView text) {
    KEST_TRACE_MODULE(kModule, level, WString(text));
    runLog().line(text);
}

// Game files copied from a disc, or left so by an installer, are often
// read-only, and Windows refuses to replace, delete or write such a file. The
// patch owns the files it changes: it clears the flag first, as installers
// do, and logs it. Returns whether it cleared it.
bool clearReadOnly(const WString& path) {
    kest::Env* env = kest::env();
    uint32_t attributes = 0;
    // A path that cannot be queried, a file without the flag and a directory are all left
    // unchanged, and the result is false for each.
    if (!env->getAttributes(path, attributes) || !(attributes & kest::ENV_ATTR_READONLY) ||
        (attributes & kest::ENV_ATTR_DIRECTORY))
        return false;
    if (!env->setReadOnly(path, false)) {
        note(kest::TRACE_WARNING, u"read-only flag not cleared: " + path);
        return false;
    }
    note(kest::TRACE_INFO, u"read-only flag cleared: " + path);
    return true;
}

// Clears the calling thread's error code, so that a failure that sets none
// is not blamed on an older one.
void clearSystemError() {
    // Each step calls this before its system call, so the code read afterwards belongs to that
    // call or is 0.
    kest::env()->setLastError(0);
}

// The system's text for an error code; empty for 0.
WString systemReason(uint32_t code) {
    if (code == 0) return WString();
    WString text = kest::env()->errorText(code);
    // A code the system has no text for still gets a reason, such as "error 5".
    return text.empty() ? u"error " + kest::toWString(code) : text;
}

// The last line of a package's failure texts (they end in CR LF).
WString lastLine(WStringView text) {
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.remove_suffix(1);
    // Trailing line ends are trimmed first, so "open failed\r\nwrite failed\r\n" gives "write
    // failed" and a single line gives itself.
    const size_t cut = text.find_last_of(u"\r\n");
    return WString(cut == WStringView::npos ? text : text.substr(cut + 1));
}

// "name: reason", the reason from the system's code, else from the package.
WString describe(WStringView name, uint32_t code, WStringView packageText = WStringView()) {
    WString reason = systemReason(code);
    if (reason.empty()) reason = lastLine(packageText);
    // With neither a system nor a package reason, the bare name is the whole detail.
    return reason.empty() ? WString(name) : WString(name) + u": " + reason;
}

// A full disk and a missing permission have messages of their own; every
// other failure keeps the table's message for the step.
int causeMessage(int stepMessage, uint32_t code) {
    // Disk full is tested before access denied. Callers compare the result with the step's own
    // message to learn that a cause-specific message was chosen; mergeInnerPackage turns that case
    // into Stop.
    if (code != 0 && kest::env()->isDiskFullError(code)) return MSG_DISK_FULL;
    if (code != 0 && kest::env()->isAccessDenied(code)) return MSG_NO_PERMISSION;
    return stepMessage;
}

// Writes the whole resource to a new file; false when it cannot be created
// or written (the reason in the thread's error code).
bool writeFile(const WString& path, const uint8_t* data, uint32_t size) {
    if (path.empty()) return false;
    // CREATE_ALWAYS truncates a file already at the path, so a leftover temporary name is
    // overwritten whole.
    auto file = kest::Env::Default()->openFile(path, kest::ENV_WRITE | kest::ENV_CREATE_ALWAYS);
    if (!file) return false;
    size_t done = 0;
    while (done < size) {
        int64_t n = file->write(data + done, size - done);
        // A write that returns zero or less ends the loop with false, which stops an endless retry
        // on a full disk.
        if (n <= 0) return false;
        done += size_t(n);
    }
    // The result of close counts, so a failure while the last bytes are written out is still
    // reported.
    return file->close();
}

bool containsText(WStringView text, WStringView what) {
    return text.find(what) != WStringView::npos;
}

WString folderOf(const WString& path) {
    const size_t cut = path.find_last_of(kest::kPathSeparator);
    // Returns the folder with its trailing separator, or empty when the path holds no separator.
    return cut == WString::npos ? WString() : path.substr(0, cut + 1);
}

WString megabytes(uint64_t bytes) {
    // Rounds up, so 1 byte gives "1 MB" and 4 MiB plus 1 byte gives "5 MB".
    return kest::toWStringU((bytes + kMiB - 1) / kMiB) + u" MB";
}

// A temporary file that goes however the run ends.
class TempFile {
public:
    explicit TempFile(IPlatform& platform) : m_platform(platform) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Removing in the destructor means every return path of a run or a merge deletes its temporary
    // file.
    ~TempFile() { remove(); }
    void set(const WString& path) { m_path = path; }
    const WString& path() const { return m_path; }
    void remove() {
        if (m_path.empty()) return;
        // The file is deleted only if it is there. Clearing the path afterwards makes a second
        // remove, or the destructor, do nothing.
        if (m_platform.isFile(m_path)) {
            note(kest::TRACE_EMPHASIS, u"删除文件:" + m_path);
            m_platform.deleteFile(m_path);
        }
        m_path.clear();
    }

private:
    IPlatform& m_platform;
    WString m_path;
};

} // namespace

WString failureText(WStringView text, WStringView detail) {
    WString out(text);
    if (!detail.empty()) out += u"\n" + WString(detail);
    const WString log = runLog().path();
    // The log path is added only while the run log has a path, so failures before runLog().open
    // carry no log line.
    if (!log.empty()) out += u"\n" + formatMessage(message(MSG_LOG_FILE), {log}, 1023);
    return out;
}

WString spaceShortage(const WString& dir, uint64_t needed) {
    const int64_t free = kest::env()->freeDiskSpace(dir);
    // Unknown free space (negative) is not treated as a shortage. Needed space is rounded up and
    // free space down, so 10 MiB plus 1 needed against 10.9 MiB free reads "11 MB needed" and "10
    // MB free".
    if (free < 0 || uint64_t(free) >= needed) return WString();
    return u"disk full: " + megabytes(needed) + u" needed on " + dir + u", " + kest::toWStringU(uint64_t(free) / kMiB) +
           u" MB free";
}

bool installEntry(IPatchPackage& patch, const WString& name, const WString& installDir, const WString& target,
                  bool executable, WString& detail, uint32_t& code) {
    kest::Env* env = kest::env();
    // The entry is first written beside the target under kNewFileSuffix and then replaces it, so a
    // failed extraction never touches the installed file.
    const WString fresh = target + WString(kNewFileSuffix);
    clearSystemError();
    code = 0;
    // Parent folders are created below installDir; a failure there is described by the system code
    // alone.
    if (!makeParentFolders(installDir, target)) {
        code = env->lastError();
        detail = describe(name, code);
        return false;
    }
    if (!patch.extractFile(name, fresh)) {
        code = env->lastError();
        detail = describe(name, code, patch.errorText());
        // The partly written new file is removed so that no stray file is left in the
        // installation.
        env->deleteFile(fresh);
        return false;
    }
    // A program stays a program; a new one becomes one when the patch says so.
    if ((executable || env->isExecutable(target)) && !env->setExecutable(fresh, true))
        note(kest::TRACE_WARNING, u"installEntry, execute permission not given: " + fresh);
    // The read-only flag is cleared only after the new file exists, right before the replace that
    // needs it.
    const bool wasReadOnly = clearReadOnly(target);
    // Cleared again because clearReadOnly's own calls may have set the thread's error code.
    clearSystemError();
    if (!env->replaceFile(fresh, target)) {
        code = env->lastError();
        detail = describe(name, code);
        env->deleteFile(fresh);
        // Restores the flag that was cleared above, so a failed replace leaves the old file's
        // attributes as they were.
        if (wasReadOnly) env->setReadOnly(target, true); // the old file stays as it was
        return false;
    }
    return true;
}

MergeProgress& mergeProgress() {
    // A function-local static gives one progress state for the process, shared by every merge. The
    // posting interval therefore carries on from one merged package to the next.
    static MergeProgress progress;
    return progress;
}

void MergeProgress::onMergeProgress(IPlatform& platform, uint32_t done, uint32_t total) {
    // A total of 0 pushes nothing and avoids dividing by zero.
    if (total == 0) return;
    // The percentage is computed in 64 bits and capped, so 3 of 8 gives 37 and a done count above
    // the total gives 100.
    uint64_t percent = uint64_t(done) * 100u / total;
    if (percent > 100) percent = 100;
    const uint32_t now = platform.tickCount();
    // The first call always posts; after that, a line is posted only once more than the interval
    // has passed. The unsigned subtraction stays right when the tick count wraps. For example,
    // ticks 0, 500 and 1001 post at 0 and 1001.
    if (m_posted && now - lastProgressTick <= kProgressIntervalMs) return;
    m_posted = true;
    lastProgressTick = now;
    statusQueue().push(
        formatMessage(message(MSG_MERGE_PROGRESS), {currentMergeEntry, uint32_t(percent)}, kStatusLineMax));
}

void saveInstallDirectory(IPlatform& platform, const WString& installDir) {
    const WString key = message(MSG_REG_KEY);
    WString value;
    RegStatus st = platform.regQueryString(key, kPathValueName, value);
    // A missing key is created once and then re-read. If it is still missing, the directory is
    // silently not saved.
    if (st == RegStatus::NoKey) {
        if (!platform.regCreateKey(key)) return;
        st = platform.regQueryString(key, kPathValueName, value);
        if (st == RegStatus::NoKey) return;
    }
    // Nothing is written when the stored value fits and names the same directory. An unreadable or
    // over-long value is overwritten.
    if (st == RegStatus::Ok && fitsPathValue(value) && sameHostPath(value, installDir)) return;
    if (!platform.regSetString(key, kPathValueName, installDir))
        KEST_TRACE_MODULE(kModule, kest::TRACE_WARNING, u"saveInstallDirectory, cannot write: " + key);
}

MergeOutcome mergeInnerPackage(CPatchDlg& dlg, IPatchPackage& patch, const WString& name, const WString& installed) {
    IPlatform& platform = dlg.platform();
    kest::Env* env = kest::env();
    const WString caption = message(MSG_CAPTION_ERROR);
    // When causeMessage replaced the step's message (disk full or no permission), Stop tells the
    // caller to end the whole run. Any other failure gives Failed, and the remaining entries still
    // go on.
    auto fail = [&](int msg, uint32_t code, WStringView packageText) {
        const int shown = causeMessage(msg, code);
        const WString detail = describe(name, code, packageText);
        note(kest::TRACE_ERROR, u"mergeInnerPackage, failed: " + detail);
        // The box has no owner window because this runs on the worker thread.
        platform.messageBox(nullptr, failureText(message(shown), detail), caption, Buttons::Ok);
        return shown == msg ? MergeOutcome::Failed : MergeOutcome::Stop;
    };

    // The temporary copy of the inner package goes whatever the outcome.
    TempFile temp(platform);
    temp.set(platform.tempFileName(u"mpk"));
    clearSystemError();
    // An empty temporary name and a failed extraction are both reported as MSG_MERGE_EXPORT, with
    // whatever error code the thread holds.
    if (temp.path().empty() || !patch.extractFile(name, temp.path()))
        return fail(MSG_MERGE_EXPORT, env->lastError(), patch.errorText());
    // Each merge gets a fresh package object from the dialog's factory; a missing factory is
    // treated like a factory that returns null.
    std::unique_ptr<IPatchPackage> target = dlg.packageFactory() ? dlg.packageFactory()() : nullptr;
    if (!target) return fail(MSG_PKG_OBJECT, 0, WString());
    // The installed package is opened for writing by the merge, so its read-only flag is cleared
    // first and is not restored.
    clearReadOnly(installed);
    clearSystemError();
    if (!target->openPackage(installed)) {
        const uint32_t code = env->lastError();
        const WString text = target->errorText();
        // The package is closed and released before the box appears, so it is not held open while
        // the user reads the message.
        target->closePackage();
        target.reset();
        return fail(MSG_MERGE_OPEN, code, text);
    }
    MergeProgress& progress = mergeProgress();
    progress.currentMergeEntry = name;
    note(kest::TRACE_INFO, u"merge " + name + u" into " + installed);
    clearSystemError();
    // The merge reads the temporary copy, and each progress callback feeds the shared
    // MergeProgress, which throttles the status lines.
    bool merged =
        target->mergePackage(temp.path(), 1, [&platform, &progress](const kest::WChar*, uint32_t done, uint32_t total) {
            progress.onMergeProgress(platform, done, total);
        });
    if (!merged) {
        const uint32_t code = env->lastError();
        const WString text = target->errorText();
        target->closePackage();
        target.reset();
        return fail(MSG_MERGE_FAILED, code, text);
    }
    target->closePackage();
    target.reset();
    return MergeOutcome::Merged;
}

namespace {

// One patch run, from the embedded package to the closing prompt.
class PatchRun {
public:
    // All references come from the dialog. m_copy is tied to the platform so it can delete the
    // temporary copy.
    explicit PatchRun(CPatchDlg& dlg)
        : m_dlg(dlg), m_platform(dlg.platform()), m_view(dlg.view()), m_session(dlg.session()),
          m_appName(m_platform.appName()), m_copy(m_platform) {}
    // closePatch runs first. m_patch is declared after m_copy, so it is destroyed before the
    // copy's file is removed.
    ~PatchRun() { closePatch(); }

    RunResult run();

private:
    struct Plan {
        std::vector<WString> names;      // the package's list
        // targets and merges run parallel to names; index i describes names[i] in every vector.
        std::vector<WString> targets;    // installed path of each name (empty: skipped)
        std::vector<bool> merges;        // merged rather than extracted
        std::vector<Deletion> deletions; // what the patch removes, after the merges
        std::set<WString> executables;   // upper-cased names of files that become programs
    };

    // Shows a failure box (owner: the window) and ends the run.
    RunResult fail(int msg, WStringView detail, WStringView caption = WStringView());
    bool copyPackage(const Resource& res, RunResult& result);
    bool openPatch(RunResult& result);
    Plan plan(const std::vector<WString>& names);
    bool checkInstallSpace(const Plan& plan, RunResult& result);
    bool applyEntries(const Plan& plan, bool& mergeOk, RunResult& result);
    bool readLists(Plan& plan, RunResult& result);
    bool readListEntry(const WString& name, std::string& text, RunResult& result);
    bool applyDeletions(const Plan& plan, RunResult& result);
    bool installScheme(bool listNamesScheme, RunResult& result);
    void markRunning(bool running);
    RunResult finishFailed();
    RunResult finishCompleted();
    void closePatch();

    CPatchDlg& m_dlg;
    IPlatform& m_platform;
    IPatchView& m_view;
    PatchSession& m_session;
    const WString m_appName;
    WString m_installDir;
    TempFile m_copy;
    std::unique_ptr<IPatchPackage> m_patch;
    bool m_marked = false; // the settings say a run is under way
};

// The patch is closed and its copy deleted before the box is shown, so neither stays in use while
// the user reads it. finishFailed then clears the mark and posts the end.
RunResult PatchRun::fail(int msg, WStringView detail, WStringView caption) {
    note(kest::TRACE_ERROR, u"run failed: " + WString(message(msg)) + u" " + WString(detail));
    closePatch();
    m_copy.remove();
    m_platform.messageBox(&m_view, failureText(message(msg), detail),
                          caption.empty() ? WStringView(m_appName) : caption, Buttons::Ok);
    return finishFailed();
}

void PatchRun::closePatch() {
    if (!m_patch) return;
    m_patch->closePackage();
    m_patch.reset();
}

bool PatchRun::copyPackage(const Resource& res, RunResult& result) {
    m_copy.set(m_platform.tempFileName(u"patch"));
    if (m_copy.path().empty()) {
        // With no temporary name, the detail is only the system reason for the thread's current
        // error code.
        result = fail(MSG_TEMP_FAILED, u"patch: " + systemReason(kest::env()->lastError()));
        return false;
    }
    // The temporary folder must hold the resource size plus the margin.
    const WString shortage = spaceShortage(folderOf(m_copy.path()), uint64_t(res.size) + kSpaceMargin);
    if (!shortage.empty()) {
        result = fail(MSG_DISK_FULL, shortage);
        return false;
    }
    note(kest::TRACE_INFO, u"copy the patch package (" + kest::toWStringU(res.size) + u" bytes) to " + m_copy.path());
    clearSystemError();
    if (!writeFile(m_copy.path(), res.data, res.size)) {
        const uint32_t code = kest::env()->lastError();
        result = fail(causeMessage(MSG_TEMP_FAILED, code), describe(m_copy.path(), code));
        return false;
    }
    WString digest;
    const std::string expected = m_session.info.packageDigest();
    // The digest is compared character by character with the stored text widened byte by byte, so
    // only the exact upper-case spelling of computeFileDigest matches.
    if (!computeFileDigest(m_copy.path(), digest) || digest.empty() ||
        digest != WString(expected.begin(), expected.end())) {
        result =
            fail(MSG_DIGEST_MISMATCH,
                 u"SHA-1 " + digest + u", expected " + kest::fromUtf8(expected) + u"\n" + message(MSG_PATCH_DAMAGED),
                 message(MSG_CAPTION_ERROR));
        return false;
    }
    return true;
}

bool PatchRun::openPatch(RunResult& result) {
    // Same factory rule as in the merge: no factory or a null object gives MSG_PKG_OBJECT.
    m_patch = m_dlg.packageFactory() ? m_dlg.packageFactory()() : nullptr;
    if (!m_patch) {
        result = fail(MSG_PKG_OBJECT, WString());
        return false;
    }
    clearSystemError();
    // The copied patch package is only read: extracted from, merged from.
    if (!m_patch->openPackageForReading(m_copy.path())) {
        const uint32_t code = kest::env()->lastError();
        result = fail(MSG_PKG_OPEN, describe(m_copy.path(), code, m_patch->errorText()));
        return false;
    }
    return true;
}

PatchRun::Plan PatchRun::plan(const std::vector<WString>& names) {
    Plan p;
    p.names = names;
    for (const WString& name : names) {
        const WString upper = kest::asciiUpper(name);
        // The list file, the version file (in any case), the two patch lists and names that
        // isSafeEntryName rejects all get an empty target. applyEntries tells these cases apart by
        // name again.
        if (name == kListFileName || upper == kSchemeFile || isPatchListName(name) || !kest::isSafeEntryName(name)) {
            p.targets.emplace_back();
            p.merges.push_back(false);
            continue;
        }
        const WString target = resolveInstalledPath(m_installDir, name);
        p.targets.push_back(target);
        // An entry is merged only when its upper-cased name contains ".MPK", does not contain
        // "DOWNLOAD" and the installed file already exists. For example, "DATA\A.MPK" is merged
        // when installed and written as a new file when absent.
        p.merges.push_back(containsText(upper, u".MPK") && !containsText(upper, u"DOWNLOAD") &&
                           m_platform.isFile(target));
    }
    return p;
}

bool PatchRun::checkInstallSpace(const Plan& plan, RunResult& result) {
    // The installation needs the sum of all entry sizes plus the margin. The temporary folder
    // needs only the largest merged entry plus the margin, since merges run one at a time and each
    // temporary copy is deleted before the next.
    uint64_t install = kSpaceMargin, largestMerge = 0;
    for (size_t i = 0; i < plan.names.size(); ++i) {
        const int64_t size = m_patch->entrySize(plan.names[i]);
        // Missing entries (-1) and empty ones add nothing.
        if (size <= 0) continue;
        install += uint64_t(size);
        if (plan.merges[i]) largestMerge = std::max(largestMerge, uint64_t(size));
    }
    WString shortage = spaceShortage(m_installDir, install);
    // The temporary folder is checked only when the installation has room, so at most one shortage
    // is shown.
    if (shortage.empty() && largestMerge > 0)
        shortage = spaceShortage(folderOf(m_copy.path()), largestMerge + kSpaceMargin);
    if (!shortage.empty()) {
        result = fail(MSG_DISK_FULL, shortage);
        return false;
    }
    return true;
}

bool PatchRun::applyEntries(const Plan& plan, bool& mergeOk, RunResult& result) {
    for (size_t i = 0; i < plan.names.size(); ++i) {
        const WString& name = plan.names[i];
        // List entries and the list file are skipped before the bar is reset. The version file is
        // skipped after it. Neither advances the total bar, so the bar reaches its end only in
        // finishCompleted.
        if (name == kListFileName || isPatchListName(name)) continue;
        m_view.setProgressPos(IDC_FILE_PROGRESS, 0);
        if (kest::asciiUpper(name) == kSchemeFile) continue;
        // At this point an empty target can only mean a name that isSafeEntryName rejected, since
        // every other skipped name was handled above.
        if (plan.targets[i].empty()) {
            // A name that would leave the installation is never written.
            result = fail(MSG_EXTRACT_FAILED, name + u": not a name inside the installation");
            return false;
        }
        if (plan.merges[i]) {
            const MergeOutcome outcome = mergeInnerPackage(m_dlg, *m_patch, name, plan.targets[i]);
            // Stop (disk full or no permission) ends the run at once. Failed lets the remaining
            // entries still be written and is reported after the loop.
            if (outcome == MergeOutcome::Stop) {
                closePatch();
                m_copy.remove();
                result = finishFailed();
                return false;
            }
            if (outcome == MergeOutcome::Failed) mergeOk = false;
        } else {
            WString detail;
            uint32_t code = 0;
            note(kest::TRACE_INFO, u"write " + name + u" (" + kest::toWString(m_patch->entrySize(name)) +
                                       u" bytes) to " + plan.targets[i]);
            // Executables are looked up by their upper-cased name, so the list's spelling of case
            // does not matter.
            const bool executable = plan.executables.count(kest::asciiUpper(name)) != 0;
            if (!installEntry(*m_patch, name, m_installDir, plan.targets[i], executable, detail, code)) {
                result = fail(causeMessage(MSG_EXTRACT_FAILED, code), detail);
                return false;
            }
        }
        m_view.setProgressPos(IDC_FILE_PROGRESS, 100);
        // The total bar is advanced by reading back its position. This relies on the view's
        // promise that a progress call returns only after the control has changed.
        m_view.setProgressPos(IDC_TOTAL_PROGRESS, m_view.getProgressPos(IDC_TOTAL_PROGRESS) + 1);
    }
    return true;
}

bool PatchRun::readListEntry(const WString& name, std::string& text, RunResult& result) {
    TempFile temp(m_platform);
    temp.set(m_platform.tempFileName(u"pat"));
    clearSystemError();
    if (temp.path().empty() || !m_patch->extractFile(name, temp.path())) {
        const uint32_t code = kest::env()->lastError();
        result = fail(causeMessage(MSG_EXTRACT_FAILED, code), describe(name, code, m_patch->errorText()));
        return false;
    }
    auto file = kest::env()->openFile(temp.path(), kest::ENV_READ | kest::ENV_OPEN_EXISTING);
    const int64_t size = file ? file->size() : -1;
    // A file whose size cannot be had yields empty text. A read is attempted only for a positive
    // size, so an empty list entry gives empty text.
    text.assign(size_t(std::max<int64_t>(size, 0)), '\0');
    // A short read counts as a failure, just as a missing file does.
    if (!file || (size > 0 && file->read(text.data(), text.size()) != size)) {
        const uint32_t code = kest::env()->lastError();
        result = fail(causeMessage(MSG_EXTRACT_FAILED, code), describe(name, code));
        return false;
    }
    return true;
}

bool PatchRun::readLists(Plan& plan, RunResult& result) {
    for (const WString& name : plan.names) {
        // The lists are read before the space check and before the running mark, so a damaged list
        // stops the run before any installed file changes.
        if (!isPatchListName(name)) continue;
        std::string text;
        if (!readListEntry(name, text, result)) return false;
        if (name == kDeletionsName) {
            plan.deletions = parseDeletions(text);
        } else {
            // Executable names are stored upper-cased, matching the lookup in applyEntries.
            for (const WString& file : parseNameList(text)) plan.executables.insert(kest::asciiUpper(file));
        }
    }
    return true;
}

bool PatchRun::applyDeletions(const Plan& plan, RunResult& result) {
    kest::Env* env = kest::env();
    for (const Deletion& d : plan.deletions) {
        // Names that would leave the installation are never touched.
        if (!kest::isSafeEntryName(d.file)) continue;
        const WString target = resolveInstalledPath(m_installDir, d.file);
        // Anything that is not a file, a directory included, is skipped, so a repeated run passes
        // over what it already removed.
        if (!m_platform.isFile(target)) continue; // gone already, by an earlier run or the player
        clearReadOnly(target);
        if (d.entry.empty()) {
            note(kest::TRACE_INFO, u"delete " + target);
            clearSystemError();
            // A failed delete counts only if the file is still there afterwards.
            if (!env->deleteFile(target) && m_platform.isFile(target)) {
                const uint32_t code = env->lastError();
                result = fail(causeMessage(MSG_EXTRACT_FAILED, code), describe(target, code));
                return false;
            }
            continue;
        }
        std::unique_ptr<IPatchPackage> installed = m_dlg.packageFactory() ? m_dlg.packageFactory()() : nullptr;
        if (!installed) {
            result = fail(MSG_PKG_OBJECT, WString());
            return false;
        }
        note(kest::TRACE_INFO, u"delete " + d.entry + u" from " + target);
        clearSystemError();
        // A package that cannot be opened fails the deletion. An entry already gone counts as
        // removed, through removeEntry's rule.
        const bool removed = installed->openPackage(target) && installed->removeEntry(d.entry);
        const uint32_t code = env->lastError();
        const WString text = installed->errorText();
        // The package is closed whatever the outcome, before any failure box.
        installed->closePackage();
        if (!removed) {
            result = fail(causeMessage(MSG_MERGE_FAILED, code), describe(target + u": " + d.entry, code, text));
            return false;
        }
    }
    return true;
}

bool PatchRun::installScheme(bool listNamesScheme, RunResult& result) {
    const WString target = resolveInstalledPath(m_installDir, kSchemeFile);
    // The entry is looked up under its own name; the installed file keeps its spelling.
    WString name(kSchemeFile);
    for (const WString& listed : m_patch->getFileList())
        if (kest::asciiUpper(listed) == kSchemeFile) name = listed;
    WString detail;
    uint32_t code = 0;
    note(kest::TRACE_INFO, u"write " + name + u" to " + target);
    // The version file is written last, so the installation reports the new version only after
    // every entry and deletion succeeded.
    if (installEntry(*m_patch, name, m_installDir, target, false, detail, code)) return true;
    // If the package did not list a version file, the failed write is logged and the run still
    // completes. A listed one that cannot be written fails the run.
    if (!listNamesScheme) {
        note(kest::TRACE_INFO, u"no version file in the package");
        return true;
    }
    result = fail(causeMessage(MSG_SCHEME_FAILED, code), detail);
    return false;
}

void PatchRun::markRunning(bool running) {
    // A call that repeats the current state does nothing, so finishFailed before markRunning(true)
    // leaves the settings alone.
    if (running == m_marked) return;
    m_marked = running;
    const WString key = message(MSG_REG_KEY);
    WString value;
    if (m_platform.regQueryString(key, kRunningValueName, value) == RegStatus::NoKey && !m_platform.regCreateKey(key))
        return;
    // The value holds the installation directory while the run is under way and is emptied when it
    // ends. A kill in between leaves it set.
    if (!m_platform.regSetString(key, kRunningValueName, running ? m_installDir : WString()))
        note(kest::TRACE_WARNING, u"cannot mark the run in the settings: " + key);
}

RunResult PatchRun::finishFailed() {
    markRunning(false);
    note(kest::TRACE_INFO, u"run ended: failed");
    statusQueue().push(message(MSG_RUN_FAILED));
    m_view.postWorkerEnded(false);
    return RunResult::Failed;
}

RunResult PatchRun::finishCompleted() {
    closePatch();
    m_copy.remove();
    markRunning(false);
    m_view.setProgressPos(IDC_FILE_PROGRESS, 100);
    // 0xFFFF is above any range set in run, so the bar shows full.
    m_view.setProgressPos(IDC_TOTAL_PROGRESS, 0xFFFF); // clamped to the range: full
    statusQueue().push(message(MSG_RUN_DONE));
    note(kest::TRACE_INFO, u"run ended: patched to " + kest::toWStringU(m_session.info.toVersion()));

    // Any answer but Cancel starts the launcher from the installation directory.
    if (m_platform.messageBox(&m_view, message(MSG_PATCH_DONE), message(MSG_CAPTION_NOTE), Buttons::OkCancel) !=
        Answer::Cancel) {
        const WString launcher = resolveInstalledPath(m_installDir, message(MSG_LAUNCHER));
        WString reason;
        if (!m_platform.shellOpen(launcher, m_installDir, reason)) {
            const WString detail = launcher + (reason.empty() ? WString() : u": " + reason);
            note(kest::TRACE_ERROR, u"launcher not started: " + detail);
            m_platform.messageBox(&m_view, failureText(message(MSG_LAUNCH_FAILED), detail), m_appName, Buttons::Ok);
        }
    }
    // The directory is saved after the prompt. The close request is then queued before the end is
    // posted.
    saveInstallDirectory(m_platform, m_installDir);
    m_view.requestClose();
    m_view.postWorkerEnded(true);
    return RunResult::Completed;
}

RunResult PatchRun::run() {
    // The file bar's range is fixed at 0-100 here; the total bar's range is set once the entry
    // count is known.
    m_view.setProgressRange(IDC_FILE_PROGRESS, 0, 100);
    m_installDir = m_session.installDir;
    // An empty directory becomes the separator alone.
    if (m_installDir.empty() || m_installDir.back() != kest::kPathSeparator) m_installDir += kest::kPathSeparator;
    m_platform.removeStaleTempFiles();
    runLog().open(m_platform.runLogPath());
    note(kest::TRACE_INFO, u"patch run: " + m_session.info.clientName() + u" " +
                               kest::toWStringU(m_session.info.fromVersion()) + u" to " +
                               kest::toWStringU(m_session.info.toVersion()) + u", installation " + m_installDir);

    Resource res = m_platform.findResource(kPackageType, kPackageId);
    // The resource is tested in order: missing, empty, then without data. Each failure adds the
    // damaged-patch note.
    if (!res.found) return fail(MSG_RES_MISSING, message(MSG_PATCH_DAMAGED));
    if (res.size == 0) return fail(MSG_RES_EMPTY, message(MSG_PATCH_DAMAGED));
    if (!res.data) return fail(MSG_RES_DATA, message(MSG_PATCH_DAMAGED));
    // The file bar marks the stages: 25 once the resource is found, 80 after the copy and 100
    // after the open.
    m_view.setProgressPos(IDC_FILE_PROGRESS, 25);

    RunResult result = RunResult::Failed;
    if (!copyPackage(res, result)) return result;
    m_view.setProgressPos(IDC_FILE_PROGRESS, 80);
    if (!openPatch(result)) return result;
    m_view.setProgressPos(IDC_FILE_PROGRESS, 100);
    Plan entries = plan(m_patch->getFileList());
    if (!readLists(entries, result)) return result;
    // The range counts every listed name, skipped ones included, and is capped at 65535 because it
    // is a 16-bit value.
    m_view.setProgressRange(IDC_TOTAL_PROGRESS, 0, uint16_t(std::min<size_t>(entries.names.size(), 0xFFFF)));
    if (!checkInstallSpace(entries, result)) return result;

    // The run is marked only after every check has passed, just before the first installed file
    // changes.
    markRunning(true);
    bool mergeOk = true;
    if (!applyEntries(entries, mergeOk, result)) return result;
    if (!mergeOk) {
        // The installation keeps its old version file, so the same patch is
        // accepted again; nothing claims success.
        closePatch();
        m_copy.remove();
        // The directory is remembered even though the run failed, so it is offered again for a
        // retry.
        saveInstallDirectory(m_platform, m_installDir);
        return finishFailed();
    }
    // Deletions come after every merge and before the version file: a run
    // interrupted before the version file is repeated whole, and what it
    // already removed it finds gone.
    if (!applyDeletions(entries, result)) return result;
    // Whether the package lists a version file decides if failing to write it is an error.
    const bool listNamesScheme = std::any_of(entries.names.begin(), entries.names.end(),
                                             [](const WString& n) { return kest::asciiUpper(n) == kSchemeFile; });
    if (!installScheme(listNamesScheme, result)) return result;
    return finishCompleted();
}

} // namespace

RunResult PatchThreadProc(CPatchDlg& dlg) {
    PatchRun run(dlg);
    const RunResult result = run.run();
    // The log is closed once the run returns, whatever its result.
    runLog().close();
    return result;
}

} // namespace patcher
