// `ScriptedPeer`: the far side of a light protocol in a client's tests. Mounted
// on one of our switches under a protocol id, it reads a given number of
// length-prefixed frames from each incoming stream (each at most `maxFrame`
// bytes) and then does what its script says: writes frames, announces a length
// and sends nothing after it, writes raw bytes, or nothing; holds the stream
// open without a word until the test releases it; and closes or resets it. It
// records what each stream carried, so a test can check the client's requests
// and that the client ended its side.
//
// Belongs to the loop of the thread that made it, like the switch it is
// mounted on; the switch's stop ends every stream it still serves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravent/asyncsync.h"
#include "foundation/bytes.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/protocols/protocol.h"

namespace ravo::testing {

class ScriptedPeer : public LPProtocol {
 public:
  // How a stream ends once the reply has been written.
  enum class End : uint8_t {
    // Our side closed, then the remote's end awaited.
    Close,
    // Reset: the remote's reads and writes fail.
    Reset,
  };

  struct Reply {
    // Written length-prefixed, in order.
    std::vector<Bytes> frames;
    // Then a length prefix announcing this many bytes, none of which follow.
    std::optional<uint64_t> announce;
    // Then these bytes as they are.
    Bytes raw;
    // Then held open, nothing more read or written, until `release` (or the
    // switch's stop).
    bool stall = false;
    End end = End::Close;
  };
  static Reply sending(std::vector<Bytes> frames) {
    Reply r;
    r.frames = std::move(frames);
    return r;
  }
  static Reply announcing(uint64_t length) {
    Reply r;
    r.announce = length;
    return r;
  }
  static Reply ending(End end) {
    Reply r;
    r.end = end;
    return r;
  }
  static Reply stalling(End then = End::Close) {
    Reply r;
    r.stall = true;
    r.end = then;
    return r;
  }

  // What one stream carried.
  struct StreamRecord {
    std::vector<Bytes> frames;
    // Why reading the frames stopped short (empty when all were read).
    std::string readError;
    // The remote ended its side after the reply (`End::Close` only).
    bool remoteEnded = false;
  };

  // Frames read from each stream before the reply.
  int framesToRead = 1;
  int64_t maxFrame = 1 << 20;
  // The reply of every stream, unless `respond` is set.
  Reply reply;
  // Chooses each stream's reply from the frames it carried.
  std::function<Reply(const std::vector<Bytes>& frames)> respond;

  // One per stream, in the order the streams came; `finished` counts those
  // whose handling is over. A test may clear the list: a stream still being
  // served keeps its record.
  std::vector<std::shared_ptr<StreamRecord>> streams;
  int finished = 0;

  explicit ScriptedPeer(std::string protocolId) {
    setHandler([this](Rc<Connection> conn, std::string) { return serve(std::move(conn)); });
    setCodec(std::move(protocolId));
    // Tests open many streams to one peer; the default limit would refuse them.
    setMaxIncomingStreams(1000);
  }

  // The varint length prefix of a frame of `n` bytes, for tests that frame by
  // hand what a peer sends.
  static Bytes lengthPrefix(uint64_t n) {
    Bytes out;
    for (; n >= 0x80; n >>= 7) out.push_back(static_cast<uint8_t>(n | 0x80));
    out.push_back(static_cast<uint8_t>(n));
    return out;
  }

  // Ends the stall of the streams stalled so far; later ones stall again.
  void release() {
    unstall_->fire();
    unstall_->clear();
  }

 private:
  Rc<AsyncEvent> unstall_ = makeRc<AsyncEvent>();

  Future<void> serve(Rc<Connection> conn) {
    Rc<ScriptedPeer> self(this);
    auto record = std::make_shared<StreamRecord>();
    streams.push_back(record);
    Reply answer = reply;
    bool failed = false;
    try {
      for (int i = 0; i < framesToRead; ++i) {
        Bytes frame = co_await conn->readLp(maxFrame);
        record->frames.push_back(std::move(frame));
      }
      if (respond) answer = respond(record->frames);
      for (auto& frame : answer.frames) co_await conn->writeLp(std::move(frame));
      if (answer.announce) co_await conn->write(lengthPrefix(*answer.announce));
      if (!answer.raw.empty()) co_await conn->write(answer.raw);
    } catch (const LPStreamError& e) {
      record->readError = e.msg();
      failed = true;
    }
    if (!failed && answer.stall) co_await unstall_->wait();
    if (!failed && answer.end == End::Reset) {
      co_await resetStream(conn);
    } else {
      co_await conn->closeWrite();
      uint8_t scratch[256];
      try {
        while (co_await conn->readOnce(scratch, sizeof scratch) > 0) {
        }
        record->remoteEnded = true;
      } catch (const LPStreamEOFError&) {
        record->remoteEnded = true;
      } catch (const LPStreamError&) {
      }
      co_await conn->close();
    }
    ++finished;
  }
};

}  // namespace ravo::testing
