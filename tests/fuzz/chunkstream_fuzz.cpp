// The chunked reader over hostile bytes, delivered in pieces of a size the input
// chooses, read with a capacity it chooses: it must never crash or hang, and
// what it delivers must agree with a decoder of the whole input at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/dravent.h"
#include "dravent/streams/chunkstream.h"

using namespace ravo;

namespace {

class PieceReader : public AsyncStreamReader {
 public:
  std::vector<std::string> pieces;
};

Future<void, Raises<>> pieceLoop(Rc<AsyncStreamReader> r) {
  auto* s = static_cast<PieceReader*>(r.get());
  try {
    for (const std::string& p : s->pieces) {
      co_await sleepAsync(ZeroDuration);
      co_await upload(s->buffer, reinterpret_cast<const uint8_t*>(p.data()),
                      static_cast<int64_t>(p.size()));
    }
  } catch (const CancelledError&) {
  }
  if (s->state == AsyncStreamState::Running) s->state = AsyncStreamState::Finished;
  s->buffer->forget();
}

struct Decoded {
  std::string body;
  std::string error;
  size_t used = 0;  // input bytes consumed on success
};

// The coding read from the whole input: lines end at the first CR LF and hold
// at most 1024 bytes with it; the trailer section ends at an empty line.
Decoded reference(std::string_view in) {
  Decoded d;
  size_t pos = 0;
  auto line = [&](std::string_view& out) -> bool {
    size_t crlf = in.find("\r\n", pos);
    if (crlf != std::string_view::npos && crlf + 2 - pos <= 1024) {
      out = in.substr(pos, crlf - pos);
      pos = crlf + 2;
      return true;
    }
    d.error =
        in.size() - pos > 1024 ? "Chunk header exceeds maximum size" : "Incomplete chunk received";
    return false;
  };
  for (;;) {
    std::string_view l;
    if (!line(l)) return d;
    auto size = getChunkSize(byteView(l));
    if (size.isErr()) {
      d.error = size.error();
      return d;
    }
    if (size.value() == 0) {
      do {
        if (!line(l)) return d;
      } while (!l.empty());
      d.used = pos;
      return d;
    }
    if (in.size() - pos < size.value() + 2) {
      // What streaming delivers of a cut chunk is a prefix of what there is.
      d.error = "Incomplete chunk received";
      d.body.append(in.substr(pos, size.value()));
      return d;
    }
    d.body.append(in.substr(pos, size.value()));
    pos += size.value();
    if (in.substr(pos, 2) != "\r\n") {
      d.error = "Unexpected trailing bytes";
      return d;
    }
    pos += 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t pieceSize = 1 + data[0] % 64;
  int64_t capacity = 1 + data[1];
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  auto src = makeRc<PieceReader>();
  for (size_t i = 0; i < input.size(); i += pieceSize)
    src->pieces.emplace_back(input.substr(i, pieceSize));
  init(Rc<AsyncStreamReader>(src), nullptr, &pieceLoop, 16384);
  auto chunked = newChunkedStreamReader(Rc<AsyncStreamReader>(src));

  Decoded got;
  std::vector<uint8_t> buf(static_cast<size_t>(capacity));
  for (;;) {
    auto f = readOnce(Rc<AsyncStreamReader>(chunked), buf.data(), capacity);
    pollFor(f);
    if (f.failed()) {
      got.error = errorMsg(f.error());
      break;
    }
    if (f.value() == 0) break;
    got.body.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(f.value()));
  }
  auto rest = read(Rc<AsyncStreamReader>(src));
  pollFor(rest);

  Decoded want = reference(input);
  if (got.error != want.error) std::abort();
  if (want.error.empty()) {
    if (got.body != want.body) std::abort();
    if (rest.value().size() != input.size() - want.used) std::abort();
  } else if (want.body.compare(0, got.body.size(), got.body) != 0) {
    std::abort();  // delivered bytes before an error are a prefix of the body
  }
  pollFor(closeWait(Rc<AsyncStreamReader>(chunked)));
  pollFor(closeWait(Rc<AsyncStreamReader>(src)));
  return 0;
}
