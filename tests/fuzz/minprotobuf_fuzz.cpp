// Every protobuf query on arbitrary bytes must return (never crash or read past
// the message), and a field it reads back must survive re-encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/multiaddress.h"
#include "libp2p/protobuf/minprotobuf.h"

using namespace ravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProtoBuffer pb = initProtoBuffer(ByteView(data, size));
  for (uint64_t field = 1; field <= 4; ++field) {
    Bytes b;
    if (auto r = getField(pb, field, b); r.isOk() && r.value()) {
      ProtoBuffer w = initProtoBuffer();
      write(w, field, ByteView(b));
      finish(w);
      Bytes back;
      if (!getField(w, field, back).value() || back != b) std::abort();
    }
    uint64_t u = 0;
    (void)getField(pb, field, u);
    uint32_t u32 = 0;
    (void)getField(pb, field, u32);
    Zigzag z;
    (void)getField(pb, field, z);
    ProtoBuffer nested;
    if (auto r = getField(pb, field, nested); r.isOk() && r.value()) {
      std::vector<uint64_t> inner;
      (void)getRepeatedField(nested, 1, inner);
    }
    std::vector<Bytes> bl;
    (void)getRepeatedField(pb, field, bl);
    std::vector<uint64_t> ul;
    (void)getRepeatedField(pb, field, ul);
    (void)getPackedRepeatedField(pb, field, ul);
    MultiAddress ma;
    (void)getField(pb, field, ma);
    std::vector<MultiAddress> mas;
    (void)getRepeatedField(pb, field, mas);
  }
  // Walking the keys by hand never moves past the end.
  ProtoBuffer walk = pb;
  ProtoHeader h;
  while (walk.offset < static_cast<int64_t>(size) && getHeader(walk, h).isOk()) {
    if (skipValue(walk, h).isErr()) break;
    if (walk.offset > static_cast<int64_t>(size)) std::abort();
  }
  return 0;
}
