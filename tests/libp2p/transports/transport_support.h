// Helpers of the peer-transport tests: an upgrader that records what reaches
// it, and the text forms the tests compare.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libp2p/transports/transport.h"

namespace ravo::testing {

// Hands back a bare muxer over the connection and remembers each call.
class RecordingUpgrade : public Upgrade {
 public:
  Future<Rc<Muxer>, UpgradeErrors> upgrade(Rc<Connection> conn, Opt<PeerId> peerId) override {
    connections.push_back(conn);
    peerIds.push_back(peerId);
    auto muxer = makeRc<Muxer>();
    muxer->connection = conn;
    return Future<Rc<Muxer>, UpgradeErrors>::completedWith(muxer);
  }
  std::vector<Rc<Connection>> connections;
  std::vector<Opt<PeerId>> peerIds;
};

inline MultiAddress maddr(const std::string& text) {
  return MultiAddress::init(text).expect(text);
}

inline std::string text(const Opt<MultiAddress>& ma) {
  return ma.isOk() ? toString(ma.value()) : "none";
}

}  // namespace ravo::testing
