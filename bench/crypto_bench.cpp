// The key layer's hot operations: Ed25519 beside libsodium, secp256k1, X25519
// beside BearSSL's Curve25519 and beside OpenSSL's own derivation on a context
// made once (goal: an X25519 product within 1.1x of it), and ChaCha20-Poly1305
// beside OpenSSL. Measurements only; nothing is asserted.
#include <bearssl.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "libp2p/crypto/chacha20poly1305.h"
#include "libp2p/crypto/curve25519.h"
#include "libp2p/crypto/ed25519/ed25519.h"
#include "libp2p/crypto/secp.h"
#include "ratio_reporter.h"

namespace ravo {
namespace {

// Times key operations in small loops, most of them paired with a loop that does the same job
// through another library. Keys, peers and signatures are made before the loop starts, so only the
// operation itself is measured, and its result goes to DoNotOptimize so that the compiler cannot
// drop the work. Random keys come from one generator, made on first use and shared by the
// functions that need one. main gives the reporter a single pair, the X25519 product and the
// OpenSSL derivation; the other pairs are compared by reading the printed times.
HmacDrbgContext& rng() {
  static HmacDrbgRef r = newRng().value();
  return *r;
}

const Bytes kMessage(100, 0x5A);

// libsodium must be initialised before its first use.
const bool kSodiumReady = sodium_init() >= 0;

void Ed25519Sign(benchmark::State& state) {
  auto key = EdPrivateKey::random(rng());
  for (auto _ : state) benchmark::DoNotOptimize(sign(key, kMessage));
}
BENCHMARK(Ed25519Sign);

void Ed25519SignLibsodium(benchmark::State& state) {
  // sodium_init gives 0 on success, 1 if the library was already set up and -1 on failure, so a
  // false flag means failure alone. The run is then reported as an error and not timed.
  if (!kSodiumReady) return state.SkipWithError("libsodium did not initialise");
  auto key = EdPrivateKey::random(rng());
  uint8_t sig[64];
  for (auto _ : state) {
    // libsodium's 64-byte secret key is the 32-byte seed followed by the 32-byte public key, so
    // this call relies on EdPrivateKey having that layout. The null argument skips the length
    // output, as a detached signature has a fixed 64 bytes.
    crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), key.data.data());
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(Ed25519SignLibsodium);

void Ed25519Verify(benchmark::State& state) {
  auto key = EdPrivateKey::random(rng());
  auto sig = sign(key, kMessage);
  auto pub = getPublicKey(key);
  for (auto _ : state) benchmark::DoNotOptimize(verify(sig, kMessage, pub));
}
BENCHMARK(Ed25519Verify);

void Ed25519VerifyLibsodium(benchmark::State& state) {
  if (!kSodiumReady) return state.SkipWithError("libsodium did not initialise");
  auto key = EdPrivateKey::random(rng());
  auto sig = sign(key, kMessage);
  // Bytes 32 to 63 of the private key are its public half, so no public key is derived here.
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto_sign_verify_detached(sig.data.data(), kMessage.data(),
                                                         kMessage.size(), key.data.data() + 32));
}
BENCHMARK(Ed25519VerifyLibsodium);

void Secp256k1Sign(benchmark::State& state) {
  auto key = SkSecretKey::random(rng());
  for (auto _ : state) benchmark::DoNotOptimize(sign(key, kMessage));
}
BENCHMARK(Secp256k1Sign);

void Secp256k1Verify(benchmark::State& state) {
  auto key = SkSecretKey::random(rng());
  auto sig = sign(key, kMessage);
  auto pub = getPublicKey(key);
  for (auto _ : state) benchmark::DoNotOptimize(verify(sig, kMessage, pub));
}
BENCHMARK(Secp256k1Verify);

void X25519SharedSecret(benchmark::State& state) {
  auto priv = Curve25519::random(rng());
  auto peer = Curve25519::publicKey(Curve25519::random(rng()));
  for (auto _ : state) {
    // The product replaces the point, so each pass needs a fresh copy; without it the second pass
    // would multiply the first pass's output, not the peer's key.
    auto point = peer;
    benchmark::DoNotOptimize(Curve25519::mul(point, priv));
    benchmark::DoNotOptimize(point);
  }
}
BENCHMARK(X25519SharedSecret);

// Each product by another private key than the last, as two peers' keys
// interleaved on one thread would give.
void X25519SharedSecretAlternatingKeys(benchmark::State& state) {
  Curve25519Key priv[2] = {Curve25519::random(rng()), Curve25519::random(rng())};
  auto peer = Curve25519::publicKey(Curve25519::random(rng()));
  size_t i = 0;
  for (auto _ : state) {
    auto point = peer;
    // The low bit of i runs 0, 1, 0, 1 and so picks the two keys in turn.
    benchmark::DoNotOptimize(Curve25519::mul(point, priv[i++ & 1]));
    benchmark::DoNotOptimize(point);
  }
}
BENCHMARK(X25519SharedSecretAlternatingKeys);

void X25519SharedSecretBearSsl(benchmark::State& state) {
  auto priv = Curve25519::random(rng());
  auto peer = Curve25519::publicKey(Curve25519::random(rng()));
  const br_ec_impl* ec = br_ec_get_default();
  for (auto _ : state) {
    // BearSSL's mul also writes over its input point, and the copy costs this loop the same as it
    // costs X25519SharedSecret.
    auto point = peer;
    benchmark::DoNotOptimize(
        ec->mul(point.data(), point.size(), priv.data(), priv.size(), BR_EC_curve25519));
    benchmark::DoNotOptimize(point);
  }
}
BENCHMARK(X25519SharedSecretBearSsl);

// What any product through libcrypto costs at least: the derivation alone, on
// a context that holds both keys already.
void X25519SharedSecretOpenSsl(benchmark::State& state) {
  auto priv = Curve25519::random(rng());
  auto peer = Curve25519::publicKey(Curve25519::random(rng()));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* peerKey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // The order matters: the context must be initialised for derivation before it accepts a peer. On
  // failure there is no return, but SkipWithError makes the loop run zero times, so control still
  // reaches the frees below.
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 ||
      EVP_PKEY_derive_set_peer(ctx, peerKey) != 1)
    state.SkipWithError("OpenSSL X25519 set-up failed");
  Curve25519Key out;
  for (auto _ : state) {
    // EVP_PKEY_derive reads size as the room in out and writes back the length it produced, so
    // size is set anew for each call.
    size_t size = out.size();
    benchmark::DoNotOptimize(EVP_PKEY_derive(ctx, out.data(), &size));
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peerKey);
  EVP_PKEY_free(key);
}
BENCHMARK(X25519SharedSecretOpenSsl);

void X25519PublicKey(benchmark::State& state) {
  auto priv = Curve25519::random(rng());
  for (auto _ : state) benchmark::DoNotOptimize(Curve25519::publicKey(priv));
}
BENCHMARK(X25519PublicKey);

void X25519PublicKeyBearSsl(benchmark::State& state) {
  auto priv = Curve25519::random(rng());
  const br_ec_impl* ec = br_ec_get_default();
  Curve25519Key pub;
  for (auto _ : state) {
    // mulgen multiplies the curve's generator by the key, so no input point has to be copied.
    benchmark::DoNotOptimize(ec->mulgen(pub.data(), priv.data(), priv.size(), BR_EC_curve25519));
    benchmark::DoNotOptimize(pub);
  }
}
BENCHMARK(X25519PublicKeyBearSsl);

void ChaChaPolySeal(benchmark::State& state) {
  ChaChaPolyKey key{};
  ChaChaPolyNonce nonce{};
  ChaChaPolyTag tag;
  Bytes data(static_cast<size_t>(state.range(0)), 0x11);
  for (auto _ : state) {
    encrypt(key, nonce, tag, data, {});
    benchmark::DoNotOptimize(tag);
  }
  // The product is taken in 64 bits: a million passes over 65,536 bytes is about 6.6e10, too large
  // for 32 bits.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// At 100 bytes the fixed cost per message weighs most; at 65,536 bytes the bulk cipher rate does.
BENCHMARK(ChaChaPolySeal)->Arg(100)->Arg(64 * 1024);

void ChaChaPolySealOpenSsl(benchmark::State& state) {
  uint8_t key[32] = {}, nonce[12] = {}, tag[16];
  Bytes data(static_cast<size_t>(state.range(0)), 0x11), out(data.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0;
    // Key and nonce are set inside the loop because ChaChaPolySeal also takes them afresh on each
    // call; only the context's allocation stays outside.
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce);
    EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
    // The output position uses the length left by the update, and len is then overwritten with the
    // final step's count. The tag can be read only after this call.
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(ChaChaPolySealOpenSsl)->Arg(100)->Arg(64 * 1024);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  // BENCHMARK registers a function under its own name, so renaming either function means changing
  // these strings too.
  return bench::runAndPrintRatios(
      argc, argv, {{"X25519SharedSecret", "X25519SharedSecretOpenSsl", "within 1.1x"}});
}
