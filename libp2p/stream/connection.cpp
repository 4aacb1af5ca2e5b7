/*
 * Gives a stream its idle monitor and its default ways of closing. `initStream` starts
 * `timeoutMonitor`, which sleeps for one period at a time and asks `pollActivity` whether to go
 * on. `closeImpl` stops that task before the base stream closes. The monitor and the close share
 * `timerTaskFut` and `inTimeoutHandler_`, which keep them from waiting for each other.
 */
#include "libp2p/stream/connection.h"

#include <utility>

#include "dravent/log_forms.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p connection");

Counter& networkBytesCounter() {
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_network_bytes", "total traffic", {"direction"});
  return *counter;
}

std::string shortLog(const Connection* c) {
  if (c == nullptr) return "Connection(nil)";
  return shortLog(c->peerId) + ":" + toString(c->oid);
}

void Connection::initStream() {
  if (objName.empty()) objName = "Connection";
  LPStream::initStream();
  RAVO_ASSERT(!timerTaskFut, "Connection.initStream: the idle monitor is already running");
  if (timeout > ZeroDuration) {
    RAVO_TRACE("Monitoring for timeout", (s, shortLog(this)), (timeout, timeout));
    if (!timeoutHandler) {
      timeoutHandler = [this]() {
        RAVO_TRACE("Idle timeout expired, closing connection", (s, shortLog(this)));
        return close();
      };
    }
    timerTaskFut = timeoutMonitor();
  }
}

Future<void, Raises<>> Connection::timeoutMonitor() {
  Rc<Connection> self(this);
  for (;;) {
    auto sleep = sleepAsync(timeout);
    co_await awaitFinished(sleep);
    // A cancelled sleep is how `closeImpl` stops the monitor, so it ends the task quietly without
    // calling the handler.
    if (sleep.cancelled()) co_return;
    bool more = co_await pollActivity();
    if (!more) co_return;
  }
}

Future<bool, Raises<>> Connection::pollActivity() {
  Rc<Connection> self(this);
  if (closed() && atEof()) co_return false;
  if (activity) {
    // Cleared so that the next check sees only new traffic. With a timeout of 5 minutes and the
    // last byte at minute 1, the check at 5 clears the flag and the one at 10 calls the handler, 9
    // minutes after that byte.
    activity = false;
    co_return true;
  }
  RAVO_TRACE("Connection timed out", (s, shortLog(this)));
  if (timeoutHandler) {
    RAVO_TRACE("Calling timeout handler", (s, shortLog(this)));
    inTimeoutHandler_ = true;
    auto handled = timeoutHandler();
    co_await awaitFinished(handled);
    inTimeoutHandler_ = false;
  }
  co_return false;
}

Future<void, Raises<>> Connection::closeImpl() {
  Rc<Connection> self(this);
  RAVO_TRACE("Closing connection", (s, shortLog(this)));
  // Emptied before any wait, so a close that enters meanwhile finds no monitor to cancel.
  auto monitor = std::exchange(timerTaskFut, {});
  if (monitor && !monitor.finished()) {
    // From inside the handler the monitor ends as soon as the handler returns.
    if (inTimeoutHandler_)
      cancelSoon(baseOf(monitor));
    else
      co_await cancelAndWait(monitor);
  }
  RAVO_TRACE("Closed connection", (s, shortLog(this)));
  co_await LPStream::closeImpl();
}

Future<void, Raises<>> Connection::closeWrite() {
  return close();
}

Future<void, Raises<>> Connection::abort() {
  return close();
}

Rc<Connection> Connection::getWrapped() {
  // Not pure virtual, so a class without an override still compiles and fails here when asked.
  raiseAssert("[Connection.getWrapped] abstract method not implemented!");
}

namespace {
const DeclareAtLoad declared{[] { networkBytesCounter(); }};
}  // namespace

}  // namespace ravo
