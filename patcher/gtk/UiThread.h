#pragma once
// Running work on the window thread. The window thread is the one that runs
// the GTK main loop; other threads (the patch worker, the trace dispatcher)
// hand it work and, where they need the result, wait for it.
#include <functional>

namespace patcher::gtk {

// Marks the calling thread as the window thread. Called once, before the
// main loop starts.
void setUiThread();

// True on the window thread.
bool onUiThread();

// Runs fn on the window thread and returns when it has run: at once when
// called there, else through the main loop. Returns false without running fn
// once the window is closed (then nothing will ever run it).
bool callOnUi(std::function<void()> fn);

// Queues fn to run on the window thread and returns at once.
void postToUi(std::function<void()> fn);

// Ends the hand-over: every waiting and later callOnUi() returns false at
// once. Called when the window closes.
void closeUi();

// Undoes closeUi() (for tests that open a second window in one process).
void reopenUi();

} // namespace patcher::gtk
