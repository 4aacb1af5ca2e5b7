// Multicodecs: the numbers that name protocols, hash functions and data formats
// in the self-describing formats (every multiaddress component and multihash
// starts with one, as an LP varint). The two tables, name to code and code to
// name, are built at compile time; "ipfs" is accepted as a name of 421, which
// always prints as "p2p".
//
// Constant data only; usable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libp2p/vbuffer.h"

namespace ravo {

struct MultiCodec {
  int64_t value = -1;

  constexpr MultiCodec() = default;
  constexpr explicit MultiCodec(int64_t v) : value(v) {}
  friend constexpr bool operator==(MultiCodec, MultiCodec) = default;
  friend constexpr auto operator<=>(MultiCodec, MultiCodec) = default;
};

// The answer for a name that is not in the table.
inline constexpr MultiCodec InvalidMultiCodec{-1};

// The code of a name, matched exactly; `InvalidMultiCodec` when unknown.
MultiCodec codec(std::string_view name);
// The name of a code; empty when the code is not in the table.
std::string_view codecName(MultiCodec code);
// The name of a code taken from the table; any other code is a defect.
std::string toString(MultiCodec code);

// Appends the code as an LP varint.
void write(VBuffer& vb, MultiCodec code);

}  // namespace ravo

template <>
struct std::hash<ravo::MultiCodec> {
  size_t operator()(ravo::MultiCodec c) const noexcept { return std::hash<int64_t>{}(c.value); }
};
