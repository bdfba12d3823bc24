#pragma once
// The task runtime: command bodies and other background work run here, never on the GTK main
// thread. Two pools: a fixed set of workers for short tasks, and a blocking pool that grows on
// demand (HTTP, SQLite, files) and lets idle threads go. A blocking thread that waits on the
// network (NetworkWait) does not count against the pool's bound: a thousand slow service calls
// neither keep a local command from a thread nor keep each other from being sent.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "app/core/command_result.h"

namespace orvanta {

// Tasks of one flow (the calls of one command, and the tasks that they post) wait in line behind
// one another; the flows with waiting tasks take turns for threads. 0: no flow of its own.
using TaskFlow = std::uint32_t;

class TaskRuntime {
 public:
  static TaskRuntime& global();

  // Runs fn on a worker; nothing waits for it. An exception ends that task only.
  void spawn(std::function<void()> fn);
  // Runs fn on the blocking pool; nothing waits for it. Without a flow it joins the flow of the
  // task that posts it.
  void spawn_blocking_detached(std::function<void()> fn);
  void spawn_blocking_detached(std::function<void()> fn, TaskFlow flow);

  // Runs fn on the blocking pool; the future carries its value or its exception.
  template <class F>
  auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    spawn_blocking_detached([task] { (*task)(); });
    return fut;
  }

  class Pool;
  class NetworkWait;

 private:
  TaskRuntime();
  std::unique_ptr<Pool> workers_;
  std::unique_ptr<Pool> blocking_;
};

// Marks the calling thread, for its lifetime, as waiting on the network: on a thread of the
// blocking pool the pool may start another thread in its place. Elsewhere it does nothing.
class TaskRuntime::NetworkWait {
 public:
  NetworkWait();
  ~NetworkWait();
  NetworkWait(const NetworkWait&) = delete;
  NetworkWait& operator=(const NetworkWait&) = delete;

 private:
  Pool* pool_;
};
using NetworkWait = TaskRuntime::NetworkWait;

// The text that stands for a task that failed by an exception: "task N panicked with message M"
// (M the exception's own text), or "task N panicked" when the exception carries no text.
std::string task_failure_text(std::exception_ptr e);

// Runs a command body; an exception that escapes it answers as task_failure_text words it.
template <class F>
CommandResult guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    return CommandResult::error(task_failure_text(std::current_exception()));
  }
}

}  // namespace orvanta
