// The yamux frame reader and session read peer bytes straight from the
// network. Any input must end in an error or the end of the stream, never a
// crash or a hang: a header that decodes must be exactly the 12 bytes it came
// from, and a session fed the input (with a small stream limit, so that refusals
// are reached too) must close cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/muxers/yamux/yamux.h"
#include "muxer_fuzz_support.h"

using namespace ravo;
using namespace ravo::fuzzing;

namespace {

void headers(ByteView input, ByteView sizes) {
  auto conn = PiecewiseStream::make(input, sizes, Direction::In);
  for (;;) {
    size_t start = conn->at;
    auto h = readHeader(conn);
    pollFor(baseOf(h));
    if (!h.completed()) break;
    auto wire = encode(h.value());
    if (conn->at != start + YamuxHeaderSize ||
        !std::equal(wire.begin(), wire.end(), conn->input.begin() + start))
      std::abort();
  }
  pollFor(baseOf(conn->close()));
}

void session(ByteView input, ByteView sizes, bool dialled) {
  auto conn = PiecewiseStream::make(input, sizes, dialled ? Direction::Out : Direction::In);
  auto y = makeRc<Yamux>(conn, 4, YamuxDefaultWindow, 20000, ZeroDuration, ZeroDuration);
  runSession(y);
  if (!y->isClosed || !y->getStreams().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ByteView sizes(data + 1, std::min<size_t>(data[0] % 4, size - 1));
  ByteView input(data + 1 + sizes.size(), size - 1 - sizes.size());
  switch (data[0] / 4 % 3) {
    case 0:
      headers(input, sizes);
      break;
    case 1:
      session(input, sizes, true);
      break;
    default:
      session(input, sizes, false);
      break;
  }
  return 0;
}
