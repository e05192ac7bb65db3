#pragma once
// A trace listener that writes into a GTK text view in the colours of the
// levels, and a small window holding such a view (the patcher's trace window).
#include <gtk/gtk.h>

#include <cstdint>

#include "kest/base/Trace.h"

namespace patcher::gtk {

// Most characters a trace view holds; when a new text would pass it, this
// many characters are removed from the start first.
inline constexpr int kTraceViewLimit = 131072;

class TraceTextView : public kest::TraceListener {
public:
    explicit TraceTextView(GtkTextView* view);
    ~TraceTextView() override;

    // On the dispatcher thread: queues the texts for the window thread.
    void output(kest::WStringView line, const kest::WString* timePrefix, uint32_t level) override;

    // On the window thread: adds one text to a view at once (what output()
    // queues). Empty texts, a destroyed and a disabled view are skipped.
    static void append(GtkTextView* view, const std::string& text, uint32_t level);

private:
    GWeakRef m_view;
};

// Name of the text tag of a level (for tests): "trace-level-N".
std::string traceTagName(uint32_t level);

// Opens the trace window (not modal, not owned) and returns its text view.
GtkTextView* openTraceWindow();

} // namespace patcher::gtk
