#pragma once
// The application object: chooses the message table when it is made and
// runs the start-up (single instance, then the patcher window).
#include <functional>

#include "core/Platform.h"

namespace patcher {

// Name of the mutex that keeps a second patcher from running.
inline constexpr WStringView kPatchMutex = u"quarlenmvnPatchMutex";

enum class AppResult {
    AnotherInstance, // another patcher runs: message 28 was shown, no window
    WindowClosed     // the window ran and was closed
};

class CPatchApp {
public:
    // Chooses the current message table from the platform's thread locale.
    explicit CPatchApp(IPlatform& platform);

    // Registers the common controls, takes the single-instance mutex (a
    // second copy shows message 28 and stops), then runs the window modally
    // through `runDialog`. The process ends when this returns.
    AppResult initInstance(const std::function<void()>& runDialog);

private:
    IPlatform& m_platform;
};

} // namespace patcher
