// The message chunk: a serialized mix message padded in front with zeros to 3962
// bytes and framed with its padding length and a sequence number, the 3968-byte
// content of one Sphinx payload. A message is never split over several packets.
//
// Plain value record and pure functions; any thread may use them.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/bytes.h"
#include "foundation/results.h"
#include "libp2p/peerid.h"

namespace ravo::mix {

inline constexpr size_t paddedDataSize = 3962;

struct MessageChunk {
  uint16_t paddingLength = 0;
  Bytes data;
  uint32_t seqNo = 0;

  // Reads the 3968-byte frame; the padding length is checked by `unpadMessage`.
  static Result<MessageChunk, std::string> deserialize(ByteView data);
  friend bool operator==(const MessageChunk&, const MessageChunk&) = default;
};
Result<Bytes, std::string> serialize(const MessageChunk& c);

// The chunk of `message`, its sequence number drawn afresh from `peerId` at
// `unixMs` (whole seconds times 1000). Callers refuse messages over 3962 bytes
// first; the chunk of a longer one does not serialize.
MessageChunk padMessage(ByteView message, const PeerId& peerId, int64_t unixMs);
MessageChunk padMessage(ByteView message, const PeerId& peerId);
Result<Bytes, std::string> unpadMessage(const MessageChunk& chunk);

}  // namespace ravo::mix
