// `FrameDecoder`: the measuring and decoding of the pub/sub frames too large
// to decode on the loop (past `InlineDecodeBytes`), run on a thread of its
// own and taken in turns by the source address of the peer that sent them.
//
// A frame's records cost time as they cost memory: a frame of `maxMessageSize`
// (up to tens of MiB) holds millions of them, whose scan alone takes tens of
// milliseconds of a core, more in a slow build, and made on the loop it held
// every other peer (pings, other addresses' messages) that long for each
// frame, one after another. Here the read loop hands the frame's bytes over
// and waits: the thread takes the next job in turn from each address that has
// one waiting (round robin), so a host's frames delay another address's by at
// most one job for each address with jobs waiting, plus the
// `FrameJobsInFlight` the thread holds. What waits is bounded by the reading
// room (peer_rooms.h), which counts every frame in hand; a frame's decoding is
// charged there before it is made (`PubSubPeer::handle`), from what measuring
// found it needs.
//
// Frames up to `InlineDecodeBytes` are decoded on the loop, as most are: the
// work each costs is bounded by those bytes, and a round trip to the thread
// would cost them more than their decoding.
//
// Belongs to the loop of the router that holds it (through its rooms). A job
// reads and writes only its `FrameAside`, which the job keeps alive; `close`
// (or the destructor) lets the running job end and runs the waiting ones on
// the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/worker_thread.h"
#include "foundation/rc.h"
#include "foundation/turn_lines.h"
#include "libp2p/protobuf/minprotobuf.h"
#include "libp2p/protocols/pubsub/rpc/messages.h"

namespace ravo {

// The largest frame decoded on the loop.
inline constexpr int64_t InlineDecodeBytes = 64 << 10;
// Jobs handed to the thread at once: the second waits there, so that the
// thread goes on without waiting for the loop.
inline constexpr size_t FrameJobsInFlight = 2;

// A frame decoded aside and what came of it, shared by its read loop and the
// decoder's thread; the loop reads it once its job has run.
struct FrameAside {
  Bytes bytes;
  // What its records need, or the error measuring met.
  ProtoResult<int64_t> needs = ok(int64_t{0});
  // The decoded RPC, or the decoder's error; decoded only within `needs`.
  ProtoResult<RPCMsg> rpc = err(ProtoError::BufferOverflow);
};

class FrameDecoder : public RcObject {
 public:
  ~FrameDecoder() override;

  // Measures `frame` within `most` (`measureRpcMsg`) into its `needs`, in
  // the turn of `source`.
  Future<void, CancelOnly> measure(const std::string& source, std::shared_ptr<FrameAside> frame,
                                   int64_t most);
  // Decodes `frame` within `budget` into its `rpc`, in the turn of `source`.
  Future<void, CancelOnly> decode(const std::string& source, std::shared_ptr<FrameAside> frame,
                                  int64_t budget);
  // Lets the running job end; every waiting job, and every later one, runs
  // on the loop.
  void close();

  // Jobs waiting or running.
  size_t pending() const { return lines_.waiting() + inFlight_.size(); }

 private:
  struct Job : RcObject {
    std::string source;
    std::shared_ptr<FrameAside> frame;
    int64_t budget = 0;
    bool measuring = false;
    Future<void, CancelOnly> done;
    FrameDecoder* owner = nullptr;  // cleared once the job left the lines
  };

  Future<void, CancelOnly> queue(const std::string& source, std::shared_ptr<FrameAside> frame,
                                 int64_t budget, bool measuring);
  // What a job does, on whichever thread runs it.
  static void work(FrameAside& frame, int64_t budget, bool measuring);
  // Hands jobs to the thread, in turn, while it holds fewer than
  // `FrameJobsInFlight`.
  void topUp();
  // Runs a job the thread could not take, on the loop.
  static void runHere(const Rc<Job>& job);
  static void finish(const Rc<Job>& job);
  // A waiting job whose read loop was cancelled leaves its line.
  static void cancelled(RcObject* job, void* future);

  TurnLines<Rc<Job>> lines_;
  std::vector<Rc<Job>> inFlight_;
  bool closed_ = false;
  WorkerThread worker_{"pubsub frames"};
};

}  // namespace ravo
