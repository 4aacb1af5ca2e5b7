// The exit side's two small stream pieces. `MixReplyConnection` is the
// write-only connection into which the exit layer writes a destination's answer:
// a write hands the bytes, with the reply blocks (SURBs) of the message being
// answered, to the reply dispatch that sends them back to the anonymous sender.
// `readLp` builds the read behaviour with which an exit reads a destination's
// length-prefixed answer for a codec.
//
// A connection belongs to the loop of the thread that made it, like any stream;
// the dispatch closure must keep alive whatever it sends through. The connection
// is not an open stream of the node (no peer, no socket, never counted).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/dravent.h"
#include "foundation/bytes.h"
#include "libp2p/stream/connection.h"
#include "mix/fragmentation.h"
#include "mix/serialization.h"

namespace ravo::mix {

// How an exit reads a destination's answer from the stream it opened there.
using DestReadBehaviorCb = std::function<Future<Bytes, LPStreamErrors>(Rc<Connection>)>;
// Sends the answer back through every SURB; the writer waits for all of it.
using MixReplyDialer = std::function<Future<void, LPStreamErrors>(std::vector<SURB>, Bytes)>;

class MixReplyConnection : public Connection {
 public:
  // The SURBs that came with the message being answered, in the sender's order.
  std::vector<SURB> surbs;
  MixReplyDialer mixReplyDialer;

  static Rc<MixReplyConnection> make(std::vector<SURB> surbs, MixReplyDialer dialer);

  // Nothing to count or monitor.
  void initStream() override {}
  // Every read and both length-prefixed writes fail at once with their text.
  Future<void, LPStreamErrors> readExactly(uint8_t* pbytes, int64_t nbytes) override;
  Future<std::string, LPStreamErrors> readLine(int64_t limit = 0, std::string sep = "\r\n") override;
  Future<uint64_t, LPStreamErrors> readVarint() override;
  Future<Bytes, LPStreamErrors> readLp(int64_t maxSize) override;
  // The dispatch's own future for at most 3962 bytes (what one chunk carries);
  // "exceeds max msg size of 3962 bytes" for more, without dispatching. Every
  // write dispatches again: the exit writes once.
  Future<void, LPStreamErrors> write(Bytes msg) override;
  Future<void, LPStreamErrors> writeLp(Bytes msg) override;
  Future<void, LPStreamErrors> writeLp(std::string_view msg);
  // Wakes `join`; nothing else to release, and the SURBs stay.
  Future<void, Raises<>> closeImpl() override;
};

// Reads one length-prefixed message of at most `maxSize` bytes (no limit when
// negative) from the destination's stream; its errors pass through.
DestReadBehaviorCb readLp(int64_t maxSize);

}  // namespace ravo::mix
