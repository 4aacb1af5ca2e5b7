// A mix node peels whatever a peer sends as a packet: parsing and processing of
// arbitrary bytes must never crash, and a packet the node could not have
// authenticated must leave no tag behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mix/sphinx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::mix;
  static const FieldElement priv = [] {
    FieldElement k{};
    k.fill(0x42);
    return k;
  }();
  static TagManager tags(1024);
  auto packet = SphinxPacket::deserialize({data, size});
  if (packet.isErr()) return 0;
  size_t before = tags.size();
  auto r = processSphinxPacket(packet.value(), priv, tags);
  if (r.isOk() && r.value().status == ProcessingStatus::InvalidMAC && tags.size() > before) std::abort();
  if (r.isOk() && r.value().status == ProcessingStatus::Intermediate &&
      r.value().serializedSphinxPacket.size() != packetSize) {
    std::abort();
  }
  return 0;
}
