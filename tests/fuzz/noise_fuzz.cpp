// The Noise channel reads handshake messages and transport frames straight
// from the network. Hostile bytes must end in an error, never a crash: the
// handshake in either role over a connection that delivers the input, the
// payload checks, and the frame reader. For frames sealed under the known key
// the reader must also give back exactly the plaintext of the frames before the
// first bad one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dravent/dravent.h"
#include "libp2p/protocols/secure/noise.h"

namespace ravo {
namespace {

// A connection whose input is the fuzzer's bytes and whose output goes nowhere.
class HostileStream : public Connection {
 public:
  Bytes input;
  size_t at = 0;

  static Rc<HostileStream> make(ByteView bytes, Direction dir) {
    auto s = makeRc<HostileStream>();
    s->input.assign(bytes.begin(), bytes.end());
    s->objName = "HostileStream";
    s->dir = dir;
    s->initStream();
    return s;
  }
  Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes) override {
    if (isEof) throw LPStreamEOFError();
    size_t n = std::min(static_cast<size_t>(nbytes), input.size() - at);
    if (n == 0) {
      isEof = true;
      co_return 0;
    }
    std::memcpy(pbytes, input.data() + at, n);
    at += n;
    co_return static_cast<int64_t>(n);
  }
  Future<void, LPStreamErrors> write(Bytes) override {
    return Future<void, LPStreamErrors>::completedVoid();
  }
  Rc<Connection> getWrapped() override { return nullptr; }
};

HmacDrbgRef fixedRng() {
  static constexpr br_prng_seeder seeder = [](const br_prng_class** ctx) {
    static constexpr char kSeed[] = "noise fuzz";
    (*ctx)->update(ctx, kSeed, sizeof kSeed);
    return 1;
  };
  return newRng(seeder).value();
}

Noise& node() {
  static Rc<Noise> n = [] {
    auto rng = fixedRng();
    return Noise::make(rng, PrivateKey::random(*rng));
  }();
  return *n;
}

template <class F>
void finish(const F& fut) {
  pollFor(baseOf(fut));
}

void handshake(ByteView input, bool initiator) {
  auto conn = HostileStream::make(input, initiator ? Direction::Out : Direction::In);
  finish(node().secure(conn, none()));
  finish(conn->close());
}

Rc<NoiseConnection> reader(const Rc<Connection>& raw) {
  auto c = SecureConn::make<NoiseConnection>(raw, PeerId{}, none(), none(), ZeroDuration);
  c->readCs.k.fill(0x5c);
  return c;
}

// Reads everything the connection serves, in pieces of the sizes the input
// picks, until the first failure.
Bytes drain(const Rc<NoiseConnection>& conn, ByteView sizes) {
  Bytes got;
  uint8_t buf[300];
  for (size_t i = 0;; ++i) {
    int64_t n = sizes.empty() ? 64 : 1 + sizes[i % sizes.size()];
    auto read = conn->readOnce(buf, n);
    finish(read);
    if (!read.completed() || read.value() == 0) break;
    got.insert(got.end(), buf, buf + read.value());
  }
  return got;
}

// Records of (kind, length, bytes): a frame sealed under the reader's key, the
// same with one byte flipped, or raw bytes.
void frames(ByteView input) {
  noise::CipherState sender;
  sender.k.fill(0x5c);
  Bytes wire, expected;
  bool broken = false;
  size_t at = 0;
  while (at + 2 <= input.size()) {
    uint8_t kind = input[at] % 3;
    size_t len = std::min<size_t>(input[at + 1], input.size() - at - 2);
    ByteView body = input.subspan(at + 2, len);
    at += 2 + len;
    if (kind == 2) {
      wire.insert(wire.end(), body.begin(), body.end());
      broken = broken || !body.empty();
      continue;
    }
    Bytes sealed = noise::encryptWithAd(sender, {}, body);
    if (kind == 1) {
      sealed[len % sealed.size()] ^= 0x01;
      broken = true;
    }
    wire.push_back(static_cast<uint8_t>(sealed.size() >> 8));
    wire.push_back(static_cast<uint8_t>(sealed.size()));
    wire.insert(wire.end(), sealed.begin(), sealed.end());
    if (!broken) expected.insert(expected.end(), body.begin(), body.end());
  }
  auto raw = HostileStream::make(wire, Direction::In);
  auto conn = reader(raw);
  Bytes got = drain(conn, input.first(std::min<size_t>(input.size(), 8)));
  // Nobody can seal a frame without the key, so nothing else gets through.
  if (got != expected) std::abort();
  finish(conn->close());
}

}  // namespace
}  // namespace ravo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo;
  if (size == 0) return 0;
  ByteView input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      handshake(input, false);
      break;
    case 1:
      handshake(input, true);
      break;
    case 2: {
      Curve25519Key rs{};
      rs.fill(9);
      try {
        (void)noise::checkPayload(input, rs, true, "fuzz");
      } catch (const NoiseHandshakeError&) {
      }
      break;
    }
    case 3: {
      auto raw = HostileStream::make(input, Direction::In);
      auto conn = reader(raw);
      (void)drain(conn, {});
      finish(conn->close());
      break;
    }
    default:
      frames(input);
      break;
  }
  return 0;
}
