// `RavoMix`: the node's own mix protocol object. It builds the node pool (the
// mix nodes paths are drawn from) out of the configured mix nodes, with the
// node itself left out, and serves "/mix/1.0.0" for others. `RavoMixService` is
// the node core's port onto it: the node mounts `protocol()`, the `RavoMix`.
//
// Belongs to the node's loop and lives as long as the node; the switch, which
// the node owns, stops it (and so every mix task) when the node stops. The mix
// private key is held in the protocol object only and never logged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/results.h"
#include "mix/entry_connection.h"
#include "mix/mix_protocol.h"
#include "ravo/factory/option_values.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ports/aux_ports.h"
#include "ravo/node/protocol_factories.h"

namespace ravo {

class RavoMix : public mix::MixProtocol {
 public:
  Rc<PeerManager> peerManager;
  uint16_t clusterId = 0;
  std::array<uint8_t, 32> pubKey{};

  // `mixAddress` ends in "/p2p/" and the node's peer id. Fails only when the
  // node's key is not a secp256k1 key, which hop addresses need.
  static Result<Rc<RavoMix>, std::string> make(std::string mixAddress, Rc<PeerManager> peerManager,
                                               uint16_t clusterId, std::array<uint8_t, 32> mixPrivKey,
                                               std::vector<MixNodePubInfo> mixnodes);
  // Logs; the switch starts the protocol like every mounted one.
  void startMix();
};

// The pool: entries whose address yields no peer id are logged and skipped, a
// repeated peer id keeps the later entry.
mix::MixPool toMixNodeTable(const std::vector<MixNodePubInfo>& mixnodes);

class RavoMixService : public RavoMixPort {
 public:
  Rc<RavoMix> mix;

  explicit RavoMixService(Rc<RavoMix> m);
  Rc<LPProtocol> protocol() override { return mix; }
  Future<void> startMix() override;
  void registerDestReadBehavior(std::string codec, int64_t maxSize) override;
  void setMixAddress(std::string mixAddress) override;
  Future<Result<Rc<Connection>, std::string>> toConnection(MixDestination destination, std::string codec,
                                                           Opt<MixParameters> params) override;
};

// Sets `factories.mix`.
void addMixFactory(ProtocolFactories& factories);

}  // namespace ravo
