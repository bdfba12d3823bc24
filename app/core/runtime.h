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
#include "app/core/task_context.h"

namespace orvanta {

// A task's body: it receives the record of the task that runs it.
using Task = std::function<void(const TaskContext&)>;

class TaskRuntime {
 public:
  static TaskRuntime& global();

  // Runs fn on a worker, in the flow of `parent`; nothing waits for it. An exception ends that
  // task only.
  void spawn(const TaskContext& parent, Task fn);
  // Runs fn on the blocking pool; nothing waits for it. The first joins the flow of the task
  // `parent` that posts it; the second runs in `flow`.
  void spawn_blocking_detached(const TaskContext& parent, Task fn);
  void spawn_blocking_detached(Task fn, TaskFlow flow);

  // Runs fn on the blocking pool in the flow of `parent`; the future carries its value or its
  // exception.
  template <class F>
  auto spawn_blocking(const TaskContext& parent, F&& fn)
      -> std::future<std::invoke_result_t<F, const TaskContext&>> {
    using R = std::invoke_result_t<F, const TaskContext&>;
    auto task = std::make_shared<std::packaged_task<R(const TaskContext&)>>(std::forward<F>(fn));
    auto fut = task->get_future();
    spawn_blocking_detached(parent, [task](const TaskContext& self) { (*task)(self); });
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
// (N the number of `task`, M the exception's own text), or "task N panicked" when the exception
// carries no text. Outside any task each failure gets a number of its own.
std::string task_failure_text(const TaskContext& task, std::exception_ptr e);

// Runs a command body of `task`; an exception that escapes it answers as task_failure_text
// words it.
template <class F>
CommandResult guarded(const TaskContext& task, F&& body) {
  try {
    return body();
  } catch (...) {
    return CommandResult::error(task_failure_text(task, std::current_exception()));
  }
}

}  // namespace orvanta
