/*
 * Reads the monotonic clock into `Moment` values and turns counts and spans into text.
 * `toString(Duration, parts)` walks a unit table and sends each quotient through `encodeDecimal`;
 * the overload without `parts` passes a limit that is never reached. Nothing here keeps state
 * between calls.
 */
#include "dravent/timer.h"

#include <time.h>

#include <cstring>

#include "foundation/errors.h"

namespace ravo {

namespace timer_detail {
void overflowDefect() noexcept {
  raiseDefect("OverflowDefect", "over- or underflow");
}
}  // namespace timer_detail

Moment now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  // Checked while still unsigned, because the cast below would turn a larger count into a negative
  // `Moment`.
  if (ns > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    raiseDefect("RangeDefect", "monotonic clock reading out of range");
  return Moment::fromNanos(static_cast<int64_t>(ns));
}

Moment fromNow(Duration d) {
  return now() + d;
}

size_t encodeDecimal(uint64_t v, char* out, size_t size) {
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char buf[20];
  size_t pos = sizeof buf;
  // Fills `buf` from the back, two digits per division: 12345 stores "45", then "23", and the last
  // digit "1" follows below, leaving `pos` at 15 and `n` at 5. The largest 64-bit value has 20
  // digits and just fits.
  while (v >= 100) {
    uint64_t q = v / 100;
    pos -= 2;
    std::memcpy(buf + pos, pairs + 2 * (v - q * 100), 2);
    v = q;
  }
  if (v >= 10) {
    pos -= 2;
    std::memcpy(buf + pos, pairs + 2 * v, 2);
  } else {
    buf[--pos] = static_cast<char>('0' + v);
  }
  size_t n = sizeof buf - pos;
  if (size < n) raiseDefect("ValueError", "Not enough space to store decimal value");
  std::memcpy(out, buf + pos, n);
  return n;
}

std::string toString(Duration d, int64_t parts) {
  static constexpr struct {
    int64_t size;
    const char* suffix;
  } units[] = {
      {604800000000000, "w"}, {86400000000000, "d"}, {3600000000000, "h"}, {60000000000, "m"},
      {1000000000, "s"},      {1000000, "ms"},       {1000, "us"},         {1, "ns"}};
  std::string out;
  if (parts < 1) return out;
  int64_t r = d.nanos();
  for (const auto& u : units) {
    // Skips units that would print as zero, without using up `parts`. 90000 s gives "1d", leaves
    // 3600 s and ends with "1h".
    if (r < u.size) continue;
    char digits[20];
    size_t n = encodeDecimal(static_cast<uint64_t>(r / u.size), digits, sizeof digits);
    out.append(digits, n);
    out += u.suffix;
    r %= u.size;
    if (r == 0 || --parts == 0) break;
  }
  return out;
}

std::string toString(Duration d) {
  return toString(d, std::numeric_limits<int64_t>::max());
}

std::string toString(Moment m) {
  return std::to_string(m.nanos()) + "ns";
}

}  // namespace ravo
