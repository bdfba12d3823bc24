/*
 * Holds one shared handle behind a mutex, where the first non-null one installed stays. emit_event
 * takes its own reference first, so emit runs with the lock released and may itself call
 * global_app_handle.
 */
#include "app/core/app_handle.h"

#include <mutex>

namespace orvanta {
namespace {
std::mutex g_handle_mutex;
std::shared_ptr<AppHandle>& handle_slot() {
  static std::shared_ptr<AppHandle> h;
  return h;
}
}  // namespace

void set_global_app_handle(std::shared_ptr<AppHandle> handle) {
  std::lock_guard<std::mutex> l(g_handle_mutex);
  if (!handle_slot()) handle_slot() = std::move(handle);
}

std::shared_ptr<AppHandle> global_app_handle() {
  std::lock_guard<std::mutex> l(g_handle_mutex);
  return handle_slot();
}

void emit_event(std::string_view event, const Json& payload) {
  if (auto h = global_app_handle()) h->emit(event, payload);
}

}  // namespace orvanta
