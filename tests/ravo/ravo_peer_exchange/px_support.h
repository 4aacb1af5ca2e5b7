// What the peer-exchange and metadata tests share: node records built and
// signed by our record builder (with or without a sharding field), a message
// framed as the scripted peer frames it, as a step of a scripted stream, a
// stream whose writes fail, and the reading of labelled metrics.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/metrics.h"
#include "libp2p/stream/stream_support.h"
#include "ravo/common/enr/builder.h"
#include "ravo/common/scripted_peer.h"
#include "ravo/ravo_enr/sharding.h"

namespace ravo::testing {

// A signed record of its own key (`seed` 1 to 250); with `cluster`, it carries
// the relay-sharding field of shard 0 of that cluster.
inline Record testRecord(uint8_t seed, std::optional<uint16_t> cluster = std::nullopt) {
  auto key = EthPrivateKey::fromRaw(Bytes(32, seed)).value();
  auto b = EnrBuilder::init(key);
  if (cluster) {
    const uint16_t shards[] = {0};
    auto rs = RelayShards::init(*cluster, shards).value();
    EXPECT_TRUE(withRavoRelaySharding(b, rs).isOk());
  }
  return b.build().value();
}

// One length-prefixed message as a peer's script step.
inline ReadStep framed(const Bytes& msg) {
  Bytes out = ScriptedPeer::lengthPrefix(msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  return {out, nullptr, false};
}

// A scripted stream whose writes fail, as on a stream closed under the
// exchange; its reads follow the script.
class BrokenWrites : public ScriptedStream {
 public:
  static Rc<BrokenWrites> make(std::vector<ReadStep> script) {
    auto s = makeRc<BrokenWrites>();
    s->script.assign(script.begin(), script.end());
    s->objName = "ScriptedStream";
    s->initStream();
    return s;
  }
  // The failure's message.
  static std::string text() { return errorMsg(std::make_exception_ptr(LPStreamClosedError())); }
  Future<void, LPStreamErrors> write(Bytes) override {
    throw LPStreamClosedError();
    co_return;
  }
};

inline Bytes joined(const std::vector<Bytes>& writes) {
  Bytes all;
  for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
  return all;
}

// Every labelled series of the metric `family` whose sample name ends with
// `suffix` ("_total" for a counter, "_count" for a histogram's observations),
// by label values.
inline std::map<std::vector<std::string>, double> series(std::string_view family,
                                                         std::string_view suffix = "_total") {
  std::map<std::vector<std::string>, double> out;
  for (const auto& c : defaultRegistry().collectors) {
    if (c->name != family) continue;
    c->collect([&](std::string_view name, std::span<const std::string>,
                   std::span<const std::string> vs, double value, Timestamp) {
      if (name.ends_with(suffix)) out[std::vector<std::string>(vs.begin(), vs.end())] = value;
    });
  }
  return out;
}

inline bool registered(std::string_view family) {
  for (const auto& c : defaultRegistry().collectors)
    if (c->name == family) return true;
  return false;
}

// The count of the counter `family` for the label values `values`; 0 when it
// has none.
inline double labelled(std::string_view family, const std::vector<std::string>& values) {
  auto all = series(family);
  auto it = all.find(values);
  return it == all.end() ? 0 : it->second;
}

}  // namespace ravo::testing
