#pragma once
// Every GTK call runs on the main thread; other threads post to it.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include "app/core/expected.h"

namespace orvanta::shell {

// Records the calling thread as the main thread (the shell does this when it is built).
void mark_main_thread();
bool on_main_thread();
// Runs fn on the main thread: at once when called there, else queued in order.
void post_main(std::function<void()> fn);
// Stops taking posts (the loop has ended); later posts are dropped.
void close_main_queue();

// Runs fn on the main thread and waits for its value; fails when the loop does not answer.
template <class F>
auto run_on_main_sync(F fn, std::chrono::milliseconds limit = std::chrono::seconds(5))
    -> Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return fn();
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  post_main([p, fn = std::move(fn)]() mutable { p->set_value(fn()); });
  if (fut.wait_for(limit) != std::future_status::ready)
    return Err("the window shell did not answer");
  return fut.get();
}

}  // namespace orvanta::shell
