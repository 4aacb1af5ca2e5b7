/*
 * Echoes 32-byte pings on incoming streams and times them on outgoing ones. Both directions are
 * coroutines that first take a counted reference to the protocol object, so that it outlives their
 * suspensions. The serving side inspects finished futures and settles their outcome at one exit,
 * while the asking side lets stream errors propagate from its awaits.
 */
#include "libp2p/protocols/ping.h"

#include <utility>

#include "foundation/bytes.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p ping");

namespace {

std::string connText(const Rc<Connection>& conn) {
  return shortLog(static_cast<const Connection*>(conn.get()));
}

}  // namespace

Rc<Ping> Ping::create(PingHandler handler, Rc<HmacDrbgContext> rng) {
  RAVO_ASSERT(rng, "Ping needs a random generator");
  auto p = makeRc<Ping>();
  p->pingHandler = std::move(handler);
  p->rng = std::move(rng);
  p->init();
  return p;
}

void Ping::init() {
  // Unowned: the handler runs only while multistream holds the protocol, and
  // `handle` takes its own reference before it first suspends.
  setHandler([this](Rc<Connection> conn, std::string proto) -> Future<void> {
    return handle(std::move(conn), std::move(proto));
  });
  setCodec(std::string(PingCodec));
}

Future<void, CancelOnly> Ping::handle(Rc<Connection> conn, std::string) {
  Rc<Ping> self(this);
  RAVO_TRACE("handling ping", (conn, connText(conn)));
  std::array<uint8_t, PingSize> buf{};
  auto read = conn->readExactly(buf.data(), PingSize);
  co_await awaitFinished(read);
  // `step` holds the last operation begun, so the checks at the end cover the read, the write and
  // the ping handler alike: after a failed read nothing is written and `step` is still the read.
  FutureBaseRef step = read;
  if (read.completed()) {
    RAVO_TRACE("echoing ping", (conn, connText(conn)), (pingData, toHex(buf)));
    auto written = conn->write(Bytes(buf.begin(), buf.end()));
    co_await awaitFinished(written);
    step = written;
    if (written.completed() && pingHandler) {
      auto told = pingHandler(conn->peerId);
      co_await awaitFinished(told);
      step = told;
    }
  }
  if (step->cancelled()) {
    RAVO_TRACE("cancelled ping handler", (conn, connText(conn)));
    throw CancelledError();
  }
  if (step->failed())
    RAVO_TRACE("exception in ping handler", (description, errorMsg(step->error())),
               (conn, connText(conn)));
}

Future<Duration, PingErrors> Ping::ping(Rc<Connection> conn) {
  Rc<Ping> self(this);
  RAVO_TRACE("initiating ping", (conn, connText(conn)));
  std::array<uint8_t, PingSize> sent{};
  rng->generate(sent);
  // The clock starts after the random bytes are drawn and is read again before the answer is
  // compared, so neither of those steps counts towards the round trip.
  const Moment start = now();
  RAVO_TRACE("sending ping", (conn, connText(conn)));
  co_await conn->write(Bytes(sent.begin(), sent.end()));
  std::array<uint8_t, PingSize> answer{};
  co_await conn->readExactly(answer.data(), PingSize);
  const Duration responseDur = now() - start;
  RAVO_TRACE("got ping response", (conn, connText(conn)), (responseDur, toString(responseDur)));
  if (answer != sent) throw WrongPingAckError();
  RAVO_TRACE("valid ping response", (conn, connText(conn)));
  co_return responseDur;
}

}  // namespace ravo
