// The formats an exit or a reply's owner reads from a peeled payload (the SURB
// list, the message chunk, the mix message) and the hop address of a routing
// block: decoding arbitrary bytes must never crash, and what decodes must
// encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mix/fragmentation.h"
#include "mix/mix_message.h"
#include "mix/serialization.h"
#include "mix/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo;
  using namespace ravo::mix;
  ByteView in{data, size};

  if (auto s = extractSURBs(in); s.isOk()) {
    auto again = serializeMessageWithSURBs(s.value().second, s.value().first);
    // An empty hop is written as zeros, which is how it was read.
    if (again.isErr() || again.value() != Bytes(in.begin(), in.end())) std::abort();
  }
  if (auto m = MixMessage::deserialize(in); m.isOk()) {
    auto again = serialize(m.value());
    if (again.isErr() || MixMessage::deserialize(again.value()).value() != m.value()) std::abort();
  }
  if (auto c = MessageChunk::deserialize(in); c.isOk()) {
    if (serialize(c.value()).value() != Bytes(in.begin(), in.end())) std::abort();
    (void)unpadMessage(c.value());
  }
  if (size >= hopAddressSize) {
    auto text = bytesToMultiAddr(in.first(hopAddressSize)).value();
    if (auto back = multiAddrToBytes(text); back.isOk()) {
      if (bytesToMultiAddr(back.value()).value() != text) std::abort();
    }
  }
  return 0;
}
