// The message hash beside one OpenSSL SHA-256 of the same bytes (the hash
// should cost little more than the digest of its fields), and the codec beside a
// plain copy of the encoded bytes (encode and decode each copy the payload once).
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstring>

#include "bench/ratio_reporter.h"
#include "ravo/ravo_core/message/codec.h"
#include "ravo/ravo_core/message/digest.h"

namespace ravo {
namespace {

RavoMessage message(size_t payload) {
  RavoMessage m;
  m.payload = Bytes(payload, 0x5a);
  m.contentTopic = "/ravo/2/default-content/proto";
  m.meta = Bytes(16, 1);
  m.timestamp = 1700000000000000000;
  return m;
}

constexpr std::string_view kTopic = "/ravo/2/rs/1/2";

void BM_ComputeMessageHash(benchmark::State& state) {
  RavoMessage m = message(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(computeMessageHash(kTopic, m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ComputeMessageHash)->Arg(1024)->Arg(150 * 1024);

// One SHA-256 of the bytes the hash covers, already in one buffer.
void BM_RefSha256(benchmark::State& state) {
  RavoMessage m = message(static_cast<size_t>(state.range(0)));
  Bytes all(kTopic.begin(), kTopic.end());
  all.insert(all.end(), m.payload.begin(), m.payload.end());
  all.insert(all.end(), m.contentTopic.begin(), m.contentTopic.end());
  all.insert(all.end(), m.meta.begin(), m.meta.end());
  all.resize(all.size() + 8);
  uint8_t md[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(all.data(), all.size(), md);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RefSha256)->Arg(1024)->Arg(150 * 1024);

void BM_Encode(benchmark::State& state) {
  RavoMessage m = message(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(encode(m));
}
BENCHMARK(BM_Encode)->Arg(100)->Arg(150 * 1024);

void BM_Decode(benchmark::State& state) {
  Bytes wire = encode(message(static_cast<size_t>(state.range(0)))).buffer;
  for (auto _ : state) benchmark::DoNotOptimize(RavoMessage::decode(wire));
}
BENCHMARK(BM_Decode)->Arg(100)->Arg(150 * 1024);

// A new buffer holding a copy of the encoded bytes.
void BM_RefCopy(benchmark::State& state) {
  Bytes wire = encode(message(static_cast<size_t>(state.range(0)))).buffer;
  for (auto _ : state) {
    Bytes copy(wire.size());
    std::memcpy(copy.data(), wire.data(), wire.size());
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_RefCopy)->Arg(100)->Arg(150 * 1024);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_ComputeMessageHash/1024", "BM_RefSha256/1024", "<= 1.05x"},
       {"BM_ComputeMessageHash/153600", "BM_RefSha256/153600", "<= 1.05x"},
       {"BM_Encode/100", "BM_RefCopy/100", "none at 100 B"},
       {"BM_Decode/100", "BM_RefCopy/100", "none at 100 B"},
       {"BM_Encode/153600", "BM_RefCopy/153600", "<= 2x"},
       {"BM_Decode/153600", "BM_RefCopy/153600", "<= 2x"}});
}
