// A mix message: the bytes of a local protocol's request or answer with the codec
// (protocol id) the exit hands it to, as it rides, padded into a chunk, inside a
// Sphinx payload.
//
// Plain value record and pure functions; any thread may use them.
#pragma once

#include <string>

#include "foundation/bytes.h"
#include "foundation/results.h"

namespace ravo::mix {

struct MixMessage {
  Bytes message;
  std::string codec;

  static MixMessage init(ByteView message, std::string codec);
  // The codec's length as a varint of at most two bytes, the codec, the message.
  static Result<MixMessage, std::string> deserialize(ByteView data);
  friend bool operator==(const MixMessage&, const MixMessage&) = default;
};
Result<Bytes, std::string> serialize(const MixMessage& m);

}  // namespace ravo::mix
