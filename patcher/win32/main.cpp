// The Windows patcher: the window, or the unattended mode when the command
// line asks for it (Unattended.h).
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <vector>

#include "PatchDialog.h"
#include "Unattended.h"
#include "console/ConsoleFrontEnd.h"
#include "core/PatchApp.h"

namespace {

std::vector<kest::WString> arguments() {
    std::vector<kest::WString> out;
    int count = 0;
    LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; list && i < count; ++i) out.push_back(patcher::fromNative(list[i]));
    LocalFree(list);
    return out;
}

int runWindow(const patcher::win32::CommandLine& options) {
    // The folder browser needs COM on the window's thread.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    patcher::Win32Platform platform;
    patcher::CPatchApp app(platform);
    bool workerStarted = false;
    app.initInstance([&] {
        // Not deleted while a worker may still use it (see below).
        auto* dialog = new patcher::win32::PatchDialog(platform);
        dialog->setInitialDir(options.dir);
        dialog->doModal(nullptr);
        workerStarted = dialog->logic().session().workerStarted;
        if (!workerStarted) delete dialog;
    });
    // The user closed the window during a run: the process ends here, the
    // worker with it, without destructors running under its feet.
    if (workerStarted) ExitProcess(0);
    CoUninitialize();
    return 0;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    patcher::win32::CommandLine options;
    std::string error;
    if (!patcher::win32::parseCommandLine(arguments(), options, error)) {
        patcher::win32::writeOutputLine(options, kest::fromUtf8("patcher: " + error + "\n" + patcher::win32::usage()));
        return patcher::EXIT_FAILED;
    }
    if (options.help) {
        patcher::win32::writeOutputLine(options, kest::fromUtf8(patcher::win32::usage()));
        return 0;
    }
    return options.silent ? patcher::win32::runUnattended(options) : runWindow(options);
}
