// `MixEntryConnection`: a stream to a destination protocol through the mixnet,
// for a local protocol that speaks to streams. Every write is one anonymous send
// to the fixed destination and codec; reads are served from the first answer
// that comes back through the sends' reply blocks (SURBs).
//
// The answer travels without framing, as the exit read it. For a codec whose
// exit behaviour reads one length-prefixed message, the connection puts the
// prefix back, so the reader's `readLp` reads what the destination wrote.
// Closing drops the credentials of the connection's sends and ends a waiting
// read with `LPStreamClosedError`; a connection that expects no answer reads as
// ended at once.
//
// Belongs to the loop of the mix protocol object, which it keeps alive; its sends
// and its reply task belong to that object's tasks, so the object's `stop` ends
// them. No socket under it: it is never counted as an open stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dravent/dravent.h"
#include "libp2p/stream/connection.h"
#include "mix/mix_protocol.h"

namespace ravo::mix {

struct MixParameters {
  Opt<bool> expectReply;
  Opt<uint8_t> numSurbs;
};

class MixEntryConnection : public Connection {
 public:
  MixDestination destination;
  std::string codec;
  MixParameters params;

  static Rc<MixEntryConnection> make(Rc<MixProtocol> srcMix, MixDestination destination, std::string codec,
                                     Opt<MixParameters> params);
  ~MixEntryConnection() override;

  void initStream() override {}
  // The first answer, in as many pieces as asked for; `LPStreamEOFError` once
  // it is used up.
  Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes) override;
  // One anonymous send of the bytes as they are; a failed send is logged, not
  // raised.
  Future<void, LPStreamErrors> write(Bytes msg) override;
  // The varint length and `msg` as one send; over 3962 bytes fails at once.
  Future<void, LPStreamErrors> writeLp(Bytes msg) override;
  using Connection::writeLp;
  Future<void, Raises<>> closeImpl() override;

  uint8_t numSurbs() const { return numSurbs_; }
  // Where the answers to this connection's sends arrive; null without one.
  const Rc<AsyncQueue<Bytes>>& incoming() const { return incoming_; }

 private:
  // What the reply task and the readers share; the task holds it, not the
  // connection, so a dropped connection ends its task.
  struct Reply : RcObject {
    Bytes cached;
    bool answered = false;
    bool closed = false;
    Rc<AsyncEvent> ready = newAsyncEvent();
  };
  static Future<void, CancelOnly> awaitReply(Rc<AsyncQueue<Bytes>> incoming, Rc<Reply> reply, bool reframe);
  Future<void, CancelOnly> send(Bytes msg);

  Rc<MixProtocol> srcMix_;
  Rc<AsyncQueue<Bytes>> incoming_;
  Rc<Reply> reply_;
  Future<void, CancelOnly> replyTask_;
  uint8_t numSurbs_ = 0;
};

// A connection to `destination` under `codec`. Expecting an answer for a codec
// this node has no read behaviour for fails with "no destination read behavior
// for codec"; without expecting one it is only a warning.
Result<Rc<Connection>, std::string> toConnection(Rc<MixProtocol> srcMix, MixDestination destination,
                                                 std::string codec, Opt<MixParameters> params = {});

// "MixEntryConnection(<destination>)".
std::string shortLog(const MixEntryConnection* c);

}  // namespace ravo::mix
