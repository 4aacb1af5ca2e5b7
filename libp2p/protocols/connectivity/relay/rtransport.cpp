#include "libp2p/protocols/connectivity/relay/rtransport.h"

#include <utility>

#include "foundation/quillspire/log.h"
#include "libp2p/multicodec.h"
#include "libp2p/switch.h"

namespace ravo::relay {

RAVO_LOG_TOPICS("libp2p relay relay-transport");

RelayTransport::RelayTransport(Rc<RelayClient> c, Rc<Upgrade> upgrader)
    : Transport(std::move(upgrader)),
      client(std::move(c)),
      queue(newAsyncQueue<Rc<Connection>>(MaxQueuedCircuits)) {
  running = true;
}

Future<void, TransportStartErrors> RelayTransport::start(std::vector<MultiAddress> addrs) {
  Rc<RelayTransport> self(this);
  if (selfRunning) {
    RAVO_TRACE("Relay transport already running");
    co_return;
  }
  // Unowned: `stop` removes both before the switch lets the transport go.
  client->onNewConnection = [this](Rc<Connection> conn, uint32_t duration, uint64_t data,
                                   CircuitSlot slot) {
    return handOff(std::move(conn), duration, data, std::move(slot));
  };
  client->takeSlot = [this] { return takeSlot(); };
  selfRunning = true;
  co_await Transport::start(std::move(addrs));
  RAVO_TRACE("Starting Relay transport");
}

CircuitSlot RelayTransport::takeSlot() {
  if (static_cast<int64_t>(queue->len() + promised_) >= MaxQueuedCircuits) return CircuitSlot{};
  ++promised_;
  return CircuitSlot([self = Rc<RelayTransport>(this)] { --self->promised_; });
}

Future<void, CancelOnly> RelayTransport::handOff(Rc<Connection> conn, uint32_t duration,
                                                 uint64_t data, CircuitSlot slot) {
  Rc<RelayTransport> self(this);
  // The promised place becomes the queued circuit's, with no wait in between:
  // the queue then has room for it.
  slot.reset();
  auto relayed = RelayConnection::make(conn, duration, data, client->clock);
  queue->addLastNoWait(relayed);
  // Over once the circuit's stream has ended or the relayed connection is
  // closed (by the switch, or by `stop` while it waits): either way the
  // circuit holds nothing of the client's any more, though a relay that
  // keeps its own end of the stream open would keep that stream from ending.
  auto ended = conn->join();
  auto closed = relayed->join();
  relayed = nullptr;
  auto first = race(ended, closed);
  co_await awaitFinished(first);
  if (!ended.finished()) cancelSoon(baseOf(ended));
  if (!closed.finished()) cancelSoon(baseOf(closed));
  if (first.cancelled()) throw CancelledError();
}

Future<void, Raises<>> RelayTransport::stop() {
  Rc<RelayTransport> self(this);
  running = false;
  selfRunning = false;
  client->onNewConnection = nullptr;
  client->takeSlot = nullptr;
  while (!queue->empty()) co_await queue->popFirstNoWait()->close();
}

Future<Rc<Connection>, TransportConnErrors> RelayTransport::accept() {
  Rc<RelayTransport> self(this);
  co_return co_await queue->popFirst();
}

bool RelayTransport::handles(const MultiAddress& address) const {
  bool result = false;
  if (address.protocols().isOk()) {
    auto n = address.len();
    if (n.isOk() && n.value() >= 2) {
      auto last = address[fromEnd(1)];
      if (last.isOk()) {
        auto code = last.value().protoCode();
        result = code.isOk() && code.value() == codec("p2p-circuit");
      }
    }
  }
  RAVO_TRACE("Handles return", (ma, toString(address)), (result, result));
  return result;
}

Future<Rc<Connection>, TransportConnErrors> RelayTransport::dial(std::string, MultiAddress address,
                                                                Opt<PeerId> peerId) {
  Rc<RelayTransport> self(this);
  if (peerId.isErr()) throw TransportDialError("Caught error in dial: no destination peer id");
  auto full = MultiAddress::init(toString(address) + "/p2p/" + toString(peerId.value()));
  if (full.isErr()) throw TransportDialError("Caught error in dial: " + full.error());
  auto dialled = dialCircuit(std::move(full.value()));
  co_await awaitFinished(dialled);
  if (dialled.cancelled()) throw CancelledError();
  if (dialled.failed())
    throw TransportDialError("Caught error in dial: " + errorMsg(dialled.error()),
                             dialled.error());
  co_return dialled.value();
}

namespace {

// The peer id in a /p2p/<id> part: the text after its second slash.
Opt<PeerId> peerIdOf(const MultiAddress& part) {
  auto text = part.toString();
  if (text.isErr()) return none();
  const std::string& t = text.value();
  auto second = t.find('/', 1);
  if (second == std::string::npos) return none();
  auto id = PeerId::init(std::string_view(t).substr(second + 1));
  if (id.isErr()) return none();
  return some(std::move(id.value()));
}

}  // namespace

Future<Rc<Connection>, Raises<CancelledError, RelayDialError>> RelayTransport::dialCircuit(
    MultiAddress full) {
  Rc<RelayTransport> self(this);
  auto n = full.len();
  if (n.isErr() || n.value() < 4) throw RelayDialError("dial address not valid");
  auto relayAddr = full.getParts(0, n.value() - 4);
  auto relayPart = full[fromEnd(3)];
  auto dstPart = full[fromEnd(1)];
  if (relayAddr.isErr() || relayPart.isErr() || dstPart.isErr())
    throw RelayDialError("dial address not valid");
  auto relayId = peerIdOf(relayPart.value());
  if (relayId.isErr()) throw RelayDialError("dial address not valid: Relay doesn't exist");
  auto dstId = peerIdOf(dstPart.value());
  if (dstId.isErr()) throw RelayDialError("dial address not valid: Destination doesn't exist");
  RAVO_TRACE("Dial", (relayPeerId, shortLog(relayId.value())), (dstPeerId, shortLog(dstId.value())));

  // v2 preferred; a relay that speaks only the older protocol gets that.
  auto opened = client->sw->dial(
      relayId.value(), {relayAddr.value()},
      std::vector<std::string>{std::string(RelayV2HopCodec), std::string(RelayV1Codec)}, false);
  co_await awaitFinished(opened);
  if (opened.cancelled()) throw CancelledError();
  if (opened.failed())
    throw RelayDialError("dial relay peer failed: " + errorMsg(opened.error()), opened.error());
  Rc<Connection> stream = opened.value();
  stream->dir = Direction::Out;
  if (stream->protocol == RelayV1Codec) {
    auto asked = client->dialPeerV1(stream, dstId.value(), {});
    co_await awaitFinished(asked);
    if (asked.completed()) co_return asked.value();
    // Nobody else holds the stream of a failed dial.
    co_await stream->close();
    if (asked.cancelled()) throw CancelledError();
    throw RelayV1DialError("dial relay v1 failed: " + errorMsg(asked.error()), asked.error());
  }
  auto relayed = RelayConnection::make(stream, 0, 0, client->clock);
  auto asked = dialPeerV2(relayed, dstId.value(), {});
  co_await awaitFinished(asked);
  if (asked.completed()) co_return asked.value();
  co_await relayed->close();
  if (asked.cancelled()) throw CancelledError();
  throw RelayV2DialError("dial relay v2 failed: " + errorMsg(asked.error()), asked.error());
}

}  // namespace ravo::relay
