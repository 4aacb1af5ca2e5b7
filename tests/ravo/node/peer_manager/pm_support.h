// Helpers of the peer-manager tests: peers with fixed keys, node records with
// shard and capability fields, and a counter's sample by label.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/metrics_support.h"
#include "libp2p/key_test_support.h"
#include "ravo/common/enr/record_fixture.h"
#include "ravo/ravo_core/peers.h"
#include "ravo/ravo_enr/capabilities.h"
#include "ravo/ravo_enr/sharding.h"

namespace ravo::testing {

inline PrivateKey peerKey(std::string_view label) {
  return PrivateKey::random(*testRng(std::string("peer ") + std::string(label)));
}
inline PeerId peerIdOf(std::string_view label) {
  return PeerId::init(peerKey(label)).value();
}
inline PublicKey publicKeyOf(std::string_view label) {
  return getPublicKey(peerKey(label)).value();
}
inline MultiAddress addr(std::string_view text) {
  return MultiAddress::init(text).value();
}

// A signed node record on these shards of the cluster (none: no shard field),
// relay-capable unless said otherwise.
inline Record nodeRecord(uint16_t cluster, std::vector<uint16_t> shards, uint64_t seq = 1,
                         uint8_t seed = 1, bool relay = true) {
  std::vector<FieldPair> extra;
  if (!shards.empty())
    extra.push_back(
        bytesField("rs", toIndicesList(RelayShards::init(cluster, shards).value()).value()));
  extra.push_back(bytesField("ravo2", {static_cast<uint8_t>(relay ? 1 : 2)}));
  return Record::init(seq, testEthKey(seed), std::nullopt, std::nullopt, std::nullopt, extra)
      .value();
}

// A peer with its key, at 127.0.0.1 unless addresses are given.
inline Rc<RemotePeerInfo> remotePeer(std::string_view label, std::vector<std::string> protos = {},
                                     std::optional<Record> enr = std::nullopt,
                                     std::vector<MultiAddress> addrs = {
                                         addr("/ip4/127.0.0.1/tcp/1")}) {
  return RemotePeerInfo::init(peerIdOf(label), std::move(addrs), std::move(enr), std::move(protos),
                              publicKeyOf(label));
}

// The value of a counter's series ("<name>_total") or a gauge's ("<name>").
inline double seriesValue(std::string_view family, std::vector<std::string> labels) {
  for (const auto& c : defaultRegistry().collectors)
    if (c->name == family) return metricSample(*c, labels);
  return 0;
}

}  // namespace ravo::testing
