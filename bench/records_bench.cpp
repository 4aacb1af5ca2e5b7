// Node records and their primitives: Keccak-256 beside OpenSSL's SHA3-256 (the
// same permutation), decoding and verifying a record of the size limit beside
// the libsecp256k1 work it needs, and the two-pass and hashing RLP writers on
// that record beside the direct writer.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <secp256k1.h>

#include "bench/ratio_reporter.h"
#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "discovery/eth/rlp/default_writer.h"
#include "discovery/eth/rlp/writer.h"
#include "libp2p/crypto/secp.h"

namespace ravo {
namespace {

void BM_Keccak256(benchmark::State& state) {
  Bytes in(static_cast<size_t>(state.range(0)), 0xA3);
  for (auto _ : state) benchmark::DoNotOptimize(keccak256(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Keccak256)->Arg(300)->Arg(1024);

void BM_RefSha3_256(benchmark::State& state) {
  Bytes in(static_cast<size_t>(state.range(0)), 0xA3);
  uint8_t out[32];
  unsigned len = 0;
  for (auto _ : state) {
    EVP_Digest(in.data(), in.size(), out, &len, EVP_sha3_256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RefSha3_256)->Arg(300)->Arg(1024);

const EthPrivateKey& key() {
  static EthPrivateKey k = EthPrivateKey::fromRaw(Bytes(32, 0x42)).value();
  return k;
}

// A record of exactly 300 bytes: addresses, ports and a padding field.
const Record& fullRecord() {
  static Record r = [] {
    for (size_t n = 100; n < 250; ++n) {
      auto rec =
          Record::init(7, key(), parseIpAddress("10.1.2.3"), 30303, 9000,
                       {{"ravo2", Field::ofBytes({0x0F})}, {"x", Field::ofBytes(Bytes(n, 1))}});
      if (rec.isOk() && rec.value().raw.size() == maxEnrSize) return rec.value();
    }
    std::abort();
  }();
  return r;
}

void BM_RecordDecodeVerify(benchmark::State& state) {
  const Bytes& raw = fullRecord().raw;
  for (auto _ : state) benchmark::DoNotOptimize(Record::fromBytes(raw));
}
BENCHMARK(BM_RecordDecodeVerify);

// The curve work a record needs: one compressed-key parse and one verify.
void BM_RefRecordSecp(benchmark::State& state) {
  const Record& rec = fullRecord();
  auto compressed = key().toPublicKey().toRawCompressed();
  Bytes content;
  {
    RlpWriter w = initRlpList(2 * rec.pairs.size() + 1);
    appendContent(w, rec.seqNum, rec.pairs);
    content = w.take();
  }
  Hash32 digest = keccak256(content);
  EthSignatureNR sig = signNR(key(), digest);
  const secp256k1_context* ctx = secp::threadContext();
  for (auto _ : state) {
    secp256k1_pubkey pub;
    int ok = secp256k1_ec_pubkey_parse(secp256k1_context_static, &pub, compressed.data(),
                                       compressed.size());
    ok &= secp256k1_ecdsa_verify(ctx, &sig.data, digest.data.data(), &pub);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_RefRecordSecp);

// The signature inside the encoding: after the list's 3-byte prefix (a long
// list of 297 bytes) and the blob's 2-byte one.
ByteView sigOf(const Record& rec) {
  return ByteView(rec.raw).subspan(5, 64);
}

// The whole record list through any writer.
template <class W>
void writeRecord(W& w, const Record& rec, ByteView sig) {
  w.startList(2 * rec.pairs.size() + 2);
  w.writeBlob(sig);
  appendContent(w, rec.seqNum, rec.pairs);
}

void BM_RecordDirectWriter(benchmark::State& state) {
  const Record& rec = fullRecord();
  ByteView sig = sigOf(rec);
  for (auto _ : state) {
    RlpWriter w;
    writeRecord(w, rec, sig);
    benchmark::DoNotOptimize(w.take());
  }
}
BENCHMARK(BM_RecordDirectWriter);

void BM_RecordTwoPassWriter(benchmark::State& state) {
  const Record& rec = fullRecord();
  ByteView sig = sigOf(rec);
  if (encodeWith([&](auto& w) { writeRecord(w, rec, sig); }) != rec.raw) std::abort();
  for (auto _ : state)
    benchmark::DoNotOptimize(encodeWith([&](auto& w) { writeRecord(w, rec, sig); }));
}
BENCHMARK(BM_RecordTwoPassWriter);

void BM_RecordHashWriter(benchmark::State& state) {
  const Record& rec = fullRecord();
  ByteView sig = sigOf(rec);
  for (auto _ : state)
    benchmark::DoNotOptimize(hashWith([&](auto& w) { writeRecord(w, rec, sig); }));
}
BENCHMARK(BM_RecordHashWriter);

void BM_RecordTwoPassThenKeccak(benchmark::State& state) {
  const Record& rec = fullRecord();
  ByteView sig = sigOf(rec);
  for (auto _ : state)
    benchmark::DoNotOptimize(keccak256(encodeWith([&](auto& w) { writeRecord(w, rec, sig); })));
}
BENCHMARK(BM_RecordTwoPassThenKeccak);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_Keccak256/300", "BM_RefSha3_256/300", "<= 1.25x (80 % speed)"},
       {"BM_Keccak256/1024", "BM_RefSha3_256/1024", "<= 1.25x (80 % speed)"},
       {"BM_RecordDecodeVerify", "BM_RefRecordSecp", "<= 1.15x"},
       {"BM_RecordTwoPassWriter", "BM_RecordDirectWriter", "<= 1x"},
       {"BM_RecordHashWriter", "BM_RecordTwoPassThenKeccak", "<= 1x"}});
}
