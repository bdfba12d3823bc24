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

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), entry_(o.entry_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > entry_) owner_->poisoned_.store(true);
      owner_->m_.unlock();
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* o) : owner_(o), entry_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int entry_;
  };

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
  std::string text_;
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

template <class T>
class PoisonRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), entry_(o.entry_) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > entry_) owner_->poisoned_.store(true);
      owner_->m_.unlock_shared();
    }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonRwLock;
    explicit ReadGuard(PoisonRwLock* o) : owner_(o), entry_(std::uncaught_exceptions()) {}
    PoisonRwLock* owner_;
    int entry_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), entry_(o.entry_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > entry_) owner_->poisoned_.store(true);
      owner_->m_.unlock();
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class PoisonRwLock;
    explicit WriteGuard(PoisonRwLock* o) : owner_(o), entry_(std::uncaught_exceptions()) {}
    PoisonRwLock* owner_;
    int entry_;
  };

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
  std::string text_;
  std::shared_mutex m_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace orvanta
