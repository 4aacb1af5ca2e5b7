// Node records come from discovery, DNS lists and peer exchange: the RLP reader,
// the record decoder and the node's field readers must never crash on them, and
// a record that decodes must turn into remote peer info (or its error) safely.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "discovery/eth/rlp.h"
#include "ravo/ravo_core/peers.h"
#include "ravo/ravo_enr/capabilities.h"
#include "ravo/ravo_enr/sharding.h"

namespace {

// Every element the reader can reach, as a strict decoder of values walks them.
void walk(ravo::Rlp& r, int depth) {
  if (depth > 64 || !r.hasData()) return;
  if (!r.isList()) {
    (void)r.toBytes();
    (void)r.toInt<uint64_t>();
    r.skipElem();
    return;
  }
  auto list = r.item();
  (void)r.listLen();
  if (!r.enterList()) std::abort();
  while (r.position() < list.end) walk(r, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::ByteView in(data, size);
  ravo::Rlp r(in);
  try {
    walk(r, 0);
  } catch (const ravo::RlpError&) {
  }
  (void)ravo::fromIndicesList(in);
  (void)ravo::fromBitVector(in);

  auto rec = ravo::Record::fromBytes(in);
  if (rec.isErr()) return 0;
  if (rec.value().raw.size() != size || rec.value().raw.size() > ravo::maxEnrSize) std::abort();
  (void)ravo::getCapabilities(rec.value());
  (void)ravo::getCapabilitiesCodecs(rec.value());
  (void)ravo::containsShard(rec.value(), 1, 2);
  (void)ravo::isClusterMismatched(rec.value(), 1);
  if (auto typed = ravo::toTyped(rec.value()); typed.isOk()) {
    (void)ravo::ravo2(typed.value());
    (void)ravo::relaySharding(typed.value());
  }
  auto peer = ravo::toRemotePeerInfo(rec.value());
  if (peer.isOk()) {
    (void)ravo::getShards(*peer.value());
    (void)ravo::hasUdpPort(*peer.value());
  }
  return 0;
}
