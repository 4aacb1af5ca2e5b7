// The lightpush tests' nodes and peers: `LightNode` (a switch of ours on TCP
// at its own 127.0.0.N, its peer manager and, when asked, the real relay),
// the raw steps a bad client plays on a stream of a given protocol (the bad
// services are the shared `ScriptedPeer`), recording publish observers, and the
// fixture that stops them all and checks that nothing stays open.
#pragma once

// Ahead of the switch helpers: the pub/sub helpers it brings call the
// runtime's `errorName`, which the transport helpers' template of that name
// would hide were it declared first.
#include "ravo/ravo_relay/relay_support.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/quillspire/log_test_support.h"
#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/switch_support.h"
#include "ravo/common/scripted_peer.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/peer_manager/pm_fixture.h"
#include "ravo/ravo_lightpush/common.h"
#include "ravo/ravo_relay/protocol.h"

namespace ravo::testing {

inline RavoMessage lpMessage(std::string_view payload, int64_t timestamp = 5,
                             std::string contentTopic = "/test/1/lightpush/proto") {
  return ravoMessage(payload, timestamp, std::move(contentTopic));
}

struct LightNode {
  TestClocks clocks;
  Rc<Switch> sw;
  Rc<PeerManager> pm;
  Rc<RavoRelay> relay;

  LightNode(const std::string& label, const std::string& host, bool withRelay = false,
            int64_t maxMessageSize = DefaultMaxMessageSize) {
    SwitchOptions o;
    o.label = label;
    o.tcp = true;
    o.host = host;
    sw = testSwitch(o);
    pm = PeerManager::init(sw, testParams(&clocks, label)).value();
    if (withRelay) {
      relay = RavoRelay::create(*sw, maxMessageSize).value();
      sw->mount(relay);
    }
  }
  const PeerId& id() const { return sw->peerInfo->peerId; }
  Rc<RemotePeerInfo> info() const { return RemotePeerInfo::init(id(), sw->peerInfo->addrs); }
};

// A step the scripted peer plays on its stream.
struct RawStep {
  enum Kind { Bytes_, HalfClose, Reset, Stall } kind = Bytes_;
  Bytes bytes;
};
inline RawStep rawBytes(Bytes b) {
  return RawStep{RawStep::Bytes_, std::move(b)};
}
inline RawStep halfClose() {
  return RawStep{RawStep::HalfClose, {}};
}
inline RawStep resetStream() {
  return RawStep{RawStep::Reset, {}};
}
inline RawStep stall() {
  return RawStep{RawStep::Stall, {}};
}

// Plays the steps, then reads what comes back until the end of the stream (or
// a reset). The stream is closed at the end; a stall waits until cancelled.
inline Future<Bytes> playSteps(Rc<Connection> conn, std::vector<RawStep> steps) {
  Bytes back;
  for (auto& s : steps) {
    if (s.kind == RawStep::Bytes_) {
      auto writing = conn->write(s.bytes);
      co_await awaitFinished(writing);
    } else if (s.kind == RawStep::HalfClose) {
      auto closing = conn->closeWrite();
      co_await closing;
    } else if (s.kind == RawStep::Reset) {
      auto* channel = dynamic_cast<YamuxChannel*>(conn.get());
      auto resetting = channel ? channel->reset(true) : conn->close();
      co_await resetting;
      co_return back;
    } else {
      auto sleeping = sleepAsync(seconds(3600));
      co_await awaitFinished(sleeping);
    }
  }
  uint8_t buf[4096];
  for (;;) {
    auto read = conn->readOnce(buf, sizeof buf);
    co_await awaitFinished(read);
    if (!read.completed() || read.value() == 0) break;
    back.insert(back.end(), buf, buf + read.value());
  }
  auto closing = conn->close();
  co_await closing;
  co_return back;
}

// A bad service's reply: a length prefix announcing `length` bytes, then
// `raw`, fewer than announced.
inline ScriptedPeer::Reply announcingThen(uint64_t length, Bytes raw) {
  auto r = ScriptedPeer::announcing(length);
  r.raw = std::move(raw);
  return r;
}

// How many streams of any kind this thread has opened so far.
inline uint64_t connectionsOpened() {
  return getThreadDispatcher().counters["Connection"].opened;
}

// What a push came to: its result as `describe` writes it, or "throws " and
// the name of the error it failed with ("throws MaxSizeError").
template <typename T, typename Describe>
std::string outcomeOf(Future<T> pushing, Describe describe) {
  while (!pushing.finished()) poll();
  if (pushing.completed()) return describe(pushing.value());
  if (pushing.cancelled()) return "cancelled";
  try {
    std::rethrow_exception(pushing.error());
  } catch (const LPStreamError& e) {
    return std::string("throws ") + e.name();
  } catch (const std::exception& e) {
    return std::string("throws ") + e.what();
  }
}

struct RecordingObserver : PublishObserver {
  std::vector<std::pair<std::string, RavoMessage>> told;
  void onMessagePublished(const PubsubTopic& topic, const RavoMessage& msg) override {
    told.emplace_back(topic, msg);
  }
};

inline Bytes framed(Bytes payload) {
  Bytes out = ScriptedPeer::lengthPrefix(payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The payload of one length-prefixed frame.
inline Bytes unframed(const Bytes& frame) {
  size_t i = 0;
  while (i < frame.size() && (frame[i] & 0x80)) ++i;
  return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1, frame.size())),
               frame.end());
}

class LightpushTest : public SwitchTest {
 protected:
  std::vector<std::unique_ptr<LightNode>> nodes;
  LightNode& node(const std::string& label, const std::string& host, bool withRelay = false,
                  int64_t maxMessageSize = DefaultMaxMessageSize) {
    nodes.push_back(std::make_unique<LightNode>(label, host, withRelay, maxMessageSize));
    waitFor(nodes.back()->sw->start());
    return *nodes.back();
  }
  // A raw stream of `proto` from `from` to `to`.
  Rc<Connection> rawStream(LightNode& from, LightNode& to, const std::string& proto) {
    return waitFor(from.sw->dial(to.id(), to.sw->peerInfo->addrs, proto));
  }
  void TearDown() override {
    for (auto& n : nodes) {
      waitFor(n->pm->close());
      if (n->relay) waitFor(n->relay->stopRelay());
      waitFor(n->sw->stop());
      // A mounted service holds the peer manager, which holds the switch,
      // which keeps its mounted protocols after stop: let go of them here.
      n->sw->ms->handlers.clear();
    }
    steps(5);
    nodes.clear();
    SwitchTest::TearDown();
  }
};

}  // namespace ravo::testing
