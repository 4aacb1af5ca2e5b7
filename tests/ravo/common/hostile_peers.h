// `HostilePeers`: the peers of the tests that bound what a node holds for
// streams whose requests or replies do not move, over TCP, Noise and yamux.
// Each is a switch of ours on a 127.0.0.N of the test's choice that answers
// metadata and that the node dials, so that its streams count against that
// address; it opens its 10 streams of a service to the node and writes on
// each, never to read them. `queuedBytes` tells what the muxers of a switch
// still hold unsent: on the node, the replies nobody takes; on a hostile
// peer, what the node has not taken of its requests.
//
// Belongs to the test's loop; `stop` (or the test's end, before the node's
// switch stops) stops the peers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/source_address.h"
#include "libp2p/switch_support.h"
#include "ravo/ravo_metadata/protocol.h"

namespace ravo::testing {

// The bytes the yamux streams of a switch hold queued, not yet sent, by the
// source address of their connection.
struct Queued {
  std::map<std::string, int64_t> bySource;
  int64_t total = 0;
};

inline Queued queuedBytes(const Switch& sw) {
  Queued q;
  for (const auto& [peer, muxers] : sw.connManager->getConnections())
    for (const auto& muxer : muxers) {
      const std::string source = sourceAddressOf(*muxer->connection);
      for (const auto& stream : muxer->getStreams()) {
        auto* channel = dynamic_cast<YamuxChannel*>(stream.get());
        if (!channel) continue;
        for (const auto& e : channel->sendQueue) {
          const int64_t unsent = static_cast<int64_t>(e.bytes().size()) - e.sent;
          q.bySource[source] += unsent;
          q.total += unsent;
        }
      }
    }
  return q;
}

class HostilePeers {
 public:
  // The node's switch, set before the first `add`.
  Rc<Switch> node;
  std::vector<Rc<Switch>> peers;
  // The streams `floodShared` opened, kept open.
  std::vector<Rc<Connection>> opened;

  // A peer on `host` that answers metadata, connected to by the node.
  Rc<Switch> add(const std::string& label, const std::string& host) {
    auto sw = testSwitch(SwitchOptions{label, true, {"yamux"}, 1, 50, host});
    auto metadata = RavoMetadata::create(1, [] { return std::vector<uint16_t>{0}; });
    waitFor(metadata->start());
    sw->mount(metadata);
    waitFor(sw->start());
    peers.push_back(sw);
    waitFor(node->connect(sw->peerInfo->peerId, sw->peerInfo->addrs, false));
    return sw;
  }

  // Opens `peer`'s 10 streams of `codec` to the node and writes `request` on
  // each, never to read them. A stream the node refuses at once is reset, and
  // its write may fail.
  void flood(Switch& peer, std::string_view codec, const Bytes& request,
             std::vector<Rc<Connection>>& streams) {
    for (int s = 0; s < 10; ++s) {
      streams.push_back(dial(peer, codec));
      auto written = streams.back()->writeLp(request);
      pollFor(baseOf(written));
    }
  }

  // Opens `peer`'s 10 streams of `codec` to the node and writes `before`,
  // then `frame`, on each, never to read them; the frame's bytes are shared,
  // so that what the process holds for them is the node's. `writes` gets the
  // writes, which end once the node has taken the bytes.
  void floodShared(Switch& peer, std::string_view codec, const Rc<LpFrame>& frame,
                   std::vector<Future<void>>& writes, Bytes before = {}) {
    for (int s = 0; s < 10; ++s) {
      auto stream = dial(peer, codec);
      writes.push_back(writeOn(stream, before, frame));
      opened.push_back(std::move(stream));
    }
  }

  void stop() {
    for (auto& p : peers) waitFor(p->stop());
    peers.clear();
    opened.clear();
  }

 private:
  Rc<Connection> dial(Switch& peer, std::string_view codec) {
    return waitFor(peer.dial(node->peerInfo->peerId, node->peerInfo->addrs, std::string(codec)));
  }

  static Future<void> writeOn(Rc<Connection> stream, Bytes before, Rc<LpFrame> frame) {
    if (!before.empty()) co_await stream->write(std::move(before));
    co_await stream->writeFrame(frame);
  }
};

}  // namespace ravo::testing
