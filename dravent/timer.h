// `Moment` and `Duration`: readings of the monotonic clock and spans of time, both
// signed 64-bit nanosecond counts, and distinct types so one cannot stand for the
// other. Every timer, timeout and rate computation of the system uses them.
//
// Plain values; every function here is pure except `now`/`fromNow`, which read the
// clock, and all may be used from any thread. Overflow in `+` and the unit
// constructors is a defect (there is no saturation); `-` saturates at zero, so
// elapsed and remaining times never go negative. Callers that take counts from
// outside (configuration, peers) bound them before building Durations.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace ravo {

namespace timer_detail {
[[noreturn]] void overflowDefect() noexcept;

constexpr int64_t checkedAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) overflowDefect();
  return r;
}
constexpr int64_t checkedMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) overflowDefect();
  return r;
}
constexpr int64_t saturatingSub(int64_t a, int64_t b) {
  return b > a ? 0 : a - b;
}
}  // namespace timer_detail

class Duration {
 public:
  constexpr Duration() = default;
  static constexpr Duration fromNanos(int64_t ns) { return Duration(ns); }
  constexpr int64_t nanos() const { return ns_; }

  constexpr bool isZero() const { return ns_ == 0; }
  constexpr bool isInfinite() const { return ns_ == std::numeric_limits<int64_t>::max(); }

  friend constexpr Duration operator+(Duration a, Duration b) {
    return Duration(timer_detail::checkedAdd(a.ns_, b.ns_));
  }
  friend constexpr Duration operator-(Duration a, Duration b) {
    return Duration(timer_detail::saturatingSub(a.ns_, b.ns_));
  }
  constexpr Duration& operator+=(Duration b) { return *this = *this + b; }
  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

class Moment {
 public:
  constexpr Moment() = default;
  static constexpr Moment fromNanos(int64_t ns) { return Moment(ns); }
  constexpr int64_t nanos() const { return ns_; }

  friend constexpr Moment operator+(Moment a, Duration d) {
    return Moment(timer_detail::checkedAdd(a.ns_, d.nanos()));
  }
  friend constexpr Duration operator-(Moment a, Moment b) {
    return Duration::fromNanos(timer_detail::saturatingSub(a.ns_, b.ns_));
  }
  constexpr Moment& operator+=(Duration d) { return *this = *this + d; }
  friend constexpr auto operator<=>(Moment, Moment) = default;

 private:
  constexpr explicit Moment(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

inline constexpr Duration ZeroDuration = Duration::fromNanos(0);
inline constexpr Duration InfiniteDuration =
    Duration::fromNanos(std::numeric_limits<int64_t>::max());

// Unit constructors; an overflowing count is a defect.
constexpr Duration nanoseconds(int64_t n) {
  return Duration::fromNanos(n);
}
constexpr Duration nanos(int64_t n) {
  return nanoseconds(n);
}
constexpr Duration microseconds(int64_t n) {
  return Duration::fromNanos(timer_detail::checkedMul(n, 1000));
}
constexpr Duration milliseconds(int64_t n) {
  return Duration::fromNanos(timer_detail::checkedMul(n, 1000000));
}
constexpr Duration millis(int64_t n) {
  return milliseconds(n);
}
constexpr Duration seconds(int64_t n) {
  return Duration::fromNanos(timer_detail::checkedMul(n, 1000000000));
}
constexpr Duration minutes(int64_t n) {
  return Duration::fromNanos(timer_detail::checkedMul(n, 60000000000));
}
constexpr Duration hours(int64_t n) {
  return Duration::fromNanos(timer_detail::checkedMul(n, 3600000000000));
}
constexpr Duration days(int64_t n) {
  return Duration::fromNanos(timer_detail::checkedMul(n, 86400000000000));
}
constexpr Duration weeks(int64_t n) {
  return Duration::fromNanos(timer_detail::checkedMul(n, 604800000000000));
}

// Readers, truncating toward zero.
constexpr int64_t nanoseconds(Duration d) {
  return d.nanos();
}
constexpr int64_t nanos(Duration d) {
  return d.nanos();
}
constexpr int64_t milliseconds(Duration d) {
  return d.nanos() / 1000000;
}
constexpr int64_t seconds(Duration d) {
  return d.nanos() / 1000000000;
}

// The monotonic clock; one clock_gettime, no allocation.
Moment now();
Moment fromNow(Duration d);

// "1d1h" style text of at most `parts` units, largest first; empty for zero,
// negative durations and parts < 1.
std::string toString(Duration d, int64_t parts);
std::string toString(Duration d);
// The nanosecond count followed by "ns".
std::string toString(Moment m);

// Writes the decimal digits of `v` into `out` (at least 20 bytes) and returns
// how many were written.
size_t encodeDecimal(uint64_t v, char* out, size_t size);

}  // namespace ravo
