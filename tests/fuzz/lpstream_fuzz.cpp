// Hostile bytes from a peer, fed in arbitrary chunks to a buffer stream, must
// never crash the stream readers or multistream negotiation, nor make them
// allocate what a length prefix merely announces; every read ends with a value
// or a stream or negotiation error, and a message returned is never above its
// limit.
//
// Input: byte 0 picks the reader, byte 1 the chunk size and the reader's
// parameter; the rest is what the peer sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dravent/dravent.h"
#include "libp2p/multistream.h"
#include "libp2p/stream/bufferstream.h"

using namespace ravo;

namespace {

// A buffer stream that discards what it writes, as a peer that never reads.
class SinkStream : public BufferStream {
 public:
  Future<void, LPStreamErrors> write(Bytes) override {
    return Future<void, LPStreamErrors>::completedVoid();
  }
  Rc<Connection> getWrapped() override { return nullptr; }
};

// Pushes the peer's bytes in chunks of `chunk` bytes, then the end, each push
// started when the one before has finished; stops at the first refusal (the
// reader closed the stream). A callback chain rather than a coroutine, which
// this compiler cannot instrument for fuzzing.
class Feeder : public RcObject {
 public:
  Rc<SinkStream> s;
  Bytes input;
  size_t chunk = 1, at = 0;
  Future<void, LPStreamErrors> push;
  Future<void, CancelOnly> eof;
  bool done = false;

  static void next(RcObject* env, void*) {
    auto* f = static_cast<Feeder*>(env);
    if (f->push && !f->push.completed()) {
      f->done = true;
      return;
    }
    if (f->at >= f->input.size()) {
      f->eof = f->s->pushEof();
      f->eof.addCallback(CallbackFunc(&finish, Rc<RcObject>(f)), nullptr);
      return;
    }
    size_t n = std::min(f->chunk, f->input.size() - f->at);
    f->push = f->s->pushData(Bytes(f->input.begin() + f->at, f->input.begin() + f->at + n));
    f->at += n;
    f->push.addCallback(CallbackFunc(&next, Rc<RcObject>(f)), nullptr);
  }
  static void finish(RcObject* env, void*) { static_cast<Feeder*>(env)->done = true; }
};

// Runs `fut` to its end: it may fail only with the errors it declares.
template <class F>
void settle(const F& fut) {
  pollFor(baseOf(fut));
  if (fut.cancelled()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 6, param = data[1];
  Bytes input(data + 2, data + size);
  auto s = makeRc<SinkStream>();
  s->initStream();
  auto feeder = makeRc<Feeder>();
  feeder->s = s;
  feeder->input = std::move(input);
  feeder->chunk = static_cast<size_t>(param % 17) + 1;
  Feeder::next(feeder.get(), nullptr);
  switch (mode) {
    case 0: {
      int64_t limit = param & 0x80 ? -1 : param * 16;
      auto f = s->readLp(limit);
      settle(f);
      if (f.completed() && limit >= 0 && static_cast<int64_t>(f.value().size()) > limit)
        std::abort();
      break;
    }
    case 1: {
      auto f = s->readLine(param % 9, param & 1 ? "\r\n" : "\n");
      settle(f);
      if (f.completed() && param % 9 > 0 && static_cast<int64_t>(f.value().size()) > param % 9)
        std::abort();
      break;
    }
    case 2:
      settle(s->readVarint());
      break;
    case 3:
      settle(MultistreamSelect::handle(s, {"/a", "/ipfs/ping/1.0.0"}, {}, param & 1));
      break;
    case 4:
      settle(MultistreamSelect::select(s, std::vector<std::string>{"/a", "/b"}));
      break;
    default: {
      // Several messages in a row, as a protocol reads them.
      for (int i = 0; i < 8; ++i) {
        auto f = s->readLp(1024);
        settle(f);
        if (!f.completed()) break;
      }
      break;
    }
  }
  waitFor(s->close());
  while (!feeder->done) poll();
  return 0;
}
