// Helpers of the circuit relay tests: length-prefixed frames built by hand
// (so a test can announce any length), the error text of a failed future,
// waiting for a stream's end, reading a circuit until the relay ends it, and
// a scripted relay answering hop requests with chosen bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "dravent/loop_support.h"
#include "foundation/bytes.h"
#include "libp2p/protocols/connectivity/relay/messages.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/stream/connection.h"

namespace ravo::testing {

// The varint length and the body.
inline Bytes frameOf(const Bytes& body) {
  Bytes out;
  for (uint64_t n = body.size();; n >>= 7) {
    out.push_back(static_cast<uint8_t>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
    if (n <= 0x7f) break;
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
template <class M, class = decltype(encode(std::declval<const M&>()))>
Bytes frameOf(const M& m) {
  return frameOf(encode(m).buffer);
}

// The error text of a failed future, "" when it completed.
template <class F>
std::string failure(const F& f) {
  try {
    waitFor(f);
  } catch (const CatchableError& e) {
    return e.what();
  }
  return "";
}

// Completes when the other side ends the stream.
inline Future<void> untilEnd(Rc<Connection> conn) {
  uint8_t b;
  auto end = conn->readOnce(&b, 1);
  co_await awaitFinished(end);
}

// Reads until the stream ends, each read within 30 s; the bytes read.
inline int64_t readUntilEnd(const Rc<Connection>& s) {
  int64_t received = 0;
  for (;;) {
    uint8_t buf[4096];
    auto read = s->readOnce(buf, sizeof buf);
    EXPECT_TRUE(eventually([&] { return read.finished(); }, seconds(30)));
    if (!read.completed() || read.value() == 0) return received;
    received += read.value();
  }
}

// A relay that reads one hop request and writes the bytes it was given, then
// waits for the stream to end.
class ScriptedHop : public LPProtocol {
 public:
  Bytes answer;
  std::vector<relay::HopMessage> requests;
  int ended = 0;

  ScriptedHop() {
    setCodec(std::string(relay::RelayV2HopCodec));
    setHandler([this](Rc<Connection> conn, std::string) { return serve(conn); });
  }
  Future<void> serve(Rc<Connection> conn) {
    Rc<ScriptedHop> self(this);
    auto req = relay::decodeHopMessage(co_await conn->readLp(4096));
    if (req.isOk()) requests.push_back(req.value());
    co_await conn->write(answer);
    uint8_t b;
    auto more = conn->readOnce(&b, 1);
    co_await awaitFinished(more);
    ++ended;
  }
};

}  // namespace ravo::testing
