#include "ravo/ravo_mix/protocol.h"

#include <utility>

#include "foundation/bytes.h"
#include "foundation/quillspire/log.h"
#include "mix/mix_metrics.h"
#include "mix/mix_node.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo mix");

namespace {

std::string poolText(const mix::MixPool& pool) {
  std::string out = "{";
  for (const auto& [peer, info] : pool) {
    if (out.size() > 1) out += ", ";
    out += toString(peer) + ": (multiAddr: \"" + info.multiAddr + "\", mixPubKey: " +
           to0xHex(ByteView(info.mixPubKey)) + ", libp2pPubKey: ...)";
  }
  return pool.empty() ? "{:}" : out + "}";
}

}  // namespace

mix::MixPool toMixNodeTable(const std::vector<MixNodePubInfo>& mixnodes) {
  mix::MixPool pool;
  pool.reserve(32);
  for (const auto& n : mixnodes) {
    auto peerId = mix::getPeerIdFromMultiAddr(n.multiAddr);
    if (peerId.isErr()) {
      RAVO_ERROR("Failed to get peer id from multiaddress: ", (error, peerId.error()), (multiAddr, n.multiAddr));
      continue;
    }
    pool.insert_or_assign(peerId.value(), mix::createMixPubInfo(n.multiAddr, n.pubKey));
  }
  RAVO_INFO("using mix bootstrap nodes ", (bootNodes, poolText(pool)));
  return pool;
}

Result<Rc<RavoMix>, std::string> RavoMix::make(std::string mixAddress, Rc<PeerManager> peerManager,
                                               uint16_t clusterId, std::array<uint8_t, 32> mixPrivKey,
                                               std::vector<MixNodePubInfo> mixnodes) {
  RAVO_LOG_TOPICS("ravo node");
  const auto mixPubKey = Curve25519::publicKey(mixPrivKey);
  RAVO_INFO("mixPrivKey", (mixPubKey, to0xHex(ByteView(mixPubKey))));
  const Rc<Switch>& sw = peerManager->sw;
  const PeerInfo& local = *sw->peerInfo;
  if (local.privateKey.scheme() != PKScheme::Secp256k1 || local.publicKey.scheme() != PKScheme::Secp256k1)
    return err(std::string("mix needs a secp256k1 node key"));
  auto info = mix::initMixNodeInfo(std::move(mixAddress), mixPubKey, mixPrivKey, local.publicKey.skkey(),
                                   local.privateKey.skkey());
  if (mixnodes.size() < mix::pathLength)
    RAVO_WARN("publishing with mix won't work as there are less than 3 mix nodes in node pool");
  mix::MixPool pool = toMixNodeTable(mixnodes);
  // A path through the node itself would have it dial itself.
  if (pool.erase(local.peerId) > 0) RAVO_INFO("own node removed from mix pool");
  if (pool.size() < mix::pathLength)
    RAVO_WARN("publishing with mix won't work as there are less than 3 mix nodes in node pool");
  setGauge(mix::mixPoolSize(), {}, static_cast<double>(pool.size()));

  auto m = makeRc<RavoMix>();
  m->peerManager = std::move(peerManager);
  m->clusterId = clusterId;
  m->pubKey = mixPubKey;
  m->initMix(std::move(info), std::move(pool), sw.get());
  return ok(std::move(m));
}

void RavoMix::startMix() { RAVO_INFO("starting ravo mix protocol"); }

RavoMixService::RavoMixService(Rc<RavoMix> m) : mix(std::move(m)) { pubKey = mix->pubKey; }

Future<void> RavoMixService::startMix() {
  mix->startMix();
  co_return;
}

void RavoMixService::registerDestReadBehavior(std::string codec, int64_t maxSize) {
  mix->registerDestReadBehavior(std::move(codec), maxSize);
}

void RavoMixService::setMixAddress(std::string mixAddress) {
  mix->mixNodeInfo.multiAddr = std::move(mixAddress);
}

Future<Result<Rc<Connection>, std::string>> RavoMixService::toConnection(MixDestination destination,
                                                                         std::string codec,
                                                                         Opt<MixParameters> params) {
  co_return mix::toConnection(mix, std::move(destination), std::move(codec), std::move(params));
}

void addMixFactory(ProtocolFactories& factories) {
  factories.mix = [](std::string mixAddress, Rc<PeerManager> peerManager, uint16_t clusterId,
                     std::array<uint8_t, 32> mixPrivKey,
                     std::vector<std::pair<MultiAddress, std::array<uint8_t, 32>>> mixnodes) -> Made<RavoMixPort> {
    std::vector<MixNodePubInfo> nodes;
    nodes.reserve(mixnodes.size());
    for (auto& [addr, key] : mixnodes) {
      auto text = addr.toString();
      nodes.push_back({text.isOk() ? text.value() : std::string(), key});
    }
    auto made = RavoMix::make(std::move(mixAddress), std::move(peerManager), clusterId, mixPrivKey, std::move(nodes));
    if (made.isErr()) return err(made.error());
    return ok(Rc<RavoMixPort>(makeRc<RavoMixService>(std::move(made.value()))));
  };
}

}  // namespace ravo
