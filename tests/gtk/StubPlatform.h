/*
 * Answers every IPlatform operation with a fixed result, so GtkPlatform can wrap it in tests that
 * only exercise boxes and the folder browser. Mutexes report created and acquired, and message
 * boxes answer Ok. Registry reads find no key and registry writes fail. File queries, paths and
 * names come back false or empty.
 */
#pragma once
// A platform whose operations do nothing: the base under GtkPlatform when
// only the boxes and the folder browser matter.
#include "core/Platform.h"

namespace gtktest {

class StubPlatform : public patcher::IPlatform {
public:
    using WString = patcher::WString;
    using WStringView = patcher::WStringView;
    uint32_t threadLocale() override { return patcher::kLocaleZhCN; }
    void initCommonControls() override {}
    patcher::MutexCreate createMutex(WStringView) override { return patcher::MutexCreate::Created; }
    patcher::MutexId openMutex(WStringView) override { return patcher::kNoMutex; }
    patcher::WaitResult waitMutex(patcher::MutexId, uint32_t) override { return patcher::WaitResult::Acquired; }
    patcher::Resource findResource(WStringView, uint16_t) override { return {}; }
    patcher::Answer messageBox(patcher::IPatchView*, WStringView, WStringView, patcher::Buttons) override {
        return patcher::Answer::Ok;
    }
    WString appName() override { return u"patcher"; }
    WString browseForFolder(WStringView) override { return {}; }
    WString tempFileName(WStringView) override { return {}; }
    void removeStaleTempFiles() override {}
    WString runLogPath() override { return {}; }
    patcher::RegStatus regQueryString(WStringView, WStringView, WString&) override { return patcher::RegStatus::NoKey; }
    bool regCreateKey(WStringView) override { return false; }
    bool regSetString(WStringView, WStringView, WStringView) override { return false; }
    bool shellOpen(WStringView, WStringView, WString&) override { return true; }
    // Returns false, so nothing ever runs through this stub; the tests start their own std::thread
    // as the worker.
    bool startThread(std::function<void()>) override { return false; }
    void deleteFile(WStringView) override {}
    uint32_t tickCount() override { return 0; }
    bool isFile(WStringView) override { return false; }
    void exitProcess(int) override {}
};

} // namespace gtktest
