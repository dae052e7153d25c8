#pragma once

#include <functional>

typedef struct _GMainContext GMainContext;

namespace uvo {

// Runs fn later, inside a failure boundary, on the thread that runs the GLib main context
// (nullptr: the default one), after what was posted before it at the same priority. Closures
// left when the loop has ended never run. GLib's lock already orders the closure's making and
// its running; it is also handed over under a mutex of ours, which the thread sanitizer sees.
void post_to_context(GMainContext* context, int priority, std::function<void()> fn);

}  // namespace uvo
