// The mplex frame reader and muxer read peer bytes straight from the network.
// Any input must end in an error or the end of the stream, never a crash or a
// hang: a frame that decodes must re-encode to exactly the bytes it came from,
// and a muxer fed the input (with a small channel limit) must close cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/muxers/mplex/mplex.h"
#include "muxer_fuzz_support.h"

using namespace ravo;
using namespace ravo::fuzzing;

namespace {

void frames(ByteView input, ByteView sizes) {
  auto conn = PiecewiseStream::make(input, sizes, Direction::In);
  for (;;) {
    size_t start = conn->at;
    auto msg = readMsg(conn);
    pollFor(baseOf(msg));
    if (!msg.completed()) break;
    const Msg& m = msg.value();
    if (m.data.size() > static_cast<size_t>(MaxPayloadSize)) std::abort();
    Bytes wire = encodeMsg(m.id, m.msgType, m.data);
    if (conn->at != start + wire.size() ||
        !std::equal(wire.begin(), wire.end(), conn->input.begin() + start))
      std::abort();
  }
  pollFor(baseOf(conn->close()));
}

void muxer(ByteView input, ByteView sizes) {
  auto conn = PiecewiseStream::make(input, sizes, Direction::In);
  auto m = makeRc<Mplex>(conn, ZeroDuration, ZeroDuration, 3);
  runSession(m);
  if (!m->isClosed || !m->getStreams().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ByteView sizes(data + 1, std::min<size_t>(data[0] % 4, size - 1));
  ByteView input(data + 1 + sizes.size(), size - 1 - sizes.size());
  if (data[0] / 4 % 2 == 0)
    frames(input, sizes);
  else
    muxer(input, sizes);
  return 0;
}
