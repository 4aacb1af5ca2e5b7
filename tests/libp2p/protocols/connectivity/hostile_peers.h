// `HostilePeers`: the peer ids of hostile hosts, over real sockets, for the
// tests of servers that a host must not keep to itself. Each id has a socket
// of its own from its host's address (127.0.0.N stands for a host) to the
// server, secured and multiplexed by our own upgrade, with nothing mounted, so
// that every stream the server opens (identify's) is declined. Each id keeps
// a few exchanges going on streams of one protocol: it writes its request,
// reads whatever comes until the server ends the stream, pauses briefly and
// asks again, so that it always has requests in.
//
// Belongs to the test's loop; the test calls `end`, which closes every
// connection it opened, before its switches stop.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "libp2p/multistream.h"
#include "libp2p/stream/draventstream.h"
#include "libp2p/switch_support.h"
#include "libp2p/upgrademngrs/muxedupgrade.h"
#include "libp2p/wire.h"

namespace ravo::testing {

// The connection of `label`'s key from `host` to the first address of `server`.
inline Future<Rc<Muxer>> connectFrom(std::string host, Rc<Switch> server, std::string label) {
  auto target = initTAddress(server->peerInfo->addrs.at(0)).value();
  auto socket = co_await connect(target, DefaultStreamBufferSize, nullptr, initTAddress(host, 0));
  Rc<Connection> raw = DraventStream::init(socket, Direction::Out);
  auto upgrade =
      makeRc<MuxedUpgrade>(std::vector<MuxerProvider>{yamuxProvider()},
                           std::vector<Rc<Secure>>{testNoise(label)}, makeRc<MultistreamSelect>());
  co_return co_await upgrade->upgrade(raw, some(server->peerInfo->peerId));
}

// Keeps in `*most` the most that `sample` gave, asked every millisecond until
// cancelled: how full a room was at its fullest while places in it come and
// go, which a look at one moment can miss.
inline Future<void, Raises<>> watchMost(std::function<size_t()> sample, size_t* most) {
  for (;;) {
    *most = std::max(*most, sample());
    auto pause = sleepAsync(milliseconds(1));
    co_await awaitFinished(pause);
    if (pause.cancelled()) co_return;
  }
}

class HostilePeers {
 public:
  struct Exchange {
    std::string codec;
    Bytes request;  // written length-prefixed
    int64_t maxMessage;
  };

  // A peer id `label` from `host`, keeping `streams` exchanges going.
  void add(const std::string& host, const Rc<Switch>& server, const std::string& label,
           Exchange exchange, int streams) {
    auto muxer = waitFor(connectFrom(host, server, label));
    muxers.push_back(muxer);
    for (int s = 0; s < streams; ++s) asking.add(keepExchanging(muxer, exchange));
    streamCount += streams;
  }
  // Stops asking; the connections stay open, and nothing of them answers.
  void stopAsking() { waitFor(asking.cancelAndWaitAll()); }
  void end() {
    stopAsking();
    for (auto& m : muxers) waitFor(m->close());
    muxers.clear();
    streamCount = 0;
    answered = 0;
  }

  std::vector<Rc<Muxer>> muxers;
  int64_t streamCount = 0;
  // Exchanges in which the server wrote anything back (a refusal counts).
  int64_t answered = 0;

 private:
  // Whether anything came before the server ended the stream.
  static Future<bool> exchangeOnce(Rc<Muxer> muxer, Exchange exchange) {
    Rc<Connection> stream = co_await muxer->newStream();
    if (!co_await MultistreamSelect::select(stream, exchange.codec))
      throw LPError(exchange.codec + " not agreed");
    co_await stream->writeLp(std::move(exchange.request));
    bool any = false;
    for (;;) {
      auto message = stream->readLp(exchange.maxMessage);
      co_await awaitFinished(message);
      if (message.cancelled()) throw CancelledError();
      if (!message.completed()) break;
      any = true;
    }
    co_await stream->close();
    co_return any;
  }

  Future<void, Raises<>> keepExchanging(Rc<Muxer> muxer, Exchange exchange) {
    for (;;) {
      auto once = exchangeOnce(muxer, exchange);
      co_await awaitFinished(once);
      if (once.cancelled()) co_return;
      if (once.completed() && once.value()) ++answered;
      auto pause = sleepAsync(milliseconds(20));
      co_await awaitFinished(pause);
      if (pause.cancelled()) co_return;
    }
  }

  TaskSet asking;
};

}  // namespace ravo::testing
