#include "libp2p/upgrademngrs/upgrade.h"

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p upgrade");

Counter& failedUpgradesIncoming() {
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_failed_upgrades_incoming", "incoming connections failed upgrades");
  return *counter;
}

Counter& failedUpgradesOutgoing() {
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_failed_upgrades_outgoing", "outgoing connections failed upgrades");
  return *counter;
}

Future<Rc<Muxer>, UpgradeErrors> Upgrade::upgrade(Rc<Connection>, Opt<PeerId>) {
  raiseAssert("[Upgrade.upgrade] abstract method not implemented!");
}

Future<Rc<Connection>, UpgradeErrors> Upgrade::secure(Rc<Connection> conn, Opt<PeerId> peerId) {
  Rc<Upgrade> self(this);
  if (secureManagers.empty()) throw UpgradeFailedError("No secure managers registered!");
  std::vector<std::string> protos;
  for (const auto& s : secureManagers) protos.push_back(s->codec());

  std::string agreed;
  if (conn->dir == Direction::Out)
    agreed = co_await MultistreamSelect::select(conn, protos);
  else
    agreed = co_await MultistreamSelect::handle(conn, protos);
  if (agreed.empty()) throw UpgradeFailedError("Unable to negotiate a secure channel!");

  RAVO_TRACE("Securing connection", (conn, shortLog(conn)), (codec, agreed));
  for (const auto& s : secureManagers) {
    if (s->codec() != agreed) continue;
    auto secured = co_await s->secure(conn, peerId);
    co_return secured;
  }
  raiseAssert("upgrade: the agreed secure channel is not on offer");
}

}  // namespace ravo
