// The two sides of the hostile-peer tests of the pub/sub routers: a node of
// ours listening on TCP at a loopback address of its own, with the relay's
// gossip router (`RelayAt`), and a hostile pub/sub peer (`HostilePeer`).
//
// A hostile pub/sub peer over real sockets, as a host of its own would be: a
// TCP connection from its own loopback address (127.0.0.2, 127.0.0.3, ...)
// under a fresh key, secured with Noise and multiplexed with yamux, on which
// it opens one meshsub stream (and more on request) and writes the RPC frames
// it is given, built by hand. It refuses every stream the node opens
// (identify, the node's send stream), so it only ever talks; or, holding, it
// agrees to the node's pub/sub streams and never reads them, as a peer that
// stopped reading would. `leave` closes its connection, and the node sees the
// peer leave.
//
// Runs on the test's loop; the test keeps each peer until it has left.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dravent/transports/stream.h"
#include "libp2p/multistream.h"
#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/protocols/pubsub/relay_params.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"
#include "libp2p/protocols/secure/noise.h"
#include "libp2p/stream/draventstream.h"
#include "libp2p/switch_support.h"
#include "libp2p/upgrademngrs/upgrade.h"
#include "libp2p/wire.h"

namespace ravo::testing {

// A switch of ours over TCP at `host` with a gossip router of the relay's
// settings, `params` and frame limit, and a handler that takes every payload.
struct RelayAt {
  Rc<Switch> sw;
  Rc<GossipSub> router;
  TopicHandler handler{[](std::string, Bytes) { return Future<void>::completedVoid(); }};

  RelayAt(const std::string& label, const std::string& host, GossipSubParams params = relayParams(),
          int64_t maxFrame = DefaultMaxMessageSize) {
    SwitchOptions o;
    o.label = label;
    o.tcp = true;
    o.host = host;
    sw = testSwitch(o);
    PubSubSettings settings = relaySettings();
    settings.maxMessageSize = maxFrame;
    settings.rng = testRng(label + " router");
    router = PubSub::create<GossipSub>(*sw, std::move(settings), std::move(params));
    sw->mount(router);
  }
  // With the relay's score parameters, as the relay subscribes.
  void subscribe(const std::string& topic) {
    ASSERT_TRUE(router->setTopicParams(topic, relayTopicParams()).isOk());
    router->subscribe(topic, handler);
  }
  const PeerId& id() const { return sw->peerInfo->peerId; }
};

class HostilePeer : public RcObject {
 public:
  PeerId id;

  // A fresh key (from `label`) connected from `fromIp` to `target`, with its
  // meshsub stream open unless `opensStream` is false; with
  // `holdsSendStreams`, it takes the node's pub/sub streams and reads nothing
  // of them; with `answer`, that serves every stream the node opens.
  static Future<Rc<HostilePeer>> join(MultiAddress target, std::string fromIp, std::string label,
                                      bool holdsSendStreams = false, bool opensStream = true,
                                      StreamHandler answer = nullptr) {
    auto rng = testRng(label);
    PrivateKey key = PrivateKey::random(*rng);
    auto peer = makeRc<HostilePeer>();
    peer->id = PeerId::init(key).value();
    EnumSet<SocketFlags> noDelay;
    noDelay.incl(SocketFlags::TcpNoDelay);
    auto socket = co_await connect(initTAddress(target).value(), DefaultStreamBufferSize, nullptr,
                                   initTAddress(fromIp, 0), noDelay);
    peer->raw_ = DraventStream::init(socket, Direction::Out);
    auto upgrade = makeRc<Upgrade>(makeRc<MultistreamSelect>(),
                                   std::vector<Rc<Secure>>{Noise::make(rng, std::move(key))});
    Rc<Connection> secured = co_await upgrade->secure(peer->raw_, none());
    if (!co_await MultistreamSelect::select(secured, std::string("/yamux/1.0.0")))
      throw LPError("the node refused yamux");
    auto muxer = makeRc<Yamux>(secured, 200, YamuxDefaultWindow, 1 << 22, minutes(5), minutes(5));
    if (answer) {
      muxer->streamHandler = std::move(answer);
    } else if (holdsSendStreams) {
      Rc<HostilePeer> held = peer;
      muxer->streamHandler = [held](Rc<Connection> stream) { return held->hold(stream); };
    } else {
      muxer->streamHandler = [](Rc<Connection> stream) { return declineEverything(stream); };
    }
    muxer->handler = muxer->handle();
    peer->muxer_ = muxer;
    if (!opensStream) co_return peer;
    peer->stream_ = co_await muxer->newStream();
    if (!co_await MultistreamSelect::select(peer->stream_, std::string("/meshsub/1.1.0")))
      throw LPError("the node refused meshsub");
    co_return peer;
  }

  // One RPC as one frame.
  Future<void> send(const RPCMsg& rpc) { return send(encodeRpcMsg(rpc, false)); }
  // A frame encoded beforehand: a host that shares the node's loop makes its
  // frames before it times the node.
  Future<void> send(Bytes frame) {
    Rc<HostilePeer> self(this);
    co_await stream_->writeLp(std::move(frame));
  }

  // A further meshsub stream of the peer's connection.
  Future<Rc<Connection>> openStream() { return openStream("/meshsub/1.1.0"); }
  // A stream of the peer's connection for `protocol`, as a client of one of
  // the node's services opens it.
  Future<Rc<Connection>> openStream(std::string protocol) {
    Rc<HostilePeer> self(this);
    auto stream = co_await muxer_->newStream();
    if (!co_await MultistreamSelect::select(stream, protocol))
      throw LPError("the node refused " + protocol);
    co_return stream;
  }

  // The node's streams the peer agreed to and holds unread.
  size_t heldStreams() const { return held_.size(); }

  // SUBSCRIBE entries for the `count` topics `topic(i)` makes, packed in
  // order into frames of at most `maxFrame` bytes, each made as it is sent,
  // and of no more entries than a router looks at in one RPC.
  Future<void> subscribe(int count, std::function<std::string(int)> topic, int64_t maxFrame) {
    Rc<HostilePeer> self(this);
    RPCMsg frame;
    int64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
      std::string name = topic(i);
      // The entry's fields and lengths take at most 16 bytes more.
      const auto entry = static_cast<int64_t>(name.size()) + 16;
      if (!frame.subscriptions.empty() &&
          (bytes + entry > maxFrame - 16 ||
           static_cast<int64_t>(frame.subscriptions.size()) == DefaultTopicsHigh)) {
        co_await send(frame);
        frame.subscriptions.clear();
        bytes = 0;
      }
      frame.subscriptions.push_back(SubOpts{true, std::move(name)});
      bytes += entry;
    }
    if (!frame.subscriptions.empty()) co_await send(frame);
  }

  Future<void> leave() {
    Rc<HostilePeer> self(this);
    if (!muxer_) co_return;
    for (auto& [stream, until] : held_)
      if (!until.finished()) until.complete();
    co_await muxer_->close();
    co_await raw_->close();
    co_await awaitFinished(muxer_->handler);
    // A holding peer's handler keeps the peer.
    muxer_->streamHandler = nullptr;
    muxer_ = nullptr;
  }

 private:
  // Agrees to any pub/sub protocol the node proposes, then holds the stream
  // until the peer leaves.
  Future<void, Raises<>> hold(Rc<Connection> stream) {
    Rc<HostilePeer> self(this);
    auto agreed = MultistreamSelect::handle(
        stream, std::vector<std::string>{"/jiv/ravo/relay/2.0.0", "/meshsub/1.2.0",
                                         "/meshsub/1.1.0", "/meshsub/1.0.0"});
    co_await awaitFinished(agreed);
    if (agreed.completed() && !agreed.value().empty()) {
      auto until = Future<void>::init("held pub/sub stream");
      held_.emplace_back(stream, until);
      co_await awaitFinished(until);
    }
    co_await stream->close();
  }

  std::vector<std::pair<Rc<Connection>, Future<void>>> held_;
  Rc<Connection> raw_;
  Rc<Muxer> muxer_;
  Rc<Connection> stream_;
};

// Each of `askers` still connected to `router` asks by IWANT, `rounds` times,
// for the next `perIWant` of `offered`, which the router is made to believe
// it offered the asker (in its record of IHAVEs sent), so it answers them all.
inline void askByIWant(PubSub& router, const std::vector<Rc<HostilePeer>>& askers,
                       const std::vector<MessageId>& offered, int rounds, int perIWant) {
  for (int w = 0; w < rounds; ++w)
    for (const auto& host : askers) {
      Rc<PubSubPeer>* known = router.peers.find(host->id);
      if (known == nullptr || (*known)->disconnected) continue;
      ControlIWant iwant;
      for (int i = w * perIWant; i < (w + 1) * perIWant; ++i) {
        (*known)->sentIHaves.front().insert(offered[static_cast<size_t>(i)]);
        iwant.messageIDs.push_back(offered[static_cast<size_t>(i)]);
      }
      RPCMsg asking;
      asking.control = ControlMessage{};
      asking.control->iwant = {iwant};
      (void)waitFor(withTimeout(host->send(asking), seconds(30)));
    }
}

}  // namespace ravo::testing
