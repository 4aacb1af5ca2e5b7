// The RLN relay's hot paths beside their references: the validator's cheap
// rejection (time) and the work around the prover (decoding, metadata,
// buffers) beside a full acceptance and a bare `verify_with_roots`; a full
// acceptance beside that bare verification over the same window; and
// `appendRLNProof` beside a bare `generate_rln_proof_with_witness` of the
// same witness; and a full acceptance beside snarkjs's verification of the
// same proof and public values in a warm node child; and one message with its
// proof through the relay's inbound path with the RLN validator, until the
// subscriber has it, beside the bare verification. The group is a local one
// in the prover's own tree.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench/oracle_reference.h"
#include "bench/ratio_reporter.h"
#include "foundation/quillspire/log.h"
#include "libp2p/builders.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"
#include "ravo/ravo_relay/protocol.h"
#include "rln/src/protocol/formats.h"
#include "tools/snarkjs_json.h"
#include "ravo/ravo_rln_relay/rln_fakes.h"
#include "ravo/ravo_rln_relay/rln_relay.h"

namespace {

using namespace ravo;
using namespace ravo::testing;

constexpr double Now = 1000000.0;
constexpr uint64_t Limit = 1 << 20;  // ids enough for every iteration

struct Setup {
  LocalGroup group;
  LocalMember member = group.add(1, 3, Limit);
  Rc<ProverGroupManager> manager = makeRc<ProverGroupManager>(group, member);
  Rc<RavoRlnRelay> relay;
  RavoMessage message;
  Bytes proofInput, rootsInput, witness;

  Setup() {
    RavoRlnConfig conf;
    conf.epochSizeSec = 10;
    conf.userMessageLimit = Limit;
    relay = makeRc<RavoRlnRelay>(conf, manager,
                                 RlnRelayClock{[] { return Now; }, [](Duration d) { return sleepAsync(d); }});
    // A window of 51 roots, the proof's the newest, as a full window holds.
    manager->validRoots.clear();
    for (uint8_t i = 0; i < 50; ++i) manager->validRoots.push_back(field({i, 0xEE}));
    manager->validRoots.push_back(group.root());
    message.payload = Bytes(100, 'x');
    message.contentTopic = "/app/1/chat/proto";
    message.timestamp = static_cast<node::Timestamp>(Now * 1e9);
    if (relay->appendRLNProof(message, Now).isErr()) raiseAssert("the bench's proof failed");
    RateLimitProof p = RateLimitProof::init(message.proof).value();
    p.externalNullifier = extractMetadata(p).value().externalNullifier;
    proofInput = serialize(p, toRLNSignal(message));
    rootsInput = serialize(manager->validRoots);
    witness = serialize(group.witness(member, toRLNSignal(message), p.epoch, 0));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_CheapRejection(benchmark::State& state) {
  Setup& s = setup();
  RavoMessage stale = s.message;
  stale.timestamp = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.relay->validateMessage(stale));
}
BENCHMARK(BM_CheapRejection);

void BM_FullAcceptance(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    if (s.relay->validateMessage(s.message) != MessageValidationResult::Valid) state.SkipWithError("rejected");
  }
}
BENCHMARK(BM_FullAcceptance)->Unit(benchmark::kMillisecond);

void BM_BareVerifyWithRoots(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    bool verdict = false;
    if (!rlnVerifyWithRoots(s.group.rln.get(), s.proofInput, s.rootsInput, verdict) || !verdict)
      state.SkipWithError("not verified");
  }
}
BENCHMARK(BM_BareVerifyWithRoots)->Unit(benchmark::kMillisecond);

void BM_DecodeAndBuffers(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    RateLimitProof p = RateLimitProof::init(s.message.proof).value();
    p.externalNullifier = extractMetadata(p).value().externalNullifier;
    benchmark::DoNotOptimize(serialize(p, toRLNSignal(s.message)));
    benchmark::DoNotOptimize(serialize(s.manager->validRoots));
  }
}
BENCHMARK(BM_DecodeAndBuffers);

// snarkjs's groth16.verify of the accepted message's proof, with its public
// values in the circuit's order: y, root, nullifier, x, external nullifier.
void BM_Verify_snarkjs(benchmark::State& state) {
  namespace fs = std::filesystem;
  Setup& s = setup();
  RateLimitProof p = RateLimitProof::init(s.message.proof).value();
  p.externalNullifier = extractMetadata(p).value().externalNullifier;
  JsonNode pub = JsonNode::array();
  for (const RlnField* f : {&p.shareY, &p.merkleRoot, &p.nullifier, &p.shareX, &p.externalNullifier})
    pub.push(JsonNode::string(toString(UInt256::fromBytesLE(ByteView(*f)))));
  const auto proof = rln::deserialize_proof(std::span<const uint8_t>(p.proof)).value();
  const std::string base = (fs::temp_directory_path() / ("ravo_rln_relay_bench_" + std::to_string(getpid()))).string();
  const std::string pubFile = base + "_public.json", proofFile = base + "_proof.json";
  std::ofstream(pubFile) << pub.toJson();
  std::ofstream(proofFile) << snarkjs::proofJson(proof).toJson();
  const fs::path vkey = bench::oracleDir().parent_path() / "testdata" / "rln" / "rln_vkey.json";
  bench::oracleReference(state, {"verify", vkey.string(), pubFile, proofFile}, "true");
  fs::remove(pubFile);
  fs::remove(proofFile);
}
BENCHMARK(BM_Verify_snarkjs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_AppendRLNProof(benchmark::State& state) {
  Setup& s = setup();
  RavoMessage m = s.message;
  for (auto _ : state) {
    if (s.relay->appendRLNProof(m, Now).isErr()) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_AppendRLNProof)->Unit(benchmark::kMillisecond);

void BM_BareGenerateWithWitness(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    Bytes out;
    if (!rlnGenerateProofWithWitness(s.group.rln.get(), s.witness, out)) state.SkipWithError("failed");
  }
}
BENCHMARK(BM_BareGenerateWithWitness)->Unit(benchmark::kMillisecond);

// A peer's send stream that takes every write at once and is never read.
class SinkStream : public Connection {
 public:
  static Rc<SinkStream> make() {
    auto s = makeRc<SinkStream>();
    s->initStream();
    return s;
  }
  Future<void, LPStreamErrors> write(Bytes) override {
    return Future<void, LPStreamErrors>::completedVoid();
  }
  Future<void, LPStreamErrors> writeParts(std::span<const ByteView>) override {
    return Future<void, LPStreamErrors>::completedVoid();
  }
  Rc<Connection> getWrapped() override { return nullptr; }
};

// The accepted message each time, under a new meta field (so a new message id
// for the router, the same signal for the proof), with the nullifier log
// emptied before each, so that every one is a first message: decoding, the
// checks, the verification and the delivery to the subscriber.
void BM_RelayInboundRln(benchmark::State& state) {
  setLogLevel(LogLevel::FATAL);
  Setup& s = setup();
  auto rng = newRng().value();
  SwitchBuilder b;
  b.withRng(rng).withPrivateKey(PrivateKey::random(*rng)).withNoise().withAddresses({}, false);
  Rc<Switch> sw = b.build();
  Rc<RavoRelay> relay = RavoRelay::create(*sw, DefaultMaxMessageSize).value();
  const PubsubTopic topic = "/ravo/2/rs/1/2";
  relay->addValidator(s.relay->generateRlnValidator(std::nullopt), "RLN validation failed");
  int64_t delivered = 0;
  relay->subscribe(topic, [&delivered](PubsubTopic, RavoMessage) {
    ++delivered;
    return Future<void>::completedVoid();
  });
  auto peer = relay->getOrCreatePeer(PeerId::init(PrivateKey::random(*rng)).value(), {},
                                     "/meshsub/1.2.0");
  peer->sendConn = SinkStream::make();
  relay->handleSubscribe(peer, topic, true);
  RavoMessage m = s.message;
  uint64_t n = 0;
  for (auto _ : state) {
    s.relay->nullifierLog.clear();
    ++n;
    m.meta.assign(reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 8);
    RPCMsg rpc;
    rpc.messages.push_back(Message{{}, encode(m).buffer, {}, topic, {}, {}});
    waitFor(relay->rpcHandler(peer, encodeRpcMsg(rpc, false)));
    while (delivered < static_cast<int64_t>(n)) poll();
  }
  waitFor(peer->sendConn->close());
  waitFor(sw->stop());
  if (delivered != static_cast<int64_t>(state.iterations())) state.SkipWithError("lost messages");
}
BENCHMARK(BM_RelayInboundRln)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_CheapRejection", "BM_FullAcceptance", "<= 0.01x"},
       {"BM_FullAcceptance", "BM_BareVerifyWithRoots", "<= 1.1x"},
       {"BM_DecodeAndBuffers", "BM_BareVerifyWithRoots", "<= 0.02x"},
       {"BM_Verify_snarkjs/iterations:1/manual_time", "BM_FullAcceptance", ">= 4x faster"},
       {"BM_AppendRLNProof", "BM_BareGenerateWithWitness", "<= 1.05x"},
       {"BM_RelayInboundRln/real_time", "BM_BareVerifyWithRoots", "<= 1.1x"}});
}
