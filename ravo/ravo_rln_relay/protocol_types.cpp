/*
 * Turns a proof record into its protobuf form and back, using the same field numbers 1 to 7 on
 * both sides. Decoding passes each field through one helper that fits it into a fixed array.
 */
#include "ravo/ravo_rln_relay/protocol_types.h"

#include <algorithm>

namespace ravo {

namespace {

template <size_t N>
ProtoResult<void> readInto(const ProtoBuffer& pb, uint64_t field, std::array<uint8_t, N>& out) {
  Bytes value;
  auto found = getField(pb, field, value);
  if (found.isErr()) return err(found.error());
  // The smaller length bounds the copy: 20 bytes for a 32-byte field leave the last 12 zero, and
  // 40 bytes lose their last 8.
  std::copy_n(value.begin(), std::min(value.size(), N), out.begin());
  return ok();
}

}  // namespace

ProtoResult<RateLimitProof> RateLimitProof::init(ByteView data) {
  const ProtoBuffer pb = initProtoBuffer(data);
  RateLimitProof p;
  // The whole list is built before the loop starts, so all seven fields are read before the first
  // error is returned.
  for (auto r : {readInto(pb, 1, p.proof), readInto(pb, 2, p.merkleRoot), readInto(pb, 3, p.epoch),
                 readInto(pb, 4, p.shareX), readInto(pb, 5, p.shareY), readInto(pb, 6, p.nullifier),
                 readInto(pb, 7, p.rlnIdentifier)}) {
    if (r.isErr()) return err(r.error());
  }
  return ok(p);
}

ProtoBuffer encode(const RateLimitProof& p) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, ByteView(p.proof));
  write(pb, 2, ByteView(p.merkleRoot));
  write(pb, 3, ByteView(p.epoch));
  write(pb, 4, ByteView(p.shareX));
  write(pb, 5, ByteView(p.shareY));
  write(pb, 6, ByteView(p.nullifier));
  write(pb, 7, ByteView(p.rlnIdentifier));
  finish(pb);
  return pb;
}

}  // namespace ravo
