// Node records come from discovery, DNS lists and peer exchange: the RLP reader,
// the record decoder and the node's field readers must never crash on them, and
// a record that decodes must turn into remote peer info (or its error) safely.
//
// Random bytes almost never carry a valid signature, so the input is also read
// as a list of fields (a key chosen from the node's and the standard keys, then
// a value), signed with a fixed key: that takes the field readers through every
// value a signer could put there.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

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

void readNodeFields(const ravo::Record& rec) {
  (void)ravo::getCapabilities(rec);
  (void)ravo::getCapabilitiesCodecs(rec);
  (void)ravo::containsShard(rec, 1, 2);
  (void)ravo::isClusterMismatched(rec, 1);
  if (auto typed = ravo::toTyped(rec); typed.isOk()) {
    (void)ravo::ravo2(typed.value());
    (void)ravo::relaySharding(typed.value());
  }
  auto peer = ravo::toRemotePeerInfo(rec);
  if (peer.isOk()) {
    (void)ravo::getShards(*peer.value());
    (void)ravo::hasUdpPort(*peer.value());
  }
}

// Input: repeated [key index, value length, value bytes].
void signedFields(ravo::ByteView in) {
  static constexpr const char* kKeys[] = {"ravo2", "rs",  "rsv",  "multiaddrs", "ip", "ip6",
                                          "tcp",   "udp", "tcp6", "udp6",       "id", "x"};
  static const ravo::EthPrivateKey key = ravo::EthPrivateKey::fromRaw(ravo::Bytes(32, 7)).value();
  std::vector<ravo::FieldPair> pairs;
  for (size_t at = 0; at + 2 <= in.size();) {
    std::string k = kKeys[in[at] % std::size(kKeys)];
    size_t n = std::min<size_t>(in[at + 1], in.size() - at - 2);
    ravo::Bytes v(in.begin() + static_cast<std::ptrdiff_t>(at + 2),
                  in.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
    at += 2 + n;
    if (k == "id") continue;
    ravo::insert(pairs, ravo::FieldPair{k, ravo::Field::ofBytes(std::move(v))});
  }
  auto built = ravo::makeEnrAux(1, "v4", key, pairs);
  if (built.isErr()) return;
  auto rec = ravo::Record::fromBytes(built.value().raw);
  if (rec.isOk()) readNodeFields(rec.value());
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
  if (rec.isOk()) {
    if (rec.value().raw.size() != size || size > ravo::maxEnrSize) std::abort();
    readNodeFields(rec.value());
  }
  signedFields(in);
  return 0;
}
