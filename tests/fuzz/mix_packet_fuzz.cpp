// A mix node peels whatever a peer sends as a packet: parsing and processing of
// arbitrary bytes must never crash, and a packet the node could not have
// authenticated must leave no tag behind. The input is cut or padded to a
// packet; when its first byte is odd the header MAC is set to what this node
// computes, so that the steps after the MAC check (routing block, exit and
// reply classification, payload checks) see arbitrary bytes too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mix/sphinx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo;
  using namespace ravo::mix;
  static const FieldElement priv = [] {
    FieldElement k{};
    k.fill(0x42);
    return k;
  }();
  static TagManager tags(1024);
  Bytes bytes(data, data + size);
  bool authenticate = size > 0 && (data[0] & 1);
  bytes.resize(packetSize, 0);
  auto packet = SphinxPacket::deserialize(bytes).value();
  if (authenticate) {
    FieldElement s = multiplyPointWithScalars(bytesToFieldElement(packet.header.alpha).value(), {&priv, 1});
    Key16 macKey = kdf(deriveKeyMaterial("mac_key", s));
    Key16 gamma = hmac(macKey, packet.header.beta);
    packet.header.gamma.assign(gamma.begin(), gamma.end());
  }
  size_t before = tags.size();
  auto r = processSphinxPacket(packet, priv, tags);
  if (r.isOk() && r.value().status == ProcessingStatus::InvalidMAC && tags.size() > before) std::abort();
  if (r.isOk() && r.value().status == ProcessingStatus::Intermediate &&
      r.value().serializedSphinxPacket.size() != packetSize) {
    std::abort();
  }
  return 0;
}
