#include "libp2p/transports/transport.h"

#include <algorithm>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p transport");

namespace {

const MultiCodec kCircuit = codec("p2p-circuit");

}  // namespace

std::vector<std::string> addressTexts(const std::vector<MultiAddress>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(toString(a));
  return out;
}

TransportClosedError newTransportClosedError(std::exception_ptr parent) {
  return TransportClosedError(std::move(parent));
}

Future<void, TransportStartErrors> Transport::start(std::vector<MultiAddress> listenAddrs) {
  RAVO_TRACE("starting transport on addrs", (address, addressTexts(listenAddrs)));
  addrs = std::move(listenAddrs);
  running = true;
  return Future<void, TransportStartErrors>::completedVoid();
}

Future<void, Raises<>> Transport::stop() {
  RAVO_TRACE("stopping transport", (address, addressTexts(addrs)));
  running = false;
  return Future<void, Raises<>>::completedVoid();
}

Future<Rc<Connection>, TransportConnErrors> Transport::accept() {
  raiseAssert("[Transport.accept] abstract method not implemented!");
}

Future<Rc<Connection>, TransportConnErrors> Transport::dial(std::string, MultiAddress,
                                                            Opt<PeerId>) {
  raiseAssert("[Transport.dial] abstract method not implemented!");
}

Future<Rc<Muxer>, UpgradeErrors> Transport::upgrade(Rc<Connection> conn, Opt<PeerId> peerId) {
  return upgrader->upgrade(std::move(conn), std::move(peerId));
}

bool Transport::handles(const MultiAddress& address) const {
  auto codes = address.protocols();
  if (codes.isErr()) return false;
  return std::find(codes.value().begin(), codes.value().end(), kCircuit) == codes.value().end();
}

}  // namespace ravo
