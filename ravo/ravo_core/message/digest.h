// `RavoMessageHash`: the deterministic name of a message on a pubsub topic, the
// SHA-256 of the topic, the payload, the content topic, the meta and the
// big-endian time stamp, joined with nothing between them. The archive stores
// messages under it, store queries and synchronisation exchange it, and the C
// interface hands it to the host as "0x" and 64 hex digits.
//
// Version, ephemeral and proof are not hashed, and since the fields carry no
// separators, bytes moved across a field boundary ("ab" + "c" and "a" + "bc")
// keep the hash: peers compute it this way. Code that stores messages by hash
// must compare the bytes before taking an equal hash for the same message.
//
// Plain values; usable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/results.h"
#include "libp2p/crypto/sha256.h"
#include "ravo/ravo_core/message/codec.h"

namespace ravo {

struct RavoMessageHash {
  std::array<uint8_t, 32> data{};

  // The first min(32, n) bytes, zero-padded.
  static RavoMessageHash fromBytes(ByteView bytes);

  friend bool operator==(const RavoMessageHash&, const RavoMessageHash&) = default;
  // Unsigned byte-wise order, as `cmp`.
  friend auto operator<=>(const RavoMessageHash& a, const RavoMessageHash& b) {
    return a.data <=> b.data;
  }
};

inline constexpr RavoMessageHash EmptyRavoMessageHash{};

RavoMessageHash computeMessageHash(std::string_view pubsubTopic, const RavoMessage& msg);

RavoMessageHash toBytesArray(const Sha256::Digest& digest);

// Hex text, with or without "0x"/"0X"; fewer than 64 digits are padded, more
// are cut ("Exception converting hex string to hash: " and the hex reader's text
// on a bad text).
Result<RavoMessageHash, std::string> hexToHash(std::string_view text);

// "0x0102...feff": the first and the last two bytes. Also `$` and the log form.
std::string shortLog(const RavoMessageHash& hash);
std::string toString(const RavoMessageHash& hash);
inline std::string logForm(const RavoMessageHash& hash) {
  return shortLog(hash);
}
// "0x" and 64 lower-case hex digits: the form exchanged as text.
std::string to0xHex(const RavoMessageHash& hash);

// -1, 0 or 1 by unsigned byte-wise order.
int cmp(const RavoMessageHash& a, const RavoMessageHash& b);

}  // namespace ravo

template <>
struct std::hash<ravo::RavoMessageHash> {
  size_t operator()(const ravo::RavoMessageHash& h) const noexcept {
    size_t v;
    static_assert(sizeof v <= sizeof h.data);
    __builtin_memcpy(&v, h.data.data(), sizeof v);
    return v;
  }
};
