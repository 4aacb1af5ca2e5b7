/*
 * Converts digests to and from hex and finishes the sponge into a Hash32; keccak256 is a fresh
 * context given one update and one finish.
 */
#include "discovery/eth/common/hashes.h"

namespace ravo {

Hash32 Hash32::fromHex(std::string_view text) {
  Hash32 h;
  hexToByteArrayStrict(text, h.data);
  return h;
}

std::string to0xHex(const Hash32& h) {
  return ravo::to0xHex(ByteView(h.data));
}

std::string toString(const Hash32& h) {
  return to0xHex(h);
}

Hash32 Keccak256Context::finish() {
  Hash32 h;
  sponge_.finish(h.data);
  return h;
}

Hash32 keccak256(ByteView data) {
  Keccak256Context ctx;
  ctx.update(data);
  return ctx.finish();
}

}  // namespace ravo
