// The JSON-RPC and Ethereum decoding and signing costs, each beside its
// reference in one run:
// - processMessage of a reply carrying 640 bytes of hex, beside the reader
//   skipping the same text as one value (goal: at most 1.5 times its time);
// - reading a receipt with three logs, beside the same skip of its text (goal:
//   at most 2 times);
// - encodeTransaction of a legacy and of an EIP-1559 transaction, beside a
//   bare libsecp256k1 recoverable signature of the same hash (goal: at most
//   1.3 times).
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <string>

#include "bench/ratio_reporter.h"
#include "jsonrpc/client.h"
#include "web3/conversions.h"
#include "web3/transaction_signing.h"

namespace bench {

using namespace ravo;

// Each decoding or signing benchmark is paired with a cheaper reference, and main prints the time
// of one over the other. Quiet is a client without a connection: its overrides send nothing, and
// expect registers a waiting call so that processMessage has a reply to match. skipOnce serves
// both skip references, on the same texts that the decoders read. Input texts and transaction
// arguments are built outside the timed loops.
class Quiet : public RpcClient {
 public:
  Future<RawJson> call(std::string_view, RequestParamsTx) override { return {}; }
  Future<void> close() override { return Future<void>::completedVoid(); }
  Future<ResponseBatchRx> callBatch(RequestBatchTx) override { return {}; }
  Future<RawJson> expect(const RequestId& id) { return addAwaiting(id); }
};

// The id has to equal the one BM_ProcessReply registers.
const std::string kReply =
    R"({"jsonrpc":"2.0","id":1,"result":"0x)" + std::string(640, 'a') + R"("})";

void skipOnce(const std::string& text) {
  JsonReader r(unsafeMemoryInput(text), jsonRpcReaderProfile.flags, jsonRpcReaderProfile.conf);
  r.skipSingleJsValue();
  // Using the end position keeps the compiler from dropping the skip.
  benchmark::DoNotOptimize(r.stream.pos());
}

void BM_ProcessReply(benchmark::State& state) {
  auto c = makeRc<Quiet>();
  for (auto _ : state) {
    // Registered anew for each message, so the cost of adding the waiting call is part of the
    // measured time.
    auto f = c->expect(RequestId::number(1));
    benchmark::DoNotOptimize(c->processMessage(kReply).isOk());
  }
}
BENCHMARK(BM_ProcessReply);

void BM_SkipReply(benchmark::State& state) {
  for (auto _ : state) skipOnce(kReply);
}
BENCHMARK(BM_SkipReply);

std::string receiptText() {
  // 64 hex digits make a 32-byte hash; the 40 below make a 20-byte address.
  const std::string hash = "\"0x" + std::string(64, 'a') + "\"";
  const std::string address = "\"0x" + std::string(40, 'b') + "\"";
  std::string logs;
  // The index is printed in decimal after "0x", which reads the same in hex only for 0 to 9; this
  // loop uses 0 to 2.
  for (int i = 0; i < 3; ++i)
    logs += std::string(i ? "," : "") + R"({"removed":false,"logIndex":"0x)" + std::to_string(i) +
            R"(","transactionIndex":"0x0","transactionHash":)" + hash + R"(,"blockHash":)" +
            hash + R"(,"blockNumber":"0x10","address":)" + address + R"(,"data":"0x)" +
            std::string(64, '0') + R"(","topics":[)" + hash + "," + hash + "]}";
  return R"({"transactionHash":)" + hash + R"(,"transactionIndex":"0x0","blockHash":)" + hash +
         R"(,"blockNumber":"0x10","from":)" + address + R"(,"to":)" + address +
         R"(,"cumulativeGasUsed":"0x1d4c0","effectiveGasPrice":"0x3b9aca00","gasUsed":"0x1d4c0",)"
         R"("contractAddress":null,"logs":[)" + logs + R"(],"logsBloom":"0x)" +
         std::string(512, '0') + R"(","type":"0x0","status":"0x1"})";
}

void BM_ReadReceipt(benchmark::State& state) {
  const std::string text = receiptText();
  for (auto _ : state) benchmark::DoNotOptimize(decodeWeb3<std::optional<ReceiptObject>>(text));
}
BENCHMARK(BM_ReadReceipt);

void BM_SkipReceipt(benchmark::State& state) {
  const std::string text = receiptText();
  for (auto _ : state) skipOnce(text);
}
BENCHMARK(BM_SkipReceipt);

// The two kinds differ only in their fee fields: a legacy request sets gasPrice, an EIP-1559
// request sets the two max fees and leaves gasPrice unset.
TransactionArgs request(bool legacy) {
  TransactionArgs a;
  a.to = EthAddress::fromHex(std::string(40, '3'));
  a.nonce = Quantity{9};
  a.gas = Quantity{21000};
  a.value = u256(1000000000000000000);
  a.chainId = u256(1337);
  if (legacy) {
    a.gasPrice = Quantity{20000000000};
  } else {
    a.maxFeePerGas = Quantity{30000000000};
    a.maxPriorityFeePerGas = Quantity{1000000000};
  }
  return a;
}

// Shared by both signing benchmarks, so they sign with the same key.
const EthPrivateKey kKey = EthPrivateKey::fromHex(std::string(64, '4')).value();

void BM_EncodeTransaction(benchmark::State& state) {
  // Argument 0 selects the legacy form and 1 the EIP-1559 form; main refers to them as "/0" and
  // "/1".
  const TransactionArgs a = request(state.range(0) == 0);
  for (auto _ : state) benchmark::DoNotOptimize(encodeTransaction(a, kKey));
}
BENCHMARK(BM_EncodeTransaction)->Arg(0)->Arg(1);

void BM_BareRecoverableSignature(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  // Context and hash are prepared before the loop, so only the signature is timed, whereas
  // encodeTransaction is timed with all its work around the signature.
  const Hash32 hash = keccak256(byteView("the hash of a transaction"));
  secp256k1_ecdsa_recoverable_signature sig;
  for (auto _ : state) {
    // The null nonce function selects the library's default, which is deterministic, so each
    // iteration repeats the same signature.
    benchmark::DoNotOptimize(secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash.data.data(),
                                                              kKey.key.data.data(), nullptr,
                                                              nullptr));
  }
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_BareRecoverableSignature);

}  // namespace bench

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_ProcessReply", "BM_SkipReply", "<= 1.5"},
       {"BM_ReadReceipt", "BM_SkipReceipt", "<= 2"},
       {"BM_EncodeTransaction/0", "BM_BareRecoverableSignature", "<= 1.3"},
       {"BM_EncodeTransaction/1", "BM_BareRecoverableSignature", "<= 1.3"}});
}
