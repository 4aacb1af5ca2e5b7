// Unsigned variable-length integers (LEB128) as the peer-to-peer formats use
// them, in two kinds that differ only in range:
//   LP: values below 2^63, at most 9 bytes (multicodec codes, multihash headers,
//       the length prefixes of multiaddresses);
//   PB: any 64-bit value, at most 10 bytes (protobuf keys, values and lengths).
// Decoders accept only the minimal encoding, so every value has exactly one
// wire form, and they never read past the bytes they are given.
//
// Nothing here allocates or keeps state; usable from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>

#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/results.h"

namespace ravo {

enum class VarintError : uint8_t { Overflow, Incomplete, Overlong, Overrun };
RAVO_ENUM_NAMES(VarintError, Overflow, Incomplete, Overlong, Overrun)

enum class VarintKind : uint8_t { LP, PB };

using VarintResult = Result<void, VarintError>;

// One encoded value.
struct Leb128Buf {
  std::array<uint8_t, 10> data{};
  uint8_t len = 0;
  ByteView view() const { return {data.data(), len}; }
};

// The LEB128 core for one unsigned width (64 and 16 bits here; the 32-bit width
// is foundation's `leb128`). `fromBytes` reports the bytes used (> 0), 0 for
// input that ends too early, or a negative length when the value overflows the
// width: -M for excess bits in the last allowed byte, and -(M + 1) when that
// byte still announces more (for the 16-bit width only when more input follows;
// for 64 bits always, as -11).
template <std::unsigned_integral T>
struct Leb128 {
  static constexpr int kBits = sizeof(T) * 8;
  static constexpr int kMaxBytes = (kBits + 6) / 7;
  static constexpr int kLastBits = kBits - 7 * (kMaxBytes - 1);

  struct Decoded {
    T value;
    int8_t len;
  };

  static Leb128Buf toBytes(T v) {
    Leb128Buf b;
    while (v >= 0x80) {
      b.data[b.len++] = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    b.data[b.len++] = static_cast<uint8_t>(v);
    return b;
  }

  static Decoded fromBytes(ByteView in) {
    T value = 0;
    for (int i = 0; i < kMaxBytes - 1; ++i) {
      if (static_cast<size_t>(i) >= in.size()) return {0, 0};
      uint8_t b = in[i];
      value |= static_cast<T>(static_cast<T>(b & 0x7f) << (7 * i));
      if ((b & 0x80) == 0) return {value, static_cast<int8_t>(i + 1)};
    }
    if (in.size() < static_cast<size_t>(kMaxBytes)) return {0, 0};
    uint8_t b = in[kMaxBytes - 1];
    if (b & 0x7f & ~((1u << kLastBits) - 1)) return {0, static_cast<int8_t>(-kMaxBytes)};
    if (b & 0x80) {
      if (kBits == 64 || in.size() > static_cast<size_t>(kMaxBytes))
        return {0, static_cast<int8_t>(-kMaxBytes - 1)};
      return {0, 0};
    }
    value |= static_cast<T>(static_cast<T>(b) << (7 * (kMaxBytes - 1)));
    return {value, static_cast<int8_t>(kMaxBytes)};
  }

  static int len(T v) { return v == 0 ? 1 : (log2trunc(static_cast<uint64_t>(v)) / 7) + 1; }
};

// Size of the minimal encoding; 1 for 0.
inline int vsizeof(uint64_t v) {
  return Leb128<uint64_t>::len(v);
}

// The zigzag mapping of signed values: 0, -1, 1, -2 map to 0, 1, 2, 3.
constexpr uint64_t toUleb(int64_t x) {
  return (static_cast<uint64_t>(x) << 1) ^ static_cast<uint64_t>(x >> 63);
}
constexpr int64_t fromUleb(uint64_t u) {
  return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}
inline int vsizeofZigzag(int64_t x) {
  return vsizeof(toUleb(x));
}

// Writes the minimal encoding to the start of `out` and sets `outlen` to its size
// (also when `out` is too short: `Overrun`). The LP kind refuses bit 63
// (`Overflow`, `outlen` untouched).
VarintResult putUVarint(VarintKind kind, std::span<uint8_t> out, int& outlen, uint64_t value);
// Decodes one value from the start of `in`; on success `outlen` is the number of
// bytes used. On failure both outputs are 0.
VarintResult getUVarint(VarintKind kind, ByteView in, int& outlen, uint64_t& value);
// The PB kind for 32-bit values: a value that does not fit is `Overflow`.
VarintResult getUVarint(ByteView in, int& outlen, uint32_t& value);

VarintResult putSVarint(std::span<uint8_t> out, int& outlen, int64_t x);
VarintResult getSVarint(ByteView in, int& outlen, int64_t& x);

}  // namespace ravo
