// Compressed frames into `DeflateExt.decode`. The first byte picks our role,
// the takeover and window parameters, the decompression limit and the mode:
// - hostile: the rest is a run of frames (a flags byte, a 16-bit length, the
//   payload), inflated as they come; an inflate never holds more than the
//   limit plus one chunk, never hands out more than the limit, and fails only
//   as an error of the library;
// - round trip: the rest is a run of messages, each compressed by the peer's
//   `DeflateExt` (in one or two frames), and each must inflate back to itself
//   under the shared window.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/ws_fuzz_support.h"
#include "websocket/deflate.h"
#include "websocket/frame.h"
#include "websocket/http/httpcommon.h"
#include "websocket/session.h"

using namespace ravo;

namespace {

struct Piece {
  bool fin, rsv1;
  Opcode opcode;
  std::string payload;
};

// The frames a hostile peer sends: each flags byte gives fin, rsv1 and the
// opcode (Cont, Text or Binary).
std::vector<Piece> hostileFrames(const uint8_t* p, size_t n) {
  std::vector<Piece> out;
  size_t at = 0;
  while (at + 3 <= n) {
    const uint8_t flags = p[at];
    size_t len = (size_t{p[at + 1]} << 8) | p[at + 2];
    at += 3;
    len = std::min(len, n - at);
    static constexpr Opcode ops[] = {Opcode::Cont, Opcode::Text, Opcode::Binary, Opcode::Binary};
    out.push_back({(flags & 1) != 0, (flags & 2) != 0, ops[(flags >> 2) & 3],
                   std::string(reinterpret_cast<const char*>(p) + at, len)});
    at += len;
  }
  return out;
}

// Messages split at 0xFF bytes; a message's first byte, when even, cuts it
// into two frames at its middle.
std::vector<std::string> messagesOf(const uint8_t* p, size_t n) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == 0xFF)
      out.emplace_back();
    else
      out.back() += static_cast<char>(p[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const bool isServer = mode & 1;
  const bool roundTrip = mode & 2;
  // A round trip's messages never reach the larger limit.
  const int64_t limit = (mode & 4) && !roundTrip ? 4096 : 1 << 20;
  std::vector<ExtParam> params;
  if (mode & 8) params.push_back({"server_no_context_takeover", ""});
  if (mode & 16) params.push_back({"client_no_context_takeover", ""});
  // The peer's compressor window: 9, 12 or 15 bits, or not given.
  static const char* const bits[] = {nullptr, "9", "12", "15"};
  if (const char* b = bits[(mode >> 5) & 3]) {
    params.push_back({"server_max_window_bits", b});
    params.push_back({"client_max_window_bits", b});
  }
  auto ours = deflateFactory(0, limit).factory(isServer, params);
  if (ours.isErr()) return 0;
  auto* ext = static_cast<DeflateExt*>(ours.value().get());

  std::vector<Piece> frames;
  std::vector<std::string> messages;
  if (roundTrip) {
    auto peer = deflateFactory(0, limit).factory(!isServer, params);
    fuzz::check(peer.isOk());
    messages = messagesOf(data + 1, size - 1);
    for (const auto& m : messages) {
      const size_t cut = !m.empty() && (m[0] & 1) == 0 ? m.size() / 2 : m.size();
      for (int part = 0; part < 2; ++part) {
        if (part == 1 && cut == m.size()) break;
        auto f = makeRc<Frame>();
        f->opcode = part == 0 ? Opcode::Binary : Opcode::Cont;
        f->fin = part == 1 || cut == m.size();
        f->data.assign(m.begin() + (part == 0 ? 0 : static_cast<ptrdiff_t>(cut)),
                       part == 0 ? m.begin() + static_cast<ptrdiff_t>(cut) : m.end());
        auto out = waitFor(peer.value()->encode(f));
        frames.push_back({out->fin, out->rsv1, out->opcode,
                          std::string(out->data.begin(), out->data.end())});
      }
    }
  } else {
    frames = hostileFrames(data + 1, size - 1);
  }

  std::string wire;
  for (const auto& f : frames) wire += f.payload;
  auto stream = fuzz::inputStream(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  auto session = newWSSession(stream, false, 1 << 20, nullptr, {ours.value()});

  std::string message;
  size_t done = 0;
  for (const auto& piece : frames) {
    auto f = makeRc<Frame>();
    f->fin = piece.fin;
    f->rsv1 = piece.rsv1;
    f->opcode = piece.opcode;
    f->length = piece.payload.size();
    auto decoded = ext->decode(f);
    pollFor(decoded);
    if (decoded.failed()) {
      // A peer's bytes only ever fail as the library's errors.
      fuzz::check(!roundTrip);
      try {
        std::rethrow_exception(decoded.error());
      } catch (const WebSocketError&) {
      }
      break;
    }
    FrameRef out = decoded.value();
    fuzz::check(ext->peakInflateBytes <= static_cast<size_t>(limit) + DeflateChunk);
    fuzz::check(out->remainder() >= 0);
    std::string payload(static_cast<size_t>(out->remainder()), '\0');
    if (!payload.empty())
      waitFor(readFull(out, stream->reader, reinterpret_cast<uint8_t*>(payload.data()),
                       static_cast<int64_t>(payload.size())));
    if (ext->compressedIn) fuzz::check(payload.size() <= static_cast<size_t>(limit));
    message += payload;
    if (piece.fin) {
      if (roundTrip) fuzz::check(done < messages.size() && message == messages[done]);
      ++done;
      message.clear();
    }
  }
  if (roundTrip) fuzz::check(done == messages.size());
  waitFor(session->close());
  waitFor(closeWait(stream));
  return 0;
}
