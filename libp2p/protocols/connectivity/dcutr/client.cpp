#include "libp2p/protocols/connectivity/dcutr/client.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "foundation/quillspire/log.h"
#include "libp2p/switch.h"
#include "libp2p/transports/transport.h"
#include "libp2p/utils/future.h"

namespace ravo::dcutr {

RAVO_LOG_TOPICS("libp2p dcutrclient");

// Each is both the log message and the text of the error the attempt fails with.
#define DCUTR_ALL_FAILED \
  "Dcutr initiator could not connect to the remote peer, all connect attempts failed"
#define DCUTR_TIMED_OUT \
  "Dcutr initiator could not connect to the remote peer, all connect attempts timed out"
#define DCUTR_UNEXPECTED "Unexpected error when Dcutr initiator tried to connect to the remote peer"

Rc<DcutrClient> DcutrClient::make(Duration connectTimeout, int64_t maxDialableAddrs,
                                  LoopClock clock) {
  auto c = makeRc<DcutrClient>();
  c->connectTimeout = connectTimeout;
  c->maxDialableAddrs = maxDialableAddrs;
  c->clock = std::move(clock);
  return c;
}

Future<void, Raises<CancelledError, AllFuturesFailedError, AsyncTimeoutError>> dialAll(
    Rc<Switch> sw, PeerId peerId, std::vector<MultiAddress> addrs, int64_t maxDialable,
    Direction dir, LoopClock clock, Duration limit) {
  const auto keep = static_cast<size_t>(std::max<int64_t>(maxDialable, 0));
  if (addrs.size() > keep) addrs.erase(addrs.begin() + static_cast<std::ptrdiff_t>(keep), addrs.end());
  // The switch dials one address of a peer at a time, in the order started,
  // so the first address is the one tried at the synchronised moment.
  using DialFut = Future<void, DialErrors>;
  // The relayed connection already holds the peer's place under the per-peer
  // limit; the direct one, which is what the dials are for, is let in beside
  // it. (Another holder of the expectation lets it in just as well.)
  auto beside = sw->connManager->expectConnection(peerId, dir);
  std::vector<DialFut> futs;
  futs.reserve(addrs.size());
  for (const auto& a : addrs) futs.push_back(sw->connectForHolePunch(peerId, {a}, dir));
  auto winner = anyCompleted(futs);
  auto waited = finishedWithin(std::move(clock), FutureBaseRef(winner), limit);
  co_await awaitFinished(waited);
  for (auto& f : futs)
    if (!f.finished()) cancelSoon(baseOf(f));
  co_await cancelAndWait(FutureBaseRef(beside));
  if (waited.cancelled()) throw CancelledError();
  if (!waited.value()) throw AsyncTimeoutError();
  // Raises the all-failed error; the winning dial itself is not needed.
  (void)co_await winner;
}

Future<void, StartSyncErrors> DcutrClient::startSync(Rc<Switch> sw, PeerId remotePeerId,
                                                     std::vector<MultiAddress> addrs) {
  Rc<DcutrClient> self(this);
  const std::string me = shortLog(sw->peerInfo->peerId);
  if (getHolePunchableAddrs(addrs).empty()) {
    RAVO_DEBUG("Dcutr initiator has no supported dialable addresses. Aborting Dcutr.",
               (addrs, addressTexts(addrs)), (peerId, me));
    co_return;
  }
  Rc<Connection> stream;
  std::vector<MultiAddress> peerDialableAddrs;
  bool cancelled = false;
  std::optional<DcutrError> failure;
  try {
    stream = co_await sw->dial(remotePeerId, std::string(DcutrCodec));
    co_await send(stream, MsgType::Connect, addrs);
    RAVO_DEBUG("Dcutr initiator has sent a Connect message.", (peerId, me));
    const Moment rttStart = clock.now();
    DcutrMsg connectAnswer = co_await receive(stream, clock, connectTimeout);
    peerDialableAddrs = getHolePunchableAddrs(connectAnswer.addrs);
    if (peerDialableAddrs.empty()) {
      RAVO_DEBUG("Dcutr receiver has no supported dialable addresses to connect to. Aborting Dcutr.",
                 (addrs, addressTexts(connectAnswer.addrs)), (peerId, me));
    } else {
      const Moment rttEnd = clock.now();
      // A clock that shows the end before the start gives 0.
      const Duration halfRtt = Duration::fromNanos((rttEnd - rttStart).nanos() / 2);
      RAVO_DEBUG("Dcutr initiator has received a Connect message back.",
                 (connectAnswer, logForm(connectAnswer)), (halfRtt, toString(halfRtt)),
                 (peerId, me));
      co_await send(stream, MsgType::Sync, {});
      RAVO_DEBUG("Dcutr initiator has sent a Sync message.", (peerId, me));
      co_await clock.sleep(halfRtt);
      co_await dialAll(sw, stream->peerId, peerDialableAddrs, maxDialableAddrs, Direction::In,
                       clock, connectTimeout);
      RAVO_DEBUG("Dcutr initiator has directly connected to the remote peer.", (peerId, me));
    }
  } catch (const CancelledError&) {
    cancelled = true;
  } catch (const AllFuturesFailedError& e) {
    RAVO_DEBUG(DCUTR_ALL_FAILED, (peerDialableAddrs, addressTexts(peerDialableAddrs)),
               (description, std::string(e.what())), (peerId, me));
    failure.emplace(DCUTR_ALL_FAILED, std::current_exception());
  } catch (const AsyncTimeoutError& e) {
    RAVO_DEBUG(DCUTR_TIMED_OUT, (peerDialableAddrs, addressTexts(peerDialableAddrs)),
               (description, std::string(e.what())), (peerId, me));
    failure.emplace(DCUTR_TIMED_OUT, std::current_exception());
  } catch (const CatchableError& e) {
    RAVO_DEBUG(DCUTR_UNEXPECTED, (description, std::string(e.what())), (peerId, me));
    failure.emplace(std::string(DCUTR_UNEXPECTED ": ") + e.what(), std::current_exception());
  }
  if (stream) co_await stream->close();
  if (cancelled) throw CancelledError();
  if (failure) throw *failure;
}

}  // namespace ravo::dcutr
