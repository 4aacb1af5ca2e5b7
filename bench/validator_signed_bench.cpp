// The protected-shard validator on a protected topic, beside the bare work it
// cannot avoid: SHA-256 of the signed fields and one secp256k1 verification of
// the same bytes.
#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include "bench/ratio_reporter.h"
#include "discovery/eth/common/keys.h"
#include "ravo/factory/validator_signed.h"

namespace ravo {
namespace {

// Times the validator on one valid 1 KiB message beside a plain hash and signature check. setup()
// signs that message on first use and both benchmarks read it. kNow serves as the validator's
// clock and as the base of the message's timestamp, so the message has the same age in every
// iteration.
constexpr int64_t kNow = 1'767'000'000'000'000'000;
const PubsubTopic kTopic = "/ravo/2/rs/16/1";

struct Setup {
  EthPrivateKey key = EthPrivateKey::fromRaw(Bytes(32, 0x42)).value();
  RavoMessage msg;
  Setup() {
    msg.payload = Bytes(static_cast<size_t>(1024), 0xA5);
    msg.contentTopic = "/bench/1/signed/proto";
    msg.timestamp = kNow - 1'000'000'000;
    Hash32 digest;
    // Computed after the fields above are set; a later change to the payload or content topic
    // would no longer match the signature stored in meta.
    digest.data = msgHash(kTopic, msg);
    auto sig = signNR(key, digest).toRaw();
    msg.meta.assign(sig.begin(), sig.end());
  }
};

const Setup& setup() {
  static Setup s;
  return s;
}

void BM_SignedShardValidator(benchmark::State& state) {
  const Setup& s = setup();
  // The key is registered for shard 1 and the cluster is 16, matching the "16/1" at the end of
  // kTopic.
  auto v = signedShardsValidator({{1, s.key.toPublicKey().key}}, 16, [] { return kNow; });
  for (auto _ : state) {
    auto r = v(kTopic, s.msg);
    // An early rejection would be timed as a fast result, so anything but Accept marks the run as
    // an error.
    if (r.value() != ValidationResult::Accept) state.SkipWithError("rejected");
  }
}
BENCHMARK(BM_SignedShardValidator);

// The same bytes hashed and verified with nothing around them.
void BM_RefSha256Secp(benchmark::State& state) {
  const Setup& s = setup();
  const SkPublicKey pub = s.key.toPublicKey().key;
  const secp256k1_context* ctx = secp::threadContext();
  for (auto _ : state) {
    Sha256 h;
    h.update(ByteView(reinterpret_cast<const uint8_t*>(kTopic.data()), kTopic.size()));
    h.update(s.msg.payload);
    h.update(ByteView(reinterpret_cast<const uint8_t*>(s.msg.contentTopic.data()),
                      s.msg.contentTopic.size()));
    uint8_t tail[9] = {};
    h.update(ByteView(tail, sizeof tail));
    auto digest = h.finish();
    secp256k1_ecdsa_signature sig;
    int ok =
        secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, s.msg.meta.data());
    ok &= secp256k1_ecdsa_verify(ctx, &sig, digest.data(), &pub.data);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_RefSha256Secp);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  // 1.11 is 1 / 0.90, the time allowed at 90 % of the speed.
  return bench::runAndPrintRatios(
      argc, argv, {{"BM_SignedShardValidator", "BM_RefSha256Secp", "<= 1.11x (90 % speed)"}});
}
