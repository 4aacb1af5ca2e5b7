/*
 * Packs a codec name and a message into one buffer and takes them apart again. The codec goes
 * first, behind a varint of its length; the message carries no length and is whatever follows.
 */
#include "mix/mix_message.h"

namespace ravo::mix {

namespace {
constexpr size_t kMaxCodecVarint = 2;
}

MixMessage MixMessage::init(ByteView message, std::string codec) {
  return {Bytes(message.begin(), message.end()), std::move(codec)};
}

Result<Bytes, std::string> serialize(const MixMessage& m) {
  size_t len = m.codec.size();
  // Two varint bytes carry 14 bits, so the longest codec accepted is 16383 bytes.
  if (len >= (size_t(1) << (7 * kMaxCodecVarint))) {
    return err(std::string("serialization failed: codec length exceeds 2 bytes"));
  }
  Bytes out;
  out.reserve(kMaxCodecVarint + len + m.message.size());
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
  } else {
    // Low seven bits first: a length of 200 is written c8 01, and `deserialize` reads it back as
    // 72 + 128.
    out.push_back(static_cast<uint8_t>(0x80 | (len & 0x7F)));
    out.push_back(static_cast<uint8_t>(len >> 7));
  }
  out.insert(out.end(), m.codec.begin(), m.codec.end());
  out.insert(out.end(), m.message.begin(), m.message.end());
  return ok(std::move(out));
}

Result<MixMessage, std::string> MixMessage::deserialize(ByteView data) {
  if (data.empty()) return err(std::string("deserialization failed: data is empty"));
  size_t codecLen = data[0] & 0x7F, varintLen = 1;
  if (data[0] & 0x80) {
    // A high bit on the second byte would announce a third, which `serialize` never writes.
    if (data.size() < 2 || (data[1] & 0x80)) return err(std::string("deserialization failed: invalid codec length"));
    codecLen |= size_t(data[1]) << 7;
    varintLen = 2;
  }
  // Tested before the data is sliced; an exact fit passes and gives an empty message.
  if (data.size() < varintLen + codecLen) return err(std::string("deserialization failed: not enough data"));
  auto codec = data.subspan(varintLen, codecLen);
  return ok(MixMessage::init(data.subspan(varintLen + codecLen),
                             std::string(codec.begin(), codec.end())));
}

}  // namespace ravo::mix
