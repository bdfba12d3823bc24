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
#include <thread>

#include "app/core/log.h"

namespace orvanta {
namespace {

// Every task gets a number when it starts, so that a failure can say which task it was.
std::atomic<std::uint64_t> g_next_task_id{1};
thread_local std::uint64_t t_task_id = 0;
thread_local TaskRuntime::Pool* t_pool = nullptr;

}  // namespace

// A pool that starts threads on demand up to `max` at work (threads waiting on the network are
// not counted), and lets threads idle for `idle` go (0 keeps them).
class TaskRuntime::Pool {
 public:
  Pool(size_t max, std::chrono::seconds idle) : max_(max), idle_(idle) {}

  void post(std::function<void()> fn) {
    std::unique_lock<std::mutex> l(m_);
    q_.push_back(std::move(fn));
    // An idle thread counts until it wakes, so compare with the queue: two posts in a row
    // must not both land on one idle thread while a blocking task holds it.
    cv_.notify_one();
    start_if_needed();
  }

  // A thread of this pool starts or stops waiting on the network.
  void network_wait_begins() {
    std::unique_lock<std::mutex> l(m_);
    ++waiting_;
    start_if_needed();
  }
  void network_wait_ends() {
    std::unique_lock<std::mutex> l(m_);
    --waiting_;
  }

 private:
  void start_if_needed() {
    if (idle_count_ >= q_.size()) return;
    if (threads_ - waiting_ < max_) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    }
  }

  void run() {
    t_pool = this;
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      // Back from the network while the pool is full: this thread goes, so the bound holds.
      if (threads_ - waiting_ > max_) {
        --threads_;
        return;
      }
      while (q_.empty()) {
        ++idle_count_;
        bool woke = true;
        if (idle_.count() > 0) {
          woke = cv_.wait_for(l, idle_, [this] { return !q_.empty(); });
        } else {
          cv_.wait(l, [this] { return !q_.empty(); });
        }
        --idle_count_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto fn = std::move(q_.front());
      q_.pop_front();
      l.unlock();
      t_task_id = g_next_task_id.fetch_add(1, std::memory_order_relaxed);
      try {
        fn();
      } catch (...) {
        log_line("runtime", task_failure_text(std::current_exception()));
      }
      fn = nullptr;
      t_task_id = 0;
      l.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  size_t threads_ = 0;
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

void TaskRuntime::spawn(std::function<void()> fn) { workers_->post(std::move(fn)); }
void TaskRuntime::spawn_blocking_detached(std::function<void()> fn) {
  blocking_->post(std::move(fn));
}

TaskRuntime::NetworkWait::NetworkWait() : pool_(t_pool) {
  if (pool_) pool_->network_wait_begins();
}
TaskRuntime::NetworkWait::~NetworkWait() {
  if (pool_) pool_->network_wait_ends();
}

std::string task_failure_text(std::exception_ptr e) {
  // A body that throws outside any task (a command answered inside the IPC call) still gets a
  // number of its own.
  const std::uint64_t id =
      t_task_id ? t_task_id : g_next_task_id.fetch_add(1, std::memory_order_relaxed);
  const std::string task = "task " + std::to_string(id) + " panicked";
  try {
    if (e) std::rethrow_exception(e);
  } catch (const nlohmann::json::exception&) {
    // The JSON library's messages ("[json.exception.type_error.302] ...") are not for the UI.
    return task + " with message unexpected JSON value";
  } catch (const std::exception& ex) {
    return task + " with message " + ex.what();
  } catch (...) {
  }
  return task;
}

}  // namespace orvanta
