/*
 * Computes the hash that names a message and converts such hashes between raw bytes, hex text and
 * short log text. The hash depends on the exact order of the update calls, so reordering them
 * gives different names for the same messages.
 */
#include "ravo/ravo_core/message/digest.h"

#include <algorithm>

#include "foundation/errors.h"

namespace ravo {

RavoMessageHash RavoMessageHash::fromBytes(ByteView bytes) {
  RavoMessageHash h;
  std::copy_n(bytes.begin(), std::min(bytes.size(), h.data.size()), h.data.begin());
  return h;
}

RavoMessageHash computeMessageHash(std::string_view pubsubTopic, const RavoMessage& msg) {
  Sha256 ctx;
  ctx.update(byteView(pubsubTopic));
  ctx.update(msg.payload);
  ctx.update(byteView(msg.contentTopic));
  ctx.update(msg.meta);
  std::array<uint8_t, 8> stamp;
  auto t = static_cast<uint64_t>(msg.timestamp);
  // Most significant byte first, whatever the host's byte order: 0x0102 fills stamp with six
  // zeros, then 01, 02.
  for (int i = 0; i < 8; ++i) stamp[i] = static_cast<uint8_t>(t >> (56 - 8 * i));
  ctx.update(stamp);
  return toBytesArray(ctx.finish());
}

RavoMessageHash toBytesArray(const Sha256::Digest& digest) {
  RavoMessageHash h;
  h.data = digest;
  return h;
}

Result<RavoMessageHash, std::string> hexToHash(std::string_view text) {
  try {
    // Length is not an error here: "0xab" becomes the byte ab followed by 31 zeros.
    return ok(RavoMessageHash::fromBytes(hexToSeqByte(text)));
  } catch (const ValueError& e) {
    return err("Exception converting hex string to hash: " + e.msg());
  }
}

std::string shortLog(const RavoMessageHash& hash) {
  const auto& d = hash.data;
  return "0x" + toHex(ByteView(d).first(2)) + "..." + toHex(ByteView(d).last(2));
}

std::string toString(const RavoMessageHash& hash) {
  return shortLog(hash);
}

std::string to0xHex(const RavoMessageHash& hash) {
  return ravo::to0xHex(ByteView(hash.data));
}

int cmp(const RavoMessageHash& a, const RavoMessageHash& b) {
  auto c = a <=> b;
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace ravo
