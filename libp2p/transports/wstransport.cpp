#include "libp2p/transports/wstransport.h"

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p wstransport");

namespace {

// The stream error a session failure becomes; cancellation stays what it is.
[[noreturn]] void raiseTranslated(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const CancelledError&) {
    throw;
  } catch (const AsyncStreamIncompleteError&) {
    throw LPStreamIncompleteError();
  } catch (const AsyncStreamLimitError&) {
    throw LPStreamLimitError();
  } catch (const CatchableError&) {
    throw LPStreamEOFError();
  }
}

}  // namespace

Rc<WsStream> WsStream::init(Rc<WSSession> session, Direction dir, Duration timeout,
                            Opt<MultiAddress> observedAddr, Opt<MultiAddress> localAddr) {
  auto s = makeRc<WsStream>();
  s->session = std::move(session);
  s->dir = dir;
  s->timeout = timeout;
  s->observedAddr = std::move(observedAddr);
  s->localAddr = std::move(localAddr);
  s->initStream();
  return s;
}

void WsStream::initStream() {
  if (objName.empty()) objName = "WsStream";
  Connection::initStream();
}

Future<int64_t, LPStreamErrors> WsStream::readOnce(uint8_t* pbytes, int64_t nbytes) {
  Rc<WsStream> self(this);
  for (;;) {
    int64_t n = 0;
    std::exception_ptr failed;
    try {
      n = co_await session->recv(pbytes, nbytes);
    } catch (const CatchableError&) {
      failed = std::current_exception();
    }
    if (failed) raiseTranslated(failed);
    if (n == 0) {
      if (session->readyState != ReadyState::Open) throw LPStreamEOFError();
      // An empty message: the stream goes on.
      continue;
    }
    activity = true;
    co_return n;
  }
}

Future<void, LPStreamErrors> WsStream::write(Bytes msg) {
  Rc<WsStream> self(this);
  if (msg.empty()) co_return;
  std::exception_ptr failed;
  try {
    co_await session->send(std::move(msg), Opcode::Binary);
  } catch (const CatchableError&) {
    failed = std::current_exception();
  }
  if (failed) raiseTranslated(failed);
  activity = true;
}

Future<void, Raises<>> WsStream::closeImpl() {
  Rc<WsStream> self(this);
  try {
    co_await session->close(1000, "");
  } catch (const CatchableError& e) {
    RAVO_TRACE("Error closing the WebSocket session", (description, e.msg()));
  }
  co_await Connection::closeImpl();
}

}  // namespace ravo
