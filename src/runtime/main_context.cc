/*
 * Wraps a closure in a one-shot GLib idle source to carry it to the context's thread. The source
 * owns the heap-allocated holder: run_posted moves the closure out and runs it, and delete_posted
 * frees the holder once the source is destroyed.
 */
#include "runtime/main_context.hh"

#include <glib.h>

#include <mutex>

#include "crash_reports/boundary.hh"

namespace uvo {
namespace {

std::mutex handoff;

struct Posted {
  std::function<void()> fn;
};

std::function<void()> take(gpointer data) {
  std::lock_guard lock(handoff);
  return std::move(static_cast<Posted*>(data)->fn);
}

gboolean run_posted(gpointer data) {
  // Taken out first so that the mutex is free while the closure runs; otherwise a closure that
  // posts another would deadlock.
  const auto fn = take(data);
  crash_reports::run_caught(fn);
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
  (void)take(data);  // a closure that never ran
  delete static_cast<Posted*>(data);
}

}  // namespace

void post_to_context(GMainContext* context, int priority, std::function<void()> fn) {
  auto* posted = new Posted;
  {
    std::lock_guard lock(handoff);
    posted->fn = std::move(fn);
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(source, &run_posted, posted, &delete_posted);
  g_source_attach(source, context);
  // Attaching gave the context its own reference, so the source outlives this one.
  g_source_unref(source);
}

}  // namespace uvo
