/*
 * Removes peer ids from multiaddresses and packs the results, each behind its length, into one
 * record field.
 */
#include "ravo/ravo_enr/multiaddr.h"

#include "foundation/errors.h"

namespace ravo {

namespace {
const MultiCodec kP2p = codec("p2p");
}

MultiAddress stripPeerId(const MultiAddress& ma) {
  auto hasP2p = ma.contains(kP2p);
  if (hasP2p.isErr() || !hasP2p.value()) return ma;
  MultiAddress out;
  int n = ma.len().get(0);
  for (int i = 0; i < n; ++i) {
    auto part = ma[i];
    if (part.isErr()) continue;
    // Components are copied one by one in order, so what follows a "p2p" part is kept too.
    if (part.value().protoCode().get(kP2p) == kP2p) continue;
    auto appended = out.append(part.value());
    RAVO_ASSERT(appended.isOk(), "re-appending components of a valid address failed");
  }
  return out;
}

Bytes encodeMultiaddrs(std::span<const MultiAddress> addrs) {
  Bytes out;
  for (const auto& ma : addrs) {
    const Bytes& b = ma.data.buffer;
    // The prefix has two bytes, so a longer address would be cut to a wrong length and shift the
    // entries after it. A length of 300 is written as 0x01 0x2C.
    RAVO_ASSERT(b.size() <= 0xFFFF, "multiaddress longer than 65535 bytes");
    out.push_back(static_cast<uint8_t>(b.size() >> 8));
    out.push_back(static_cast<uint8_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

void withMultiaddrs(EnrBuilder& builder, std::span<const MultiAddress> addrs) {
  std::vector<MultiAddress> stripped;
  stripped.reserve(addrs.size());
  for (const auto& ma : addrs) stripped.push_back(stripPeerId(ma));
  builder.addFieldPair(std::string(MultiaddrEnrField), encodeMultiaddrs(stripped));
}

}  // namespace ravo
