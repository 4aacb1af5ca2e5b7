#include "libp2p/transports/memorytransport.h"

#include <algorithm>
#include <cctype>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p memorytransport");

MemoryTransport::MemoryTransport(Rc<Upgrade> upgrade, HmacDrbgRef generator)
    : Transport(std::move(upgrade)), rng(std::move(generator)), loop_(&getThreadDispatcher()) {}

void MemoryTransport::checkLoop() const {
  RAVO_ASSERT(loop_ == &getThreadDispatcher(),
              "a memory transport is used from another event loop");
}

bool MemoryTransport::handles(const MultiAddress& address) const {
  return Transport::handles(address) && match(Memory, address);
}

MultiAddress MemoryTransport::listenAddress(const MultiAddress& address) {
  if (toString(address) != "/memory/*") return address;
  auto name = rng->generate<10>();
  std::string digits = toHex(name);
  std::transform(digits.begin(), digits.end(), digits.begin(), ::toupper);
  return MultiAddress::init("/memory/" + digits).expect("a memory address");
}

void MemoryTransport::track(Rc<Connection> conn) {
  // A closed connection needs no closing by `stop`; dropping it keeps the list
  // from growing with every connection the transport ever made.
  std::erase_if(connections, [](const auto& c) { return c->closed(); });
  connections.push_back(std::move(conn));
}

Future<void, TransportStartErrors> MemoryTransport::start(std::vector<MultiAddress> listenAddrs) {
  checkLoop();
  if (running) return Future<void, TransportStartErrors>::completedVoid();
  RAVO_TRACE("starting memory transport on addrs", (address, addressTexts(listenAddrs)));
  addrs.clear();
  for (const auto& a : listenAddrs) addrs.push_back(listenAddress(a));
  running = true;
  return Future<void, TransportStartErrors>::completedVoid();
}

Future<Rc<Connection>, TransportConnErrors> MemoryTransport::accept() {
  Rc<MemoryTransport> self(this);
  checkLoop();
  if (!running) throw MemoryTransportError("Transport closed, no more connections!");
  if (addrs.empty()) throw MemoryTransportError("No memory address to listen on");
  MemoryListener waiting = MemoryConnManager::getInstance().accept(toString(addrs.front()));
  listener = some(waiting);
  MemoryAcceptFuture accepted = waiting.accept;
  co_await awaitFinished(accepted);
  listener = none();
  if (accepted.cancelled()) {
    waiting.onListenerEnd(waiting.address);
    throw CancelledError();
  }
  if (accepted.failed()) std::rethrow_exception(accepted.error());
  Rc<Connection> conn = accepted.value();
  track(conn);
  co_return conn;
}

Future<Rc<Connection>, TransportConnErrors> MemoryTransport::dial(std::string, MultiAddress address,
                                                                  Opt<PeerId>) {
  Rc<MemoryTransport> self(this);
  checkLoop();
  // The lookup and the dial run without yielding: no second dialler can take
  // the same listener in between.
  MemoryListener target = MemoryConnManager::getInstance().dial(toString(address));
  Rc<Connection> conn = co_await target.dial();
  track(conn);
  co_return conn;
}

Future<void, Raises<>> MemoryTransport::stop() {
  Rc<MemoryTransport> self(this);
  checkLoop();
  if (!running) co_return;
  RAVO_TRACE("stopping memory transport", (address, addressTexts(addrs)));
  running = false;
  if (listener.isOk()) listener.value().close();
  std::vector<Future<void, Raises<>>> closing;
  for (const auto& c : connections) closing.push_back(c->close());
  for (const auto& f : closing) co_await f;
}

}  // namespace ravo
