// The Noise channel's hot paths: a message through a secured in-memory pair
// (sealed, framed, handed over, read back and opened) beside the bare
// ChaCha20-Poly1305 seal and open of the same size, and whole XX handshakes per
// core for both identity key types beside the sum of the primitives one
// handshake runs. Measurements only; nothing is asserted.
#include <benchmark/benchmark.h>

#include "dravent/dravent.h"
#include "libp2p/crypto/chacha20poly1305.h"
#include "libp2p/protocols/secure/noise.h"
#include "libp2p/stream/bridgestream.h"

namespace ravo {
namespace {

HmacDrbgContext& rng() {
  static HmacDrbgRef r = newRng().value();
  return *r;
}

Rc<Noise> node(PKScheme scheme) {
  return Noise::make(Rc<HmacDrbgContext>(&rng()), PrivateKey::random(scheme, rng()).value());
}

// One full handshake between the two nodes over a fresh bridged pair.
std::pair<Rc<Connection>, Rc<Connection>> securePair(Noise& dialer, Noise& listener) {
  auto [out, in] = bridgedConnections(true, Direction::Out, Direction::In);
  auto a = dialer.secure(out, none());
  auto b = listener.secure(in, none());
  return {waitFor(a), waitFor(b)};
}

void closePair(const std::pair<Rc<Connection>, Rc<Connection>>& p) {
  waitFor(p.first->close());
  waitFor(p.second->close());
}

void AeadSealOpen(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  ChaChaPolyKey key{};
  key.fill(3);
  Bytes data(size, 0x5a);
  ChaChaPolyTag tag, check;
  uint64_t n = 0;
  for (auto _ : state) {
    ChaChaPolyNonce nonce = noise::nonceBlock(n++);
    encrypt(key, nonce, tag, data, {});
    decrypt(key, nonce, check, data, {});
    benchmark::DoNotOptimize(tag == check);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(AeadSealOpen)->Arg(100)->Arg(64 << 10);

void NoiseTransport(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto dialer = node(PKScheme::Ed25519), listener = node(PKScheme::Ed25519);
  auto pair = securePair(*dialer, *listener);
  Bytes msg(size, 0x5a), got(size);
  for (auto _ : state) {
    auto sent = pair.first->write(msg);
    auto read = pair.second->readExactly(got.data(), static_cast<int64_t>(size));
    waitFor(sent);
    waitFor(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  closePair(pair);
}
BENCHMARK(NoiseTransport)->Arg(100)->Arg(64 << 10);

void NoiseHandshake(benchmark::State& state) {
  auto scheme = static_cast<PKScheme>(state.range(0));
  state.SetLabel(toString(scheme));
  auto dialer = node(scheme), listener = node(scheme);
  for (auto _ : state) closePair(securePair(*dialer, *listener));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(NoiseHandshake)
    ->Arg(static_cast<int>(PKScheme::Ed25519))
    ->Arg(static_cast<int>(PKScheme::Secp256k1));

// What one handshake computes on both ends: two ephemeral keys, six X25519
// products, two identity signatures over the static keys and their checks.
void HandshakePrimitives(benchmark::State& state) {
  auto scheme = static_cast<PKScheme>(state.range(0));
  state.SetLabel(toString(scheme));
  PrivateKey ia = PrivateKey::random(scheme, rng()).value();
  PrivateKey ib = PrivateKey::random(scheme, rng()).value();
  PublicKey pa = getPublicKey(ia).value(), pb = getPublicKey(ib).value();
  noise::KeyPair sb = noise::genKeyPair(rng());
  Bytes text(56, 1);
  for (auto _ : state) {
    noise::KeyPair ea = noise::genKeyPair(rng()), eb = noise::genKeyPair(rng());
    for (int i = 0; i < 3; ++i) {
      benchmark::DoNotOptimize(noise::dh(ea.privateKey, eb.publicKey));
      benchmark::DoNotOptimize(noise::dh(sb.privateKey, ea.publicKey));
    }
    auto siga = sign(ia, text).value();
    auto sigb = sign(ib, text).value();
    benchmark::DoNotOptimize(verify(siga, text, pa));
    benchmark::DoNotOptimize(verify(sigb, text, pb));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(HandshakePrimitives)
    ->Arg(static_cast<int>(PKScheme::Ed25519))
    ->Arg(static_cast<int>(PKScheme::Secp256k1));

// The three messages through the pure engine, without identities or I/O.
void NoiseEngineHandshake(benchmark::State& state) {
  noise::KeyPair si = noise::genKeyPair(rng()), sr = noise::genKeyPair(rng());
  Bytes payload(100, 7);
  for (auto _ : state) {
    noise::XXHandshake init(true, si, noise::genKeyPair(rng()), {});
    noise::XXHandshake resp(false, sr, noise::genKeyPair(rng()), {});
    (void)resp.readMessage(init.writeMessage({}));
    (void)init.readMessage(resp.writeMessage(payload));
    (void)resp.readMessage(init.writeMessage(payload));
    benchmark::DoNotOptimize(init.split());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(NoiseEngineHandshake);

}  // namespace
}  // namespace ravo
