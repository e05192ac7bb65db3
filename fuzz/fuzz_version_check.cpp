// The version check over arbitrary "UPDATESCHEME.XML" bytes, for a patch
// of client "mvn" from version 100 to 200.
#include "FuzzCommon.h"
#include "core/PatchSession.h"

namespace {

// An IPlatform whose hooks answer at once without touching the system: no registry keys, no files,
// no mutex to wait on, and threads refused.
class QuietPlatform : public patcher::IPlatform {
public:
    uint32_t threadLocale() override { return patcher::kLocaleZhCN; }
    void initCommonControls() override {}
    // Always reports the mutex as newly created.
    patcher::MutexCreate createMutex(patcher::WStringView) override { return patcher::MutexCreate::Created; }
    patcher::MutexId openMutex(patcher::WStringView) override { return patcher::kNoMutex; }
    patcher::WaitResult waitMutex(patcher::MutexId, uint32_t) override { return patcher::WaitResult::Failed; }
    patcher::Resource findResource(patcher::WStringView, uint16_t) override { return {}; }
    // Reads both lengths into a volatile so the views are used, then answers Ok to every prompt.
    patcher::Answer messageBox(patcher::IPatchView*, patcher::WStringView text, patcher::WStringView caption,
                               patcher::Buttons) override {
        volatile size_t sink = text.size() + caption.size();
        (void)sink;
        return patcher::Answer::Ok;
    }
    patcher::WString appName() override { return u"patch"; }
    patcher::WString browseForFolder(patcher::WStringView) override { return {}; }
    patcher::WString tempFileName(patcher::WStringView) override { return {}; }
    void removeStaleTempFiles() override {}
    patcher::WString runLogPath() override { return {}; }
    patcher::RegStatus regQueryString(patcher::WStringView, patcher::WStringView, patcher::WString&) override {
        return patcher::RegStatus::NoKey;
    }
    bool regCreateKey(patcher::WStringView) override { return false; }
    bool regSetString(patcher::WStringView, patcher::WStringView, patcher::WStringView) override { return false; }
    bool shellOpen(patcher::WStringView, patcher::WStringView, patcher::WString&) override { return true; }
    // Refuses every thread, so work that would be handed to a thread is not run.
    bool startThread(std::function<void()>) override { return false; }
    void deleteFile(patcher::WStringView) override {}
    uint32_t tickCount() override { return 0; }
    bool isFile(patcher::WStringView) override { return false; }
    // Does not end the process, so a path that asks to exit returns to the fuzzer instead.
    void exitProcess(int) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::filesystem::path dir = fuzz::scratchDir();
    // Every input overwrites the same file in the scratch directory, which becomes the session's
    // install directory below.
    if (!fuzz::writeFile(dir / "UPDATESCHEME.XML", data, size)) return 0;
    QuietPlatform platform;
    patcher::PatchSession session;
    patcher::PatchInfo::make(100, 200, std::string(40, 'A'), "mvn", session.info);
    session.installDir = dir.u16string();
    // Runs with no view; the outcome is ignored, and only crashes and sanitizer reports count.
    session.checkVersion(platform, nullptr);
    return 0;
}
