/*
 * Carries either a result or an error as a return value. A function returns a plain value or
 * Err(...), both of which convert implicitly; the caller tests the object, then reads the value or
 * takes the error. The macros at the end do that test and return early, wrapping the error again
 * so that it fits an enclosing function with a different value type.
 */
#pragma once
// A small value-or-error type: g++ 12 has no std::expected in C++20.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvanta {

// A type of its own keeps an error distinct from a value when both are std::string.
template <class E>
struct Unexpected {
  E error;
};

// Err("text") reads well at return sites: `return Err("db not initialised");`
inline Unexpected<std::string> Err(std::string text) { return {std::move(text)}; }

template <class T, class E = std::string>
class [[nodiscard]] Expected {
 public:
  // The alternative is chosen by index, not by type, so T and E may be the same.
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G, class = std::enable_if_t<std::is_convertible_v<G, E>>>
  Expected(Unexpected<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // Reading the side that is not held, here or through error(), throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }
  // Moves the text out but leaves the object in its error state, so take it once.
  E&& take_error() { return std::get<1>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// With no value to store, a flag replaces the variant: a default-constructed object means success,
// and its error() gives a default E instead of throwing.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G, class = std::enable_if_t<std::is_convertible_v<G, E>>>
  Expected(Unexpected<G> e) : ok_(false), error_(std::move(e.error)) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const { return error_; }
  E&& take_error() { return std::move(error_); }

 private:
  bool ok_ = true;
  E error_{};
};

template <class T>
using Result = Expected<T, std::string>;
using Status = Expected<void, std::string>;

// Propagates the error of an expression that yields a Result/Status.
#define OV_TRY(expr)                                               \
  do {                                                             \
    auto&& ov_try_r_ = (expr);                                     \
    if (!ov_try_r_) return ::orvanta::Err(ov_try_r_.take_error()); \
  } while (0)

// Binds the value of a Result expression or returns its error from the enclosing function.
#define OV_DB_ASSIGN(var, expr)                                \
  auto var##_r_ = (expr);                                      \
  if (!var##_r_) return ::orvanta::Err(var##_r_.take_error()); \
  auto var = std::move(*var##_r_)

}  // namespace orvanta
