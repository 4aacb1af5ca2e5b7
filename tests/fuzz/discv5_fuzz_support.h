// Packet builders of the discovery fuzz targets: a plain header and its
// masking, so that inputs reach the decoders past the header checks.
#pragma once

#include "discovery/eth/p2p/discoveryv5/encoding.h"

namespace ravo::fuzz {

// The static header with a fixed nonce.
inline Bytes staticHeader(uint8_t flag, size_t authdataSize) {
  Bytes h(protocolId.begin(), protocolId.end());
  h.insert(h.end(), {0, 1, flag});
  h.insert(h.end(), 12, 3);
  h.push_back(static_cast<uint8_t>(authdataSize >> 8));
  h.push_back(static_cast<uint8_t>(authdataSize));
  return h;
}

// A zero IV, the header masked for `dest`, then the ciphertext.
inline Bytes maskedPacket(const NodeId& dest, ByteView header, ByteView ciphertext) {
  MaskingIv iv{};
  Bytes p(iv.begin(), iv.end());
  Bytes m = encryptHeader(dest, iv, header);
  p.insert(p.end(), m.begin(), m.end());
  p.insert(p.end(), ciphertext.begin(), ciphertext.end());
  return p;
}

}  // namespace ravo::fuzz
