// A rendezvous client of the C hosts: dials the node at the address given
// (/ip4/<ip>/tcp/<port>/p2p/<peer id>) from a switch of its own on 127.0.0.1,
// sends one Discover of every namespace and prints what came back on one line,
// "status <number> registrations <count>", or "no answer". It serves the
// metadata protocol of cluster 0, as a node's peer manager drops peers that do
// not tell it their cluster. The C hosts link the C interface alone, so they
// run this beside them.
#include <cstdio>
#include <string>
#include <vector>

#include "dravent/dravent.h"
#include "libp2p/builders.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/protocols/rendezvous/protobuf.h"
#include "libp2p/protocols/rendezvous/rendezvous.h"
#include "ravo/ravo_metadata/protocol.h"

namespace ravo {
namespace {

Future<std::string> discoverAt(Rc<Switch> sw, PeerId peer, std::vector<MultiAddress> addrs) {
  co_await sw->connect(peer, addrs, false);
  auto conn = co_await sw->dial(peer, std::string(rendezvous::RendezVousCodec));
  rendezvous::Message m;
  m.msgType = rendezvous::MessageType::Discover;
  m.discover = some(rendezvous::Discover{});
  co_await conn->writeLp(rendezvous::encodeMessage(m));
  auto body = co_await conn->readLp(RendezVousMaxDiscoverAnswerBytes);
  co_await conn->close();
  auto answer = rendezvous::decodeMessage(body);
  if (answer.isErr() || answer.value().discoverResponse.isErr()) co_return "no answer";
  const auto& r = answer.value().discoverResponse.value();
  co_return "status " + std::to_string(int(r.status)) + " registrations " +
      std::to_string(r.registrations.size());
}

int run(const std::string& target) {
  const auto at = target.find("/p2p/");
  if (at == std::string::npos) {
    std::printf("bad address\n");
    return 2;
  }
  auto addr = MultiAddress::init(target.substr(0, at));
  auto peer = PeerId::init(std::string_view(target).substr(at + 5));
  if (addr.isErr() || peer.isErr()) {
    std::printf("bad address\n");
    return 2;
  }
  SwitchBuilder b;
  b.withRng(newRng().value())
      .withNoise()
      .withYamux()
      .withTcpTransport()
      .withAddresses({MultiAddress::init("/ip4/127.0.0.1/tcp/0").value()}, false);
  auto sw = b.build();
  sw->mount(RavoMetadata::create(0, [] { return std::vector<uint16_t>{0}; }));
  waitFor(sw->start());
  auto asking = discoverAt(sw, peer.value(), {addr.value()});
  pollFor(asking);
  std::string line = asking.completed() ? asking.value() : "no answer";
  waitFor(sw->stop());
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s /ip4/<ip>/tcp/<port>/p2p/<peer id>\n", argv[0]);
    return 2;
  }
  return ravo::run(argv[1]);
}
