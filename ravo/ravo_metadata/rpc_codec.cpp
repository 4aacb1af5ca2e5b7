#include "ravo/ravo_metadata/rpc_codec.h"

#include <vector>

namespace ravo {

Bytes encode(const RavoMetadataResponse& record) {
  ProtoBuffer pb = initProtoBuffer();
  if (record.clusterId) write(pb, 1, *record.clusterId);
  for (uint32_t shard : record.shards) write(pb, 2, shard);
  writePacked(pb, 3, record.shards);
  finish(pb);
  return std::move(pb.buffer);
}

ProtoResult<RavoMetadataResponse> decodeMetadata(ByteView bytes) {
  const ProtoBuffer pb = initProtoBuffer(bytes);
  RavoMetadataResponse out;
  uint64_t cluster = 0;
  auto got = getField(pb, 1, cluster);
  if (got.isErr()) return err(got.error());
  if (got.value()) out.clusterId = static_cast<uint32_t>(cluster);

  // Each lookup scans the whole message, so a framing fault anywhere fails the
  // first one whichever form the shards come in.
  std::vector<uint64_t> values;
  auto packed3 = getPackedRepeatedField(pb, 3, values);
  if (packed3.isErr()) return err(packed3.error());
  if (!packed3.value()) {
    auto packed2 = getPackedRepeatedField(pb, 2, values);
    if (packed2.isErr()) return err(packed2.error());
    if (!packed2.value()) {
      auto plain2 = getRepeatedField(pb, 2, values);
      if (plain2.isErr()) return err(plain2.error());
    }
  }
  out.shards.reserve(values.size());
  for (uint64_t v : values) out.shards.push_back(static_cast<uint32_t>(v));
  return ok(std::move(out));
}

}  // namespace ravo
