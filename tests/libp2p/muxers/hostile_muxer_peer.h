// A hostile multiplexing peer over real sockets, as a host of its own would
// be: a TCP connection from its own loopback address (127.0.0.2, ...) under a
// fresh key, secured with Noise, on which it negotiates mplex or yamux and
// then writes frames it builds by hand, on stream ids of its own. Beside them
// a muxer of ours runs on the same connection: it declines every stream the
// node opens (identify's), unless given a handler that serves them, and
// carries the ping (`sync`) that tells when the node has handled every frame
// sent before it, since the node reads one connection's frames in order.
//
// Runs on the test's loop; the test keeps each peer until it has left.
#pragma once

#include <string>

#include "dravent/transports/stream.h"
#include "libp2p/multistream.h"
#include "libp2p/muxers/mplex/mplex.h"
#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/protocols/honest_pings.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/protocols/secure/noise.h"
#include "libp2p/stream/draventstream.h"
#include "libp2p/switch_support.h"
#include "libp2p/upgrademngrs/upgrade.h"
#include "libp2p/varint.h"
#include "libp2p/wire.h"

namespace ravo::testing {

enum class HostileMuxer { Mplex, Yamux };

class HostileMuxerPeer : public RcObject {
 public:
  // The ids of the streams written by hand start here, far from the muxer's.
  static constexpr uint32_t FirstOwnId = 1000001;

  // A fresh key (from `label`) connected from `fromIp` to `target`, with
  // `kind` agreed and the muxer of ours running; with `answer`, that serves
  // every stream the node opens.
  static Future<Rc<HostileMuxerPeer>> join(MultiAddress target, std::string fromIp,
                                           std::string label, HostileMuxer kind,
                                           StreamHandler answer = nullptr) {
    auto rng = testRng(label);
    PrivateKey key = PrivateKey::random(*rng);
    auto peer = makeRc<HostileMuxerPeer>();
    peer->kind_ = kind;
    EnumSet<SocketFlags> noDelay;
    noDelay.incl(SocketFlags::TcpNoDelay);
    auto socket = co_await connect(initTAddress(target).value(), DefaultStreamBufferSize, nullptr,
                                   initTAddress(fromIp, 0), noDelay);
    peer->raw_ = DraventStream::init(socket, Direction::Out);
    auto upgrade = makeRc<Upgrade>(makeRc<MultistreamSelect>(),
                                   std::vector<Rc<Secure>>{Noise::make(rng, std::move(key))});
    peer->secured_ = co_await upgrade->secure(peer->raw_, none());
    const std::string codec(kind == HostileMuxer::Mplex ? MplexCodec : YamuxCodec);
    if (!co_await MultistreamSelect::select(peer->secured_, codec))
      throw LPError("the node refused " + codec);
    if (kind == HostileMuxer::Mplex)
      peer->muxer_ = makeRc<Mplex>(peer->secured_, minutes(5), minutes(5), 200);
    else
      peer->muxer_ =
          makeRc<Yamux>(peer->secured_, 200, YamuxDefaultWindow, 1 << 22, minutes(5), minutes(5));
    if (answer)
      peer->muxer_->streamHandler = std::move(answer);
    else
      peer->muxer_->streamHandler = [](Rc<Connection> stream) { return declineEverything(stream); };
    peer->muxer_->handler = peer->muxer_->handle();
    co_return peer;
  }

  // Opens `streams` streams of its own. An mplex stream is named with
  // `nameBytes` bytes. With `dataBytes` > 0 each agrees on identify, whose
  // handler reads nothing after the proposal, and then sends `dataBytes`
  // more that nobody reads, in frames of at most `frameBytes`.
  Future<void> flood(int streams, int64_t nameBytes, int64_t dataBytes,
                     int64_t frameBytes = 64 << 10) {
    Rc<HostileMuxerPeer> self(this);
    for (int s = 0; s < streams; ++s) {
      const uint32_t id = nextId_;
      nextId_ += 2;
      Bytes proposal;
      if (dataBytes > 0) {
        appendLp(proposal, std::string(MSCodec) + "\n");
        appendLp(proposal, std::string(IdentifyCodec) + "\n");
      }
      co_await open(id, nameBytes, proposal);
      for (int64_t sent = 0; sent < dataBytes;) {
        const int64_t n = std::min(frameBytes, dataBytes - sent);
        co_await data(id, Bytes(static_cast<size_t>(n), 0x5a));
        sent += n;
      }
    }
  }

  // The node has handled every frame sent before this returns: it answered a
  // ping on a new stream, or reset that stream (it refuses streams past the
  // address's share), either of which it does in turn.
  Future<void> sync() {
    Rc<HostileMuxerPeer> self(this);
    Rc<Connection> stream = co_await muxer_->newStream();
    auto pinged = pingOn(stream);
    co_await awaitFinished(pinged);
    co_await stream->close();
    if (pinged.cancelled()) throw CancelledError();
    if (pinged.failed()) {
      try {
        std::rethrow_exception(pinged.error());
      } catch (const LPStreamResetError&) {
      }
    }
  }

  Future<void> leave() {
    Rc<HostileMuxerPeer> self(this);
    if (!muxer_) co_return;
    co_await muxer_->close();
    co_await raw_->close();
    co_await awaitFinished(muxer_->handler);
    muxer_ = nullptr;
  }

  const Rc<Connection>& connection() const { return secured_; }

 private:
  Future<void> pingOn(Rc<Connection> stream) {
    Rc<HostileMuxerPeer> self(this);
    bool agreed = co_await MultistreamSelect::select(stream, std::string(PingCodec));
    if (!agreed) throw LPError("the node refused ping");
    co_await pinger_->ping(stream);
  }

  static void appendLp(Bytes& out, const std::string& text) {
    auto length = Leb128<uint64_t>::toBytes(text.size());
    out.insert(out.end(), length.data.begin(), length.data.begin() + length.len);
    out.insert(out.end(), text.begin(), text.end());
  }

  // The stream's opening: an mplex New frame with its name (then the
  // proposal as data), or a yamux Data frame with Syn carrying the proposal.
  Future<void> open(uint32_t id, int64_t nameBytes, Bytes proposal) {
    Rc<HostileMuxerPeer> self(this);
    if (kind_ == HostileMuxer::Mplex) {
      co_await writeMsg(secured_, id, MessageType::New,
                        ByteView(Bytes(static_cast<size_t>(nameBytes), 'n')));
      if (!proposal.empty()) co_await data(id, std::move(proposal));
      co_return;
    }
    EnumSet<MsgFlags> syn{MsgFlags::Syn};
    auto header = YamuxHeader::data(id, static_cast<uint32_t>(proposal.size()), syn);
    co_await yamuxFrame(header, std::move(proposal));
  }

  Future<void> data(uint32_t id, Bytes payload) {
    Rc<HostileMuxerPeer> self(this);
    if (kind_ == HostileMuxer::Mplex) {
      co_await writeMsg(secured_, id, MessageType::MsgOut, ByteView(payload));
      co_return;
    }
    co_await yamuxFrame(YamuxHeader::data(id, static_cast<uint32_t>(payload.size())),
                        std::move(payload));
  }

  Future<void> yamuxFrame(YamuxHeader header, Bytes payload) {
    Rc<HostileMuxerPeer> self(this);
    auto wire = encode(header);
    Bytes frame(wire.begin(), wire.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    co_await secured_->write(std::move(frame));
  }

  HostileMuxer kind_ = HostileMuxer::Mplex;
  uint32_t nextId_ = FirstOwnId;
  Rc<Connection> raw_;
  Rc<Connection> secured_;
  Rc<Muxer> muxer_;
  Rc<Ping> pinger_ = Ping::create({}, testRng("hostile sync ping"));
};

}  // namespace ravo::testing
