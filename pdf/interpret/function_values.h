#pragma once
// Small vectors for colour components, function values and (minimum, maximum) pairs: four
// elements live inline, so ordinary colours and functions allocate nothing.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace folaria::interpret {

template <class T, size_t N = 4>
class SmallVec {
 public:
  SmallVec() = default;
  SmallVec(std::initializer_list<T> init) {
    for (const T& v : init) push_back(v);
  }
  SmallVec(size_t n, const T& v) {
    for (size_t i = 0; i < n; ++i) push_back(v);
  }
  SmallVec(const SmallVec& o) { *this = o; }
  SmallVec(SmallVec&& o) noexcept { *this = std::move(o); }
  SmallVec& operator=(const SmallVec& o) {
    if (this == &o) return *this;
    clear();
    for (const T& v : o) push_back(v);
    return *this;
  }
  SmallVec& operator=(SmallVec&& o) noexcept {
    if (this == &o) return *this;
    n_ = o.n_;
    if (o.n_ > N) {
      heap_ = std::move(o.heap_);
    } else {
      heap_.clear();
      for (size_t i = 0; i < o.n_; ++i) inline_[i] = std::move(o.inline_[i]);
    }
    o.n_ = 0;
    o.heap_.clear();
    return *this;
  }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // True while the elements are held inline (nothing allocated).
  bool is_inline() const { return n_ <= N; }
  T* data() { return n_ <= N ? inline_ : heap_.data(); }
  const T* data() const { return n_ <= N ? inline_ : heap_.data(); }
  T* begin() { return data(); }
  T* end() { return data() + n_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + n_; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& back() { return data()[n_ - 1]; }
  const T& back() const { return data()[n_ - 1]; }

  void push_back(T v) {
    if (n_ < N) {
      inline_[n_++] = std::move(v);
      return;
    }
    if (n_ == N) {
      heap_.clear();
      heap_.reserve(N * 2);
      for (size_t i = 0; i < N; ++i) heap_.push_back(std::move(inline_[i]));
    }
    heap_.push_back(std::move(v));
    ++n_;
  }
  void pop_back() {
    if (n_ == 0) return;
    if (n_ > N) {
      heap_.pop_back();
      if (--n_ == N) {
        for (size_t i = 0; i < N; ++i) inline_[i] = std::move(heap_[i]);
        heap_.clear();
      }
      return;
    }
    inline_[--n_] = T();
  }
  void clear() {
    for (size_t i = 0; i < N; ++i) inline_[i] = T();
    heap_.clear();
    n_ = 0;
  }
  void resize(size_t n, const T& v = T()) {
    while (n_ > n) pop_back();
    while (n_ < n) push_back(v);
  }
  void truncate(size_t n) {
    while (n_ > n) pop_back();
  }

  bool operator==(const SmallVec& o) const {
    if (n_ != o.n_) return false;
    for (size_t i = 0; i < n_; ++i)
      if (!((*this)[i] == o[i])) return false;
    return true;
  }

 private:
  T inline_[N] = {};
  size_t n_ = 0;
  std::vector<T> heap_;  // all elements once there are more than N
};

struct ValuePair {
  float min = 0;
  float max = 0;
  bool operator==(const ValuePair&) const = default;
};

// Inputs, outputs, coefficients and colour components.
using RealList = SmallVec<float, 4>;
// "Domain", "Range", "Encode" and "Decode".
using PairList = SmallVec<ValuePair, 4>;

// min and max that return the other operand when one is NaN, as every clip of the function
// code does: a NaN value becomes the maximum.
inline float clip_min(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? a : b;
}
inline float clip_max(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return a > b ? a : b;
}
inline float clip_to_pair(float v, ValuePair p) { return clip_max(clip_min(v, p.max), p.min); }

}  // namespace folaria::interpret
