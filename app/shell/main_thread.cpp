/*
 * Hands closures from other threads to GLib's default main context, while a post from the marked
 * thread runs inline.
 */
#include "app/shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace orvanta::shell {
namespace {
std::atomic<bool> g_marked{false};
std::thread::id g_main_id;
std::atomic<bool> g_closed{false};

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() {
  // The id is written before the flag is set, so a thread that sees the flag also sees the whole
  // id.
  g_main_id = std::this_thread::get_id();
  g_marked.store(true);
}

bool on_main_thread() { return g_marked.load() && std::this_thread::get_id() == g_main_id; }

void post_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  if (g_closed.load()) return;
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  // The source owns this heap copy; free_posted deletes it once the source is destroyed.
  g_source_set_callback(src, run_posted, new std::function<void()>(std::move(fn)), free_posted);
  g_source_attach(src, g_main_context_default());
  g_source_unref(src);
}

void close_main_queue() { g_closed.store(true); }

}  // namespace orvanta::shell
