#include "libp2p/protocols/connectivity/autonat/client.h"

#include <string>
#include <utility>

#include "foundation/quillspire/log.h"
#include "libp2p/connmanager.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/switch.h"
#include "libp2p/transports/transport.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p autonat");

using autonat::ResponseStatus;

namespace autonat {

const AutonatDialResponse& getResponseOrRaise(const Opt<AutonatMsg>& msg) {
  if (msg.isErr() || msg.value().msgType != MsgType::DialResponse ||
      msg.value().response.isErr())
    throw AutonatError("Unexpected response");
  const AutonatDialResponse& r = msg.value().response.value();
  if (r.status == ResponseStatus::Ok && r.ma.isErr()) throw AutonatError("Unexpected response");
  return r;
}

}  // namespace autonat

namespace {

// Steps 4 on: the Dial, the answer and what it means.
Future<MultiAddress, DialMeErrors> exchange(Rc<Switch> sw, Rc<Connection> stream) {
  const auto& addrs = sw->peerInfo->addrs;
  RAVO_TRACE("sending Dial", (addrs, addressTexts(addrs)));
  autonat::AutonatDial dial{some(autonat::AutonatPeerInfo{some(sw->peerInfo->peerId), addrs})};
  auto sending = stream->writeLp(encode(dial).buffer);
  co_await awaitFinished(sending);
  if (sending.cancelled()) throw CancelledError();
  if (sending.failed()) throw AutonatError("Sending dial failed", sending.error());
  auto reading = stream->readLp(AutonatMaxMessageSize);
  co_await awaitFinished(reading);
  if (reading.cancelled()) throw CancelledError();
  if (reading.failed())
    throw AutonatError("read Dial response failed: " + errorMsg(reading.error()),
                       reading.error());
  const auto msg = autonat::decode(reading.value());
  const auto& response = autonat::getResponseOrRaise(msg);
  const std::string text = response.text.get("");
  switch (response.status) {
    case ResponseStatus::Ok:
      co_return response.ma.value();
    case ResponseStatus::DialError:
      throw AutonatUnreachableError("Peer could not dial us back: " + text);
    default:
      throw AutonatError("Bad status " + std::string(toString(response.status)) + " " + text);
  }
}

}  // namespace

Future<MultiAddress, DialMeErrors> AutonatClient::dialMe(Rc<Switch> sw, PeerId peerId,
                                                         std::vector<MultiAddress> addrs) {
  Rc<AutonatClient> self(this);
  const std::vector<std::string> protos{std::string(AutonatCodec)};
  auto opening = addrs.empty() ? sw->dial(peerId, protos) : sw->dial(peerId, addrs, protos, false);
  co_await awaitFinished(opening);
  if (opening.cancelled()) throw CancelledError();
  if (opening.failed())
    throw AutonatError("Unexpected error when dialling: " + errorMsg(opening.error()),
                       opening.error());
  Rc<Connection> stream = opening.value();

  auto expected = sw->connManager->expectConnection(peerId, Direction::In);
  if (expected.failed()) {
    co_await stream->close();
    throw AutonatError(errorMsg(expected.error()));
  }

  auto answered = exchange(sw, stream);
  co_await awaitFinished(answered);
  // A stream left mid-exchange (the caller's time bound, a stop) is reset: a
  // half-close would stay with the muxer until a silent peer ended it.
  if (answered.completed())
    co_await closeOrReset(stream);
  else
    co_await resetStream(stream);
  // Waited for, so that a next call for the same peer finds the place free.
  co_await cancelAndWait(expected);
  // The dial-back came in through the expectation: it was only a proof.
  if (expected.completed() && expected.value()) co_await expected.value()->close();
  auto reached = co_await answered;
  co_return reached;
}

}  // namespace ravo
