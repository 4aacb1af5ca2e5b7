/*
 * Forwards reads and writes to a wrapped stream while enforcing a byte limit on writes and a time
 * limit on the stream's life. Each write is counted first and either passed on or turned into a
 * close and an error. The time limit runs as a separate future that holds the wrapped stream, not
 * this object. While an upgrade gate is set, the bulk reads and the multi-part write fall back to
 * the base class, so that they reach `readOnce` and `write`, where the gate is applied.
 */
#include "libp2p/protocols/connectivity/relay/rconn.h"

#include <utility>

#include "foundation/quillspire/log.h"
#include "libp2p/muxers/muxer.h"

namespace ravo::relay {

RAVO_LOG_TOPICS("libp2p relay");

Rc<RelayConnection> RelayConnection::make(Rc<Connection> conn, uint32_t limitDuration,
                                          uint64_t limitData, LoopClock clock,
                                          AtDurationLimit atLimit) {
  auto rc = makeRc<RelayConnection>();
  // Everything needed from `conn` is read before it is moved into the field below.
  rc->dir = conn->dir;
  // A circuit within a circuit counts where the outer one does.
  rc->viaRelay = conn->viaRelay.isOk() ? conn->viaRelay : conn->observedAddr;
  rc->conn = std::move(conn);
  rc->limitDuration = limitDuration;
  rc->limitData = limitData;
  rc->initStream();
  if (limitDuration != 0)
    rc->durationTimer_ =
        watchDuration(rc->conn, seconds(limitDuration), std::move(clock), atLimit);
  return rc;
}

RelayConnection::~RelayConnection() {
  // Never closed: the timer must not keep the wrapped stream until it fires.
  if (timerRunning()) cancelSoon(baseOf(durationTimer_));
}

Future<void, Raises<>> RelayConnection::watchDuration(Rc<Connection> conn, Duration d,
                                                      LoopClock clock, AtDurationLimit atLimit) {
  // The stream's end is raced against the sleep so that the timer finishes early when the circuit
  // does, rather than holding the stream for the rest of `d`.
  auto sleep = clock.sleep(d);
  auto ended = conn->join();
  auto first = race(sleep, ended);
  co_await awaitFinished(first);
  // If both have finished by the time this resumes, the stream's own end wins and nothing is
  // closed or reset.
  const bool timedOut = sleep.finished() && !sleep.cancelled() && !ended.finished();
  if (!sleep.finished()) cancelSoon(baseOf(sleep));
  if (!ended.finished()) cancelSoon(baseOf(ended));
  if (!timedOut) co_return;
  RAVO_TRACE("relay duration limit reached", (conn, shortLog(conn.get())));
  if (atLimit == AtDurationLimit::Reset)
    co_await resetStream(conn);
  else
    co_await conn->close();
}

Future<int64_t, LPStreamErrors> RelayConnection::readOnce(uint8_t* pbytes, int64_t nbytes) {
  activity = true;
  auto read = conn->readOnce(pbytes, nbytes);
  return upgradeGate ? upgradeGate->read(std::move(read)) : read;
}

// During an upgrade the reads take the plain paths, which all end in the
// gated `readOnce`.
Future<int64_t, LPStreamErrors> RelayConnection::readInto(ZeroQueue& dest, int64_t nbytes) {
  if (upgradeGate) return Connection::readInto(dest, nbytes);
  activity = true;
  return conn->readInto(dest, nbytes);
}

Future<void, LPStreamErrors> RelayConnection::readVia(int64_t nbytes, uint8_t* scratch,
                                                      ByteSink sink) {
  if (upgradeGate) return Connection::readVia(nbytes, scratch, std::move(sink));
  activity = true;
  return conn->readVia(nbytes, scratch, std::move(sink));
}

bool RelayConnection::takeData(uint64_t size) {
  // A refused size stays counted. With a limit of 100 and 90 sent, a write of 20 makes 110 and is
  // refused, and a later write of 1 makes 111 and is refused too.
  dataSent += size;
  return limitData == 0 || dataSent <= limitData;
}

Future<void, LPStreamErrors> RelayConnection::refuseOverLimit() {
  // Keeps the connection alive across the close, since the caller may drop its last reference
  // meanwhile.
  Rc<RelayConnection> self(this);
  RAVO_TRACE("relay data limit reached", (conn, shortLog(this)), (limit, limitData));
  co_await close();
  throw LPStreamClosedError("relay data limit reached");
}

Future<void, LPStreamErrors> RelayConnection::write(Bytes msg) {
  // Counted before any wait, so concurrent writes are counted in call order.
  if (!takeData(msg.size())) return refuseOverLimit();
  activity = true;
  auto written = conn->write(std::move(msg));
  return upgradeGate ? upgradeGate->write(std::move(written)) : written;
}

Future<void, LPStreamErrors> RelayConnection::writeParts(std::span<const ByteView> parts) {
  // One `write` of the parts, gated and counted there.
  if (upgradeGate) return Connection::writeParts(parts);
  // The parts are counted as one sum, so they are sent together or refused together.
  uint64_t total = 0;
  for (ByteView p : parts) total += p.size();
  if (!takeData(total)) return refuseOverLimit();
  activity = true;
  return conn->writeParts(parts);
}

Future<void, Raises<>> RelayConnection::closeImpl() {
  Rc<RelayConnection> self(this);
  // The field is emptied before the wait, so `timerRunning` is false from here on and the
  // destructor finds nothing to cancel. The timer goes first so that it cannot act on the stream
  // during the close.
  if (auto timer = std::exchange(durationTimer_, {}); timer && !timer.finished())
    co_await cancelAndWait(timer);
  co_await conn->close();
  co_await Connection::closeImpl();
}

}  // namespace ravo::relay
