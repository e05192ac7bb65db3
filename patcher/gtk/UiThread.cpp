/*
 * Hands work from other threads to the thread running the GTK main loop through idle callbacks,
 * guarded by one process-wide gate. callOnUi() queues a Call and blocks until it has run or the
 * gate closed before it started. postToUi() queues without waiting. closeUi() closes the gate and
 * wakes every waiter, and reopenUi() opens it again.
 */
#include "UiThread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace patcher::gtk {

namespace {

std::atomic<std::thread::id> g_uiThread{};

struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool closed = false;
};

Gate& gate() {
    static Gate* g = new Gate; // lives until the process ends: a worker may still wait on it
    return *g;
}

struct Call {
    std::function<void()> fn;
    bool started = false; // once started, the caller waits for the end even after closing
    bool done = false;
};

struct Posted {
    std::function<void()> fn;
};

gboolean runCall(gpointer data) {
    // Each queued callback owns a heap copy of the shared_ptr, so the Call lives until both this
    // callback and the waiting caller are done with it.
    auto* holder = static_cast<std::shared_ptr<Call>*>(data);
    std::shared_ptr<Call> call = *holder;
    delete holder;
    Gate& g = gate();
    {
        std::lock_guard<std::mutex> guard(g.lock);
        // Checking the gate and marking started under the lock the caller waits with means a call
        // either never starts after closing or is waited out.
        if (g.closed) return G_SOURCE_REMOVE;
        call->started = true;
    }
    call->fn();
    {
        std::lock_guard<std::mutex> guard(g.lock);
        call->done = true;
    }
    g.changed.notify_all();
    return G_SOURCE_REMOVE;
}

gboolean runPosted(gpointer data) {
    std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
    {
        Gate& g = gate();
        std::lock_guard<std::mutex> guard(g.lock);
        // With the gate closed, posted work is dropped unrun and freed by the unique_ptr.
        if (g.closed) return G_SOURCE_REMOVE;
    }
    posted->fn();
    return G_SOURCE_REMOVE;
}

} // namespace

void setUiThread() {
    g_uiThread = std::this_thread::get_id();
}

bool onUiThread() {
    return g_uiThread.load() == std::this_thread::get_id();
}

bool callOnUi(std::function<void()> fn) {
    Gate& g = gate();
    // On the window thread fn runs inline, since waiting there would block the very loop that
    // should run it.
    if (onUiThread()) {
        {
            std::lock_guard<std::mutex> guard(g.lock);
            if (g.closed) return false;
        }
        fn();
        return true;
    }
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    // The lock is held from the closed check until wait() releases it, so a closeUi() in between
    // cannot be missed.
    std::unique_lock<std::mutex> guard(g.lock);
    if (g.closed) return false;
    g_idle_add_full(G_PRIORITY_DEFAULT, runCall, new std::shared_ptr<Call>(call), nullptr);
    g.changed.wait(guard, [&] { return call->done || (g.closed && !call->started); });
    return call->done;
}

void postToUi(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new Posted{std::move(fn)}, nullptr);
}

void closeUi() {
    Gate& g = gate();
    {
        std::lock_guard<std::mutex> guard(g.lock);
        g.closed = true;
    }
    g.changed.notify_all();
}

void reopenUi() {
    Gate& g = gate();
    std::lock_guard<std::mutex> guard(g.lock);
    g.closed = false;
}

} // namespace patcher::gtk
