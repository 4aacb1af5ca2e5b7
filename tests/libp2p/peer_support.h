// Helpers of the peer store, identify and ping tests: a local peer with its
// identity card, identify protocol, negotiator and peer store; bridged stream
// pairs that know their peers; and `PairMuxer`, two in-process multiplexers
// whose streams are bridged pairs, so that a connection between two test peers
// behaves as a multiplexed connection does for the protocols on it.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravent/dravent.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/key_test_support.h"
#include "libp2p/multistream.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/peerinfo.h"
#include "libp2p/peerstore.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/stream/bridgestream.h"

namespace ravo::testing {

inline MultiAddress ma(const std::string& text) {
  auto r = MultiAddress::init(text);
  EXPECT_TRUE(r.isOk()) << text;
  return r.isOk() ? r.value() : MultiAddress();
}

inline std::vector<std::string> texts(const std::vector<MultiAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(toString(a));
  return out;
}

// "" for a completed future, else "<class>: <message>"; drives the loop first.
template <class F>
std::string outcome(const F& fut) {
  pollFor(baseOf(fut));
  if (fut.cancelled()) return "cancelled";
  if (!fut.error()) return "";
  return std::string(ravo::errorName(fut.error())) + ": " + errorMsg(fut.error());
}

// How many captured text lines hold `message`.
inline size_t loggedLines(const LogCapture& capture, std::string_view message) {
  auto lines = capture.text();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& l) { return l.find(message) != std::string::npos; }));
}

// Whether a captured text line holds `message`.
inline bool logged(const LogCapture& capture, std::string_view message) {
  return loggedLines(capture, message) > 0;
}

// A local peer: keys, identity card (announced addresses and signed record
// made by `update`), identify, a negotiator with identify mounted, and a peer
// store.
struct TestPeer {
  HmacDrbgRef rng;
  PrivateKey key;
  Rc<PeerInfo> info;
  Rc<Identify> identify;
  Rc<MultistreamSelect> ms = makeRc<MultistreamSelect>();
  Rc<PeerStore> store;

  explicit TestPeer(const std::string& label, std::vector<std::string> listen = {},
                    std::vector<std::string> protocols = {}, std::string agent = "",
                    bool sendSignedPeerRecord = true, int64_t capacity = 1000)
      : rng(testRng(label)), key(PrivateKey::random(*rng)) {
    std::vector<MultiAddress> addrs;
    for (const auto& a : listen) addrs.push_back(ma(a));
    info = PeerInfo::create(key, addrs, std::move(protocols), "", std::move(agent));
    waitFor(update(info));
    identify = Identify::create(info, sendSignedPeerRecord);
    ms->addHandler(identify->codecs, identify);
    store = PeerStore::create(identify, capacity);
  }
  const PeerId& id() const { return info->peerId; }
};

// A bridged pair seen from two peers: `local` is this node's end, whose remote
// is `remotePeer`, seen at `remoteAddr`; `remote` the other end.
struct StreamPair {
  Rc<BridgeStream> local;
  Rc<BridgeStream> remote;
};
inline StreamPair streamPair(const PeerId& localPeer, const PeerId& remotePeer,
                             Opt<MultiAddress> localAddr = none(),
                             Opt<MultiAddress> remoteAddr = none()) {
  auto [a, b] = bridgedConnections(true, Direction::Out, Direction::In);
  a->peerId = remotePeer;
  a->observedAddr = remoteAddr;
  b->peerId = localPeer;
  b->observedAddr = localAddr;
  return {a, b};
}

// Serves one incoming stream with the negotiator; a cancellation (how the
// muxer stops its tasks) ends it quietly.
inline Future<void, Raises<>> serveStream(Rc<MultistreamSelect> ms, Rc<Connection> stream) {
  auto served = ms->handle(stream);
  co_await awaitFinished(served);
}

// One side of an in-process multiplexed connection. Every stream it opens is a
// bridged pair whose far end goes to the other side's `streamHandler`; each
// end carries its side's remote peer and address from `connection`.
class PairMuxer : public Muxer {
 public:
  PairMuxer* other = nullptr;
  TaskSet tasks;
  // What the next `newStream` does instead of opening one.
  bool yieldNoStream = false;
  bool failNewStream = false;

  ~PairMuxer() override {
    if (other) other->other = nullptr;
  }

  Future<Rc<Connection>, NewStreamErrors> newStream(std::string, bool) override {
    if (failNewStream) {
      auto f = Future<Rc<Connection>, NewStreamErrors>::init("PairMuxer.newStream");
      f.fail(MuxerError("no stream for you"));
      return f;
    }
    if (yieldNoStream || other == nullptr)
      return Future<Rc<Connection>, NewStreamErrors>::completedWith(Rc<Connection>());
    auto [mine, theirs] = bridgedConnections(true, Direction::Out, Direction::In);
    mine->peerId = connection->peerId;
    mine->observedAddr = connection->observedAddr;
    theirs->peerId = other->connection->peerId;
    theirs->observedAddr = other->connection->observedAddr;
    if (other->streamHandler) other->tasks.add(other->streamHandler(theirs));
    return Future<Rc<Connection>, NewStreamErrors>::completedWith(Rc<Connection>(mine));
  }

  std::vector<Rc<Connection>> getStreams() override { return {}; }

  // Closes the connection and waits for the streams it handed to its handler.
  Future<void, Raises<>> shutdown() {
    Rc<PairMuxer> self(this);
    co_await tasks.cancelAndWaitAll();
    co_await connection->close();
  }
};

// Muxers of a connection between `a` (seen by b at `addrOfA`) and `b` (seen by
// a at `addrOfB`); each side's incoming streams go to its negotiator.
inline std::pair<Rc<PairMuxer>, Rc<PairMuxer>> muxedPair(TestPeer& a, TestPeer& b,
                                                         Opt<MultiAddress> addrOfA = none(),
                                                         Opt<MultiAddress> addrOfB = none()) {
  StreamPair conn = streamPair(a.id(), b.id(), addrOfA, addrOfB);
  auto muxA = makeRc<PairMuxer>();
  auto muxB = makeRc<PairMuxer>();
  muxA->connection = conn.local;
  muxB->connection = conn.remote;
  muxA->other = muxB.get();
  muxB->other = muxA.get();
  Rc<MultistreamSelect> msA = a.ms, msB = b.ms;
  muxA->streamHandler = [msA](Rc<Connection> s) { return serveStream(msA, std::move(s)); };
  muxB->streamHandler = [msB](Rc<Connection> s) { return serveStream(msB, std::move(s)); };
  return {muxA, muxB};
}

}  // namespace ravo::testing
