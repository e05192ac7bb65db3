#include "core/PatchWorker.h"

#include <algorithm>

#include "core/Messages.h"
#include "core/PatchDlg.h"
#include "core/StatusQueue.h"
#include "kest/base/Env.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"

namespace patcher {
namespace {

constexpr WStringView kModule = u"UnknownModule";
constexpr uint32_t kProgressIntervalMs = 1000;
constexpr size_t kStatusLineMax = 1023;

// Writes the whole resource to a new file; false when it cannot be created
// or written.
bool writeFile(const WString& path, const uint8_t* data, uint32_t size)
{
    if (path.empty())
        return false;
    auto file = kest::Env::Default()->openFile(path, kest::ENV_WRITE | kest::ENV_CREATE_ALWAYS);
    if (!file)
        return false;
    size_t done = 0;
    while (done < size) {
        int64_t n = file->write(data + done, size - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return file->close();
}

bool containsText(WStringView text, WStringView what)
{
    return text.find(what) != WStringView::npos;
}

} // namespace

MergeProgress& mergeProgress()
{
    static MergeProgress progress;
    return progress;
}

void MergeProgress::onMergeProgress(IPlatform& platform, uint32_t done, uint32_t total)
{
    if (total == 0)
        return;
    uint64_t percent = uint64_t(done) * 100u / total;
    if (percent > 100)
        percent = 100;
    const uint32_t now = platform.tickCount();
    if (m_posted && now - lastProgressTick <= kProgressIntervalMs)
        return;
    m_posted = true;
    lastProgressTick = now;
    statusQueue().push(formatMessage(message(MSG_MERGE_PROGRESS),
                                     {currentMergeEntry, uint32_t(percent)}, kStatusLineMax));
}

void saveInstallDirectory(IPlatform& platform, const WString& installDir)
{
    const WString key = message(MSG_REG_KEY);
    WString value;
    RegStatus st = platform.regQueryString(key, kPathValueName, value);
    if (st == RegStatus::NoKey) {
        if (!platform.regCreateKey(key))
            return;
        st = platform.regQueryString(key, kPathValueName, value);
        if (st == RegStatus::NoKey)
            return;
    }
    if (st == RegStatus::Ok && fitsPathValue(value) && kest::equalsNoCase(value, installDir))
        return;
    if (!platform.regSetString(key, kPathValueName, installDir))
        KEST_TRACE_MODULE(kModule, kest::TRACE_WARNING, u"saveInstallDirectory, cannot write: " + key);
}

bool mergeInnerPackage(CPatchDlg& dlg, IPatchPackage& patch, const WString& name, const WString& installDir)
{
    IPlatform& platform = dlg.platform();
    const WString caption = message(MSG_CAPTION_ERROR);
    auto fail = [&](int msg) {
        platform.messageBox(nullptr, message(msg), caption, Buttons::Ok);
        return false;
    };

    const WString temp = platform.tempFileName(u"mpk");
    // The temporary copy of the inner package goes whatever the outcome: a
    // failed merge must not leave it behind in the temporary directory.
    struct TempCopy {
        IPlatform& platform;
        const WString& path;
        ~TempCopy()
        {
            if (path.empty() || !platform.isFile(path)) return;
            KEST_TRACE_MODULE(kModule, kest::TRACE_EMPHASIS, u"删除文件:" + path);
            platform.deleteFile(path);
        }
    } tempCopy{platform, temp};
    if (temp.empty() || !patch.extractFile(name, temp)) {
        KEST_TRACE_MODULE(kModule, kest::TRACE_ERROR,
                          u"mergeInnerPackage, inner package not exported: " + name + u" " + patch.errorText());
        return fail(MSG_MERGE_EXPORT);
    }
    const WString installed = installDir + kest::entryToHostPath(name);
    std::unique_ptr<IPatchPackage> target = dlg.packageFactory() ? dlg.packageFactory()() : nullptr;
    if (!target)
        return fail(MSG_PKG_OBJECT);
    if (!target->openPackage(installed)) {
        KEST_TRACE_MODULE(kModule, kest::TRACE_ERROR,
                          u"mergeInnerPackage, cannot open: " + installed + u" " + target->errorText());
        target->closePackage();
        target.reset();
        return fail(MSG_MERGE_OPEN);
    }
    MergeProgress& progress = mergeProgress();
    progress.currentMergeEntry = name;
    bool merged = target->mergePackage(temp, 1, [&platform, &progress](const kest::WChar*, uint32_t done,
                                                                      uint32_t total) {
        progress.onMergeProgress(platform, done, total);
    });
    if (!merged) {
        KEST_TRACE_MODULE(kModule, kest::TRACE_ERROR,
                          u"mergeInnerPackage, merge failed: " + installed + u" " + target->errorText());
        target->closePackage();
        target.reset();
        return fail(MSG_MERGE_FAILED);
    }
    target->closePackage();
    target.reset();
    return true;
}

RunResult PatchThreadProc(CPatchDlg& dlg)
{
    IPlatform& platform = dlg.platform();
    IPatchView& view = dlg.view();
    PatchSession& session = dlg.session();
    const WString appName = platform.appName();
    auto fail = [&](int msg, WStringView caption = WStringView()) {
        platform.messageBox(&view, message(msg), caption.empty() ? WStringView(appName) : caption, Buttons::Ok);
        return RunResult::Failed;
    };

    view.setProgressRange(IDC_FILE_PROGRESS, 0, 100);
    Resource res = platform.findResource(kPackageType, kPackageId);
    if (!res.found)
        return fail(MSG_RES_MISSING);
    if (res.size == 0)
        return fail(MSG_RES_EMPTY);
    if (!res.data)
        return fail(MSG_RES_DATA);
    view.setProgressPos(IDC_FILE_PROGRESS, 25);

    const WString temp = platform.tempFileName(u"patch");
    if (!writeFile(temp, res.data, res.size)) {
        KEST_TRACE_MODULE(kModule, kest::TRACE_ERROR, u"PatchThreadProc, cannot write: " + temp);
        return fail(MSG_TEMP_FAILED);
    }

    WString digest;
    const std::string expected = session.info.packageDigest();
    if (!computeFileDigest(temp, digest) || digest.empty() ||
        digest != WString(expected.begin(), expected.end())) {
        KEST_TRACE_MODULE(kModule, kest::TRACE_ERROR, u"PatchThreadProc, digest mismatch: " + digest);
        return fail(MSG_DIGEST_MISMATCH, message(MSG_CAPTION_ERROR));
    }
    view.setProgressPos(IDC_FILE_PROGRESS, 80);

    std::unique_ptr<IPatchPackage> patch = dlg.packageFactory() ? dlg.packageFactory()() : nullptr;
    if (!patch)
        return fail(MSG_PKG_OBJECT);
    auto closePatch = [&patch] {
        patch->closePackage();
        patch.reset();
    };
    if (!patch->openPackage(temp)) {
        KEST_TRACE_MODULE(kModule, kest::TRACE_ERROR, u"PatchThreadProc, cannot open: " + temp + u" " +
                                                          patch->errorText());
        closePatch();
        return fail(MSG_PKG_OPEN);
    }
    view.setProgressPos(IDC_FILE_PROGRESS, 100);
    const std::vector<WString> names = patch->getFileList();
    view.setProgressRange(IDC_TOTAL_PROGRESS, 0, uint16_t(std::min<size_t>(names.size(), 0xFFFF)));

    WString installDir = session.installDir;
    if (installDir.empty() || installDir.back() != kest::kPathSeparator)
        installDir += kest::kPathSeparator;
    bool mergeOk = true;
    bool listNamesScheme = false;
    for (const WString& name : names) {
        if (name == kListFileName)
            continue;
        view.setProgressPos(IDC_FILE_PROGRESS, 0);
        const WString upper = kest::asciiUpper(name);
        if (upper == kSchemeFile) {
            listNamesScheme = true;
            continue;
        }
        const WString target = installDir + kest::entryToHostPath(name);
        if (kest::isSafeEntryName(name) && containsText(upper, u".MPK") && !containsText(upper, u"DOWNLOAD") && platform.isFile(target)) {
            if (!mergeInnerPackage(dlg, *patch, name, installDir))
                mergeOk = false;
        } else if (!patch->extractFileTo(name, installDir)) {
            KEST_TRACE_MODULE(kModule, kest::TRACE_ERROR, u"PatchThreadProc, cannot extract: " + name + u" " +
                                                              patch->errorText());
            closePatch();
            return fail(MSG_EXTRACT_FAILED);
        }
        view.setProgressPos(IDC_FILE_PROGRESS, 100);
        view.setProgressPos(IDC_TOTAL_PROGRESS, view.getProgressPos(IDC_TOTAL_PROGRESS) + 1);
    }

    if (!mergeOk) {
        // The installation keeps its old version file, so the same patch is
        // accepted again; nothing claims success.
        closePatch();
        KEST_TRACE_MODULE(kModule, kest::TRACE_EMPHASIS, u"PatchThreadProc 删除文件:" + temp);
        platform.deleteFile(temp);
        saveInstallDirectory(platform, installDir);
        return RunResult::Failed;
    }
    if (!patch->extractFileTo(WString(kSchemeFile), installDir) && listNamesScheme) {
        KEST_TRACE_MODULE(kModule, kest::TRACE_ERROR, u"PatchThreadProc, version file not extracted: " +
                                                          patch->errorText());
        closePatch();
        return fail(MSG_SCHEME_FAILED);
    }
    closePatch();
    KEST_TRACE_MODULE(kModule, kest::TRACE_EMPHASIS, u"PatchThreadProc 删除文件:" + temp);
    platform.deleteFile(temp);

    if (platform.messageBox(&view, message(MSG_PATCH_DONE), message(MSG_CAPTION_NOTE), Buttons::OkCancel) !=
        Answer::Cancel)
        platform.shellOpen(installDir + message(MSG_LAUNCHER), installDir);
    saveInstallDirectory(platform, installDir);
    view.requestClose();
    return RunResult::Completed;
}

} // namespace patcher
