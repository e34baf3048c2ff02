#pragma once
// Result<T, E>: an expected-like value for failures that are part of normal operation.
// g++ 12 in C++20 mode has no std::expected; this is the small subset the project uses.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace palv {

// Wraps an error value so that Result<T, E> can be built from it unambiguously.
template <typename E>
struct Err {
  // A constructor, not only aggregate initialisation: Err(x) then also builds with compilers
  // that lack parenthesised aggregate initialisation (clang before 16, used for fuzzing).
  constexpr Err(E error) : value(std::move(error)) {}
  E value;
};
template <typename E>
Err(E) -> Err<E>;

inline Err<std::string> err(std::string text) { return Err<std::string>{std::move(text)}; }

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  template <typename G>
  Result(Err<G> error) : state_(std::in_place_index<1>, std::move(error.value)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(state_); }
  const E& error() const& { assert(!ok()); return std::get<1>(state_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> state_;
};

// Result<void, E>: success carries nothing.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename G>
  Result(Err<G> error) : error_(std::move(error.value)), failed_(true) {}  // NOLINT

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void, std::string>;

}  // namespace palv
