#include "libp2p/protocols/connectivity/dcutr/server.h"

#include <utility>
#include <vector>

#include "foundation/quillspire/log.h"
#include "libp2p/peerstore.h"
#include "libp2p/protocols/connectivity/relay/relay.h"
#include "libp2p/source_address.h"
#include "libp2p/switch.h"
#include "libp2p/transports/transport.h"
#include "libp2p/utils/future.h"

namespace ravo::dcutr {

RAVO_LOG_TOPICS("libp2p hpservice");

Counter& exchangesRefused() {
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_dcutr_exchanges_refused",
                 "DCUtR exchanges left unanswered because the peer, its source address or all "
                 "peers held their exchanges",
                 {"reason"});
  return *counter;
}

namespace {
const DeclareAtLoad declared{[] { exchangesRefused(); }};
}  // namespace

std::vector<MultiAddress> ourAddrsOf(const Switch& sw) {
  auto addrs = sw.peerStore->getMostObservedProtosAndPorts();
  if (!addrs.empty()) return addrs;
  for (const auto& a : sw.peerInfo->listenAddrs) addrs.push_back(sw.peerStore->guessDialableAddr(a));
  return addrs;
}

namespace {

// The exchange itself; its failures end here.
Future<void, CancelOnly> exchange(Rc<Dcutr> self, Rc<Connection> stream) {
  std::vector<MultiAddress> peerDialableAddrs;
  try {
    DcutrMsg connectMsg = co_await receive(stream, self->clock, self->connectTimeout);
    RAVO_DEBUG("Dcutr receiver received a Connect message.", (connectMsg, logForm(connectMsg)));
    const std::vector<MultiAddress> ourAddrs = ourAddrsOf(*self->sw);
    if (getHolePunchableAddrs(ourAddrs).empty()) {
      RAVO_DEBUG("Dcutr receiver has no supported dialable addresses. Aborting Dcutr.",
                 (ourAddrs, addressTexts(ourAddrs)));
      co_return;
    }
    co_await send(stream, MsgType::Connect, ourAddrs);
    RAVO_DEBUG("Dcutr receiver has sent a Connect message back.");
    DcutrMsg syncMsg = co_await receive(stream, self->clock, self->connectTimeout);
    RAVO_DEBUG("Dcutr receiver has received a Sync message.", (syncMsg, logForm(syncMsg)));
    peerDialableAddrs = getHolePunchableAddrs(connectMsg.addrs);
    if (peerDialableAddrs.empty()) {
      RAVO_DEBUG(
          "Dcutr initiator has no supported dialable addresses to connect to. Aborting Dcutr.",
          (addrs, addressTexts(connectMsg.addrs)));
      co_return;
    }
    co_await dialAll(Rc<Switch>(self->sw), stream->peerId, peerDialableAddrs,
                     self->maxDialableAddrs, Direction::Out, self->clock, self->connectTimeout);
    RAVO_DEBUG("Dcutr receiver has directly connected to the remote peer.");
  } catch (const CancelledError&) {
    RAVO_TRACE("cancelled Dcutr receiver");
    throw;
  } catch (const AllFuturesFailedError& e) {
    RAVO_DEBUG("Dcutr receiver could not connect to the remote peer, all connect attempts failed",
               (peerDialableAddrs, addressTexts(peerDialableAddrs)),
               (description, std::string(e.what())));
  } catch (const AsyncTimeoutError& e) {
    RAVO_DEBUG(
        "Dcutr receiver could not connect to the remote peer, all connect attempts timed out",
        (peerDialableAddrs, addressTexts(peerDialableAddrs)), (description, std::string(e.what())));
  } catch (const CatchableError& e) {
    RAVO_WARN("Unexpected error when Dcutr receiver tried to connect to the remote peer",
              (description, std::string(e.what())));
  }
}

}  // namespace

Rc<Dcutr> Dcutr::make(const Rc<Switch>& sw, Duration connectTimeout, int64_t maxDialableAddrs,
                      LoopClock clock) {
  auto d = makeRc<Dcutr>();
  d->sw = sw.get();
  d->connectTimeout = connectTimeout;
  d->maxDialableAddrs = maxDialableAddrs;
  d->clock = std::move(clock);
  d->init();
  return d;
}

void Dcutr::init() {
  // Unowned: the handler runs only while multistream holds the protocol, and
  // `handleStream` takes its own reference before it first suspends.
  setHandler([this](Rc<Connection> stream, std::string proto) -> Future<void> {
    return handleStream(std::move(stream), std::move(proto));
  });
  setCodec(std::string(DcutrCodec));
}

Future<void, Raises<>> Dcutr::stop() {
  Rc<Dcutr> self(this);
  co_await exchanges_.cancelAndWaitAll();
  co_await LPProtocol::stop();
}

Future<void, CancelOnly> Dcutr::handleStream(Rc<Connection> stream, std::string) {
  Rc<Dcutr> self(this);
  // A direct connection needs no upgrade, and without this any peer could
  // make us dial addresses of its choosing.
  if (!relay::isRelayed(stream)) {
    RAVO_DEBUG("Dcutr receiver refused a stream over a direct connection",
               (peerId, shortLog(stream->peerId)));
    co_return;
  }
  const std::string source = sourceAddressOf(*stream);
  auto place = places_->acquire(stream->peerId, source);
  if (!place.slot) {
    refused(place.refused, source, stream->peerId);
    co_return;
  }
  // The exchange belongs to the protocol object, so that `stop` reaches it;
  // the stream handler only follows it.
  auto attempt = serve(stream, std::move(*place.slot));
  exchanges_.add(attempt);
  auto followed = join(attempt);
  co_await awaitFinished(followed);
  if (followed.cancelled()) {
    cancelSoon(baseOf(attempt));
    throw CancelledError();
  }
}

// `place` lives in the frame, so it is given back however the exchange ends.
Future<void, Raises<>> Dcutr::serve(Rc<Connection> stream,
                                    [[maybe_unused]] InboundSlots::Slot place) {
  Rc<Dcutr> self(this);
  auto run = exchange(self, stream);
  co_await awaitFinished(run);
}

void Dcutr::refused(const char* reason, const std::string& source, const PeerId& peer) {
  incCounter(exchangesRefused(), {reason});
  if (!refusalsLogged_.first(std::string(reason) + " " + source)) return;
  RAVO_INFO("Refusing Dcutr exchanges", (reason, std::string(reason)), (address, source),
            (peerId, shortLog(peer)), (perAddress, ExchangesPerAddress), (total, MaxExchanges));
}

}  // namespace ravo::dcutr
