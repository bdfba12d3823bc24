#pragma once
// Locks that remember an exception leaving while they were held ("poisoned"), so that later
// users see the state may be half-changed and report it by the lock's own text.
#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "app/core/expected.h"

namespace orvanta {
namespace detail {

// Holds one lock of `Owner`; marks the owner poisoned when released during stack unwinding
// that began while it was held. Unlock is Owner::unlock_exclusive or unlock_shared.
template <class Owner, class Value, bool Shared>
class PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), entry_(o.entry_) {}
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  ~PoisonGuard() {
    if (!owner_) return;
    if (std::uncaught_exceptions() > entry_) owner_->poisoned_.store(true);
    if constexpr (Shared) {
      owner_->m_.unlock_shared();
    } else {
      owner_->m_.unlock();
    }
  }
  Value& operator*() const { return owner_->value_; }
  Value* operator->() const { return &owner_->value_; }

 private:
  friend Owner;
  explicit PoisonGuard(Owner* o) : owner_(o), entry_(std::uncaught_exceptions()) {}
  Owner* owner_;
  int entry_;
};

}  // namespace detail

template <class T>
class PoisonMutex {
 public:
  using Guard = detail::PoisonGuard<PoisonMutex, T, false>;

  explicit PoisonMutex(std::string poison_text, T initial = T{})
      : text_(std::move(poison_text)), value_(std::move(initial)) {}

  // The guard, or the lock's poison text when an earlier holder left by an exception.
  Result<Guard> lock() {
    m_.lock();
    if (poisoned_.load()) {
      m_.unlock();
      return Err(text_);
    }
    return Guard(this);
  }
  bool poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }
  const std::string& poison_text() const { return text_; }

 private:
  friend Guard;
  std::string text_;
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

template <class T>
class PoisonRwLock {
 public:
  using ReadGuard = detail::PoisonGuard<PoisonRwLock, const T, true>;
  using WriteGuard = detail::PoisonGuard<PoisonRwLock, T, false>;

  explicit PoisonRwLock(std::string poison_text, T initial = T{})
      : text_(std::move(poison_text)), value_(std::move(initial)) {}

  Result<ReadGuard> read() {
    m_.lock_shared();
    if (poisoned_.load()) {
      m_.unlock_shared();
      return Err(text_);
    }
    return ReadGuard(this);
  }
  Result<WriteGuard> write() {
    m_.lock();
    if (poisoned_.load()) {
      m_.unlock();
      return Err(text_);
    }
    return WriteGuard(this);
  }
  bool poisoned() const { return poisoned_.load(); }
  const std::string& poison_text() const { return text_; }

 private:
  friend ReadGuard;
  friend WriteGuard;
  std::string text_;
  std::shared_mutex m_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace orvanta
