// Varint decoding of arbitrary bytes must never crash, and what it accepts must
// be the one minimal encoding of the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libp2p/varint.h"
#include "libp2p/vbuffer.h"

using namespace ravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  for (VarintKind kind : {VarintKind::LP, VarintKind::PB}) {
    int len = 0;
    uint64_t v = 0;
    if (getUVarint(kind, in, len, v).isOk()) {
      uint8_t out[10];
      int olen = 0;
      if (putUVarint(kind, out, olen, v).isErr() || olen != len || std::memcmp(out, data, len) != 0)
        std::abort();
    }
  }
  int len = 0;
  uint32_t v32 = 0;
  if (getUVarint(in, len, v32).isOk() && vsizeof(v32) != len) std::abort();
  int64_t s = 0;
  if (getSVarint(in, len, s).isOk() && vsizeofZigzag(s) != len) std::abort();
  auto d16 = Leb128<uint16_t>::fromBytes(in);
  if (d16.len > 3 || d16.len < -4) std::abort();

  // A buffer read in any order stays inside its bytes.
  VBuffer vb = initVBuffer(in);
  while (!vb.isEmpty()) {
    Bytes seq;
    uint64_t x;
    int n = (vb.offset % 2) ? vb.readSeq(seq) : vb.readVarint(x);
    if (n <= 0) break;
    if (vb.offset > static_cast<int64_t>(size)) std::abort();
  }
  return 0;
}
