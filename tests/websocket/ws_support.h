// Helpers of the WebSocket tests: a connected pair of byte streams over
// 127.0.0.1, a random source with a known key sequence, frames written by
// hand for the peer side, and the count of captured log lines that hold a
// text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dravent/streams/stream_support.h"
#include "foundation/bytes.h"
#include "websocket/frame.h"
#include "websocket/session.h"

namespace ravo::testing::ws {

inline Rc<AsyncStream> streamOf(Rc<StreamTransport> t) {
  auto s = makeRc<AsyncStream>();
  s->reader = newAsyncStreamReader(t);
  s->writer = newAsyncStreamWriter(t);
  return s;
}

// Two ends of one TCP connection, each as a stream pair.
struct SocketPair {
  Rc<StreamServer> server;
  Rc<AsyncStream> client, accepted;

  SocketPair() {
    server = createStreamServer(initTAddress("127.0.0.1", 0));
    auto a = accept(server);
    client = streamOf(waitFor(connect(localAddress(*server))));
    accepted = streamOf(waitFor(a));
  }
  ~SocketPair() {
    for (auto& s : {client, accepted}) {
      waitFor(closeWait(s->reader));
      waitFor(closeWait(s->writer));
      waitFor(closeWait(s->reader->tsource));
    }
    waitFor(closeWait(server));
  }
};

// Keys 37 fa 21 3d, then each byte one more per draw.
class CountingRandom : public RandomSource {
 public:
  void generate(uint8_t* out, size_t n) override {
    static constexpr uint8_t base[4] = {0x37, 0xfa, 0x21, 0x3d};
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(base[i % 4] + draws);
    ++draws;
  }
  int draws = 0;
};

inline std::string unhex(std::string_view hex) {
  Bytes b = hexToSeqByte(hex);
  return std::string(b.begin(), b.end());
}

inline std::string hexText(std::string_view s) {
  return toHex(byteView(s));
}

// One frame's wire image as a peer writes it.
inline std::string wireFrame(bool fin, Opcode op, std::string_view payload, bool masked,
                             MaskKey key = {0x01, 0x02, 0x03, 0x04}) {
  auto f = makeRc<Frame>();
  f->fin = fin;
  f->opcode = op;
  f->data.assign(payload.begin(), payload.end());
  f->mask = masked;
  f->maskKey = key;
  auto out = waitFor(encode(f, {}));
  return std::string(out.begin(), out.end());
}

inline void writeRaw(const Rc<AsyncStream>& s, const std::string& bytes) {
  waitFor(write(s->writer, bytes));
}

inline std::string readRaw(const Rc<AsyncStream>& s, size_t n) {
  std::string out(n, '\0');
  waitFor(readExactly(s->reader, out.data(), static_cast<int64_t>(n)));
  return out;
}

// Everything up to the end of the stream.
inline std::string readToEnd(const Rc<AsyncStream>& s) {
  auto b = waitFor(read(s->reader));
  return std::string(b.begin(), b.end());
}

inline std::string text(const std::vector<uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

inline std::vector<uint8_t> bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// How many of the captured `lines` hold `text`.
inline size_t linesWith(const std::vector<std::string>& lines, std::string_view text) {
  size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace ravo::testing::ws
