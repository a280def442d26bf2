// A value held out of line: an owned, deep-copied, compared-by-value T behind
// one pointer, for a large alternative of a variant whose other alternatives
// are small. A std::variant is as large as its largest alternative; when one
// alternative is many times the others and most values hold the small ones,
// boxing the large one shrinks every value:
//
//   struct Compute { Indirect<LoweredComputeCommand> command; };  // 8 bytes, not 240
//   std::variant<Exchange, Compute, IdleCompute> value;           // 48 bytes, not 248
//
// It behaves as the T it holds: copying copies the T, == compares the Ts, and
// record descriptions (reading, writing, the debug form) see through it. A
// moved-from Indirect holds nothing and may only be assigned to or destroyed
// (or compared: it equals only another empty one).
//
// Precedent: C++26's std::indirect (P3019), which this follows and which can
// replace it; Rust's Box as clippy's large_enum_variant advises it.
#pragma once

#include <memory>
#include <utility>

#include <fmt/format.h>

namespace vorn_support {

template <typename T>
class Indirect {
 public:
  using value_type = T;

  Indirect() : value_(std::make_unique<T>()) {}
  // Implicit, so that a record holding an Indirect<T> is brace-initialised
  // from a T as it would be if it held the T.
  Indirect(const T& value) : value_(std::make_unique<T>(value)) {}        // NOLINT(google-explicit-constructor)
  Indirect(T&& value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)

  Indirect(const Indirect& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Indirect(Indirect&&) noexcept = default;
  Indirect& operator=(const Indirect& other) {
    if (this != &other) *this = Indirect(other);
    return *this;
  }
  Indirect& operator=(Indirect&&) noexcept = default;
  ~Indirect() = default;

  [[nodiscard]] T& operator*() & noexcept { return *value_; }
  [[nodiscard]] const T& operator*() const& noexcept { return *value_; }
  [[nodiscard]] T* operator->() noexcept { return value_.get(); }
  [[nodiscard]] const T* operator->() const noexcept { return value_.get(); }

  // Whether it was moved from.
  [[nodiscard]] bool valueless_after_move() const noexcept { return value_ == nullptr; }

  friend bool operator==(const Indirect& a, const Indirect& b) {
    if (a.value_ == nullptr || b.value_ == nullptr) return a.value_ == b.value_;
    return *a.value_ == *b.value_;
  }

 private:
  std::unique_ptr<T> value_;
};

template <typename T>
inline constexpr bool is_indirect = false;
template <typename T>
inline constexpr bool is_indirect<Indirect<T>> = true;

}  // namespace vorn_support

// The debug form of the value it holds.
template <typename T>
struct fmt::formatter<vorn_support::Indirect<T>> : fmt::formatter<T> {
  fmt::format_context::iterator format(const vorn_support::Indirect<T>& value, fmt::format_context& ctx) const {
    return fmt::formatter<T>::format(*value, ctx);
  }
};
