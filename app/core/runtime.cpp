#include "app/core/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "app/core/log.h"

namespace orvanta {
namespace {

// Every task gets a number when it starts, so that a failure can say which task it was.
std::atomic<std::uint64_t> g_next_task_id{1};

// The pool that started this thread, for NetworkWait: set before the thread's first task and
// never changed, so it says which pool the thread belongs to and nothing of the tasks it ran.
// The waits are made deep in the HTTP client, which no task record reaches.
thread_local TaskRuntime::Pool* t_thread_pool = nullptr;

}  // namespace

// A pool that starts threads on demand up to `max` at work (threads waiting on the network are
// not counted), and lets threads idle for `idle` go (0 keeps them).
//
// Queued tasks wait by flow, and the flows take turns for threads: a thousand calls of one command
// that each hold a thread on the network put one more thread's start, not a thousand, before the
// next call of another command. Threads are started by a starter thread of the pool, one at a
// time (the system starts them one at a time anyway), so posting never waits for a thread.
class TaskRuntime::Pool {
 public:
  Pool(size_t max, std::chrono::seconds idle) : max_(max), idle_(idle) {
    std::thread([this] { start_threads(); }).detach();
  }

  void post(Task fn, TaskFlow flow) {
    std::unique_lock<std::mutex> l(m_);
    auto& tasks = flows_[flow];
    if (tasks.empty()) turns_.push_back(flow);
    tasks.push_back(std::move(fn));
    ++queued_;
    cv_.notify_one();
    if (needs_thread()) starter_cv_.notify_one();
  }

  // A thread of this pool starts or stops waiting on the network.
  void network_wait_begins() {
    std::unique_lock<std::mutex> l(m_);
    ++waiting_;
    if (needs_thread()) starter_cv_.notify_one();
  }
  void network_wait_ends() {
    std::unique_lock<std::mutex> l(m_);
    --waiting_;
  }

 private:
  // An idle thread counts until it wakes, and so does one being started: two posts in a row must
  // not both count on one idle thread while a blocking task holds it.
  bool needs_thread() const {
    return queued_ > idle_count_ + starting_ && threads_ - waiting_ < max_;
  }

  void start_threads() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      starter_cv_.wait(l, [this] { return needs_thread(); });
      ++threads_;
      ++starting_;
      l.unlock();
      bool started = true;
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error& e) {
        log_line("runtime", std::string("cannot start a thread: ") + e.what());
        started = false;
      }
      l.lock();
      if (!started) {
        --threads_;
        --starting_;
        // The system is out of threads for now: try again a little later.
        starter_cv_.wait_for(l, std::chrono::milliseconds(100));
      }
    }
  }

  // The next task, from the flow whose turn it is; that flow, if it has more, goes to the back.
  Task next_task(TaskFlow& flow) {
    flow = turns_.front();
    turns_.pop_front();
    auto it = flows_.find(flow);
    Task fn = std::move(it->second.front());
    it->second.pop_front();
    --queued_;
    if (it->second.empty()) {
      flows_.erase(it);
    } else {
      turns_.push_back(flow);
    }
    return fn;
  }

  void run() {
    t_thread_pool = this;
    std::unique_lock<std::mutex> l(m_);
    --starting_;
    for (;;) {
      // Back from the network while the pool is full: this thread goes, so the bound holds.
      if (threads_ - waiting_ > max_) {
        --threads_;
        return;
      }
      while (queued_ == 0) {
        ++idle_count_;
        bool woke = true;
        if (idle_.count() > 0) {
          woke = cv_.wait_for(l, idle_, [this] { return queued_ > 0; });
        } else {
          cv_.wait(l, [this] { return queued_ > 0; });
        }
        --idle_count_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      TaskFlow flow = 0;
      auto fn = next_task(flow);
      l.unlock();
      const TaskContext task{g_next_task_id.fetch_add(1, std::memory_order_relaxed), flow};
      try {
        fn(task);
      } catch (...) {
        log_line("runtime", task_failure_text(task, std::current_exception()));
      }
      fn = nullptr;
      l.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable starter_cv_;
  std::unordered_map<TaskFlow, std::deque<Task>> flows_;
  std::deque<TaskFlow> turns_;  // each flow with queued tasks, once, in the order of its turn
  size_t queued_ = 0;
  size_t threads_ = 0;  // started or being started
  size_t starting_ = 0;
  size_t idle_count_ = 0;
  size_t waiting_ = 0;  // threads inside a NetworkWait
  const size_t max_;
  const std::chrono::seconds idle_;
};

TaskRuntime::TaskRuntime()
    : workers_(std::make_unique<Pool>(std::max(2u, std::thread::hardware_concurrency()),
                                      std::chrono::seconds(0))),
      blocking_(std::make_unique<Pool>(512, std::chrono::seconds(10))) {}

TaskRuntime& TaskRuntime::global() {
  // Never destroyed: detached tasks may still run while the process exits.
  static TaskRuntime* rt = new TaskRuntime();
  return *rt;
}

void TaskRuntime::spawn(const TaskContext& parent, Task fn) {
  workers_->post(std::move(fn), parent.flow);
}
void TaskRuntime::spawn_blocking_detached(const TaskContext& parent, Task fn) {
  blocking_->post(std::move(fn), parent.flow);
}
void TaskRuntime::spawn_blocking_detached(Task fn, TaskFlow flow) {
  blocking_->post(std::move(fn), flow);
}

TaskRuntime::NetworkWait::NetworkWait() : pool_(t_thread_pool) {
  if (pool_) pool_->network_wait_begins();
}
TaskRuntime::NetworkWait::~NetworkWait() {
  if (pool_) pool_->network_wait_ends();
}

std::string task_failure_text(const TaskContext& task, std::exception_ptr e) {
  // A body that throws outside any task (a command answered inside the IPC call) still gets a
  // number of its own.
  const std::uint64_t id =
      task.id ? task.id : g_next_task_id.fetch_add(1, std::memory_order_relaxed);
  const std::string head = "task " + std::to_string(id) + " panicked";
  try {
    if (e) std::rethrow_exception(e);
  } catch (const nlohmann::json::exception&) {
    // The JSON library's messages ("[json.exception.type_error.302] ...") are not for the UI.
    return head + " with message unexpected JSON value";
  } catch (const std::exception& ex) {
    return head + " with message " + ex.what();
  } catch (...) {
  }
  return head;
}

}  // namespace orvanta
