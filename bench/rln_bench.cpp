// The RLN prover on its embedded key and graph, beside snarkjs on the same key
// (tests/testdata/rln/rln.zkey) and the same witness: proof generation end to
// end (witness calculation included) on all cores and on one pool worker,
// verification against a 51-root list, the witness calculation alone, the C
// function beside the core call, and the creation of a prover after the first.
// The JavaScript side runs as a warm node child on files this bench writes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/node_script.h"
#include "bench/oracle_reference.h"
#include "bench/ratio_reporter.h"
#include "foundation/json_serialization/json_node.h"
#include "foundation/parallel.h"
#include "rln/src/circuit/embedded.h"
#include "rln/src/ffi/rln_core.h"
#include "rln/src/protocol/proof.h"
#include "rln/src/public/rln.h"
#include "tools/rln-circuit/rln_circuit.h"
#include "tools/snarkjs_json.h"

namespace {

using namespace ravo;
using namespace ravo::rln;
namespace fs = std::filesystem;
using Prover = ravo::rln::RLN;  // beside the C interface's handle type

struct Case {
  RLNWitnessInput witness;
  Bytes witnessBytes, output, verifyInput, roots;
  std::vector<Fr> assignment;
};

const Case& theCase() {
  static const Case c = [] {
    Case c;
    c.witness = random_rln_witness(20);
    c.witnessBytes = serialize_witness(c.witness).value();
    Prover rln = Prover::new_(20, Bytes{'{', '}'}).value();
    (void)rln.generate_rln_proof_with_witness(c.witnessBytes, c.output);
    // The signal is what the witness's x was made from: any bytes will do
    // for timing, as the verdict is computed either way.
    c.verifyInput = prepare_verify_input(c.output, Bytes{'s'});
    for (int i = 0; i < 50; ++i) c.roots.insert(c.roots.end(), 32, static_cast<uint8_t>(i + 1));
    auto root = proof_values_from_witness(c.witness).value().root.toBytesLE();
    c.roots.insert(c.roots.end(), root.begin(), root.end());
    c.assignment = calc_witness(inputs_for_witness_calculation(c.witness).value(),
                                read_witness_graph(embeddedWitnessGraph()).value())
                       .value();
    return c;
  }();
  return c;
}

std::string tempPath(const std::string& name) {
  return (fs::temp_directory_path() / ("ravo_rln_bench_" + std::to_string(getpid()) + "_" + name)).string();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string testdata(const std::string& file) {
  return (bench::oracleDir().parent_path() / "testdata" / "rln" / file).string();
}

void BM_RlnProofWithWitness(benchmark::State& state) {
  Prover rln = Prover::new_(20, Bytes{'{', '}'}).value();
  const auto& c = theCase();
  for (auto _ : state) {
    Bytes out;
    benchmark::DoNotOptimize(rln.generate_rln_proof_with_witness(c.witnessBytes, out));
  }
}
BENCHMARK(BM_RlnProofWithWitness)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RlnProofWithWitness_OneWorker(benchmark::State& state) {
  Prover rln = Prover::new_(20, Bytes{'{', '}'}).value();
  const auto& c = theCase();
  auto& pool = ParallelPool::instance();
  const size_t workers = std::thread::hardware_concurrency();
  pool.resize(1);
  for (auto _ : state) {
    Bytes out;
    benchmark::DoNotOptimize(rln.generate_rln_proof_with_witness(c.witnessBytes, out));
  }
  pool.resize(workers);
}
BENCHMARK(BM_RlnProofWithWitness_OneWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// snarkjs's in-process prove with the same key and the witness we computed
// (its own witness calculation is not part of it).
void BM_RlnProve_snarkjs(benchmark::State& state) {
  const auto wtns = rlncircuit::wtnsBytes(theCase().assignment);
  const std::string file = tempPath("w.wtns");
  writeFile(file, std::string(wtns.begin(), wtns.end()));
  bench::oracleReference(state, {"prove", testdata("rln.zkey"), file});
  fs::remove(file);
}
BENCHMARK(BM_RlnProve_snarkjs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_RlnVerifyWithRoots(benchmark::State& state) {
  Prover rln = Prover::new_(20, Bytes{'{', '}'}).value();
  const auto& c = theCase();
  for (auto _ : state) benchmark::DoNotOptimize(rln.verify_with_roots(c.verifyInput, c.roots));
}
BENCHMARK(BM_RlnVerifyWithRoots)->Unit(benchmark::kMicrosecond);

void BM_RlnVerifyWithRoots_C(benchmark::State& state) {
  RlnBuffer cfg = {reinterpret_cast<const uint8_t*>("{}"), 2};
  ::RLN* handle = nullptr;
  std::free(rlnCoreNew(20, &cfg, &handle));
  const auto& c = theCase();
  RlnBuffer in = {c.verifyInput.data(), c.verifyInput.size()}, roots = {c.roots.data(), c.roots.size()};
  bool verdict = false;
  for (auto _ : state) {
    char* e = rlnCoreCall(RlnVerifyWithRoots, handle, 0, &in, &roots, nullptr, &verdict);
    benchmark::DoNotOptimize(e);
    std::free(e);
  }
  rlnCoreRelease(handle);
}
BENCHMARK(BM_RlnVerifyWithRoots_C)->Unit(benchmark::kMicrosecond);

void BM_RlnVerify_snarkjs(benchmark::State& state) {
  const auto& c = theCase();
  const auto proof = deserialize_proof(std::span(c.output).first(kProofSize)).value();
  const auto v = proof_values_from_witness(c.witness).value();
  JsonNode pub = JsonNode::array();
  for (const Fr& f : {v.y, v.root, v.nullifier, v.x, v.external_nullifier}) pub.push(snarkjs::text(f));
  const std::string pubFile = tempPath("public.json"), proofFile = tempPath("proof.json");
  writeFile(pubFile, pub.toJson());
  writeFile(proofFile, snarkjs::proofJson(proof).toJson());
  bench::oracleReference(state, {"verify", testdata("rln_vkey.json"), pubFile, proofFile});
  fs::remove(pubFile);
  fs::remove(proofFile);
}
BENCHMARK(BM_RlnVerify_snarkjs)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);

// Graph parse and evaluation on one thread.
void BM_WitnessCalculation(benchmark::State& state) {
  const auto inputs = inputs_for_witness_calculation(theCase().witness).value();
  for (auto _ : state) benchmark::DoNotOptimize(calc_witness(inputs, embeddedWitnessGraph()));
}
BENCHMARK(BM_WitnessCalculation)->Unit(benchmark::kMillisecond);

// The Groth16 prove alone, of the same assignment.
void BM_Groth16ProveOfTheWitness(benchmark::State& state) {
  const auto& key = ZKEY.get().value();
  for (auto _ : state) benchmark::DoNotOptimize(generate_proof_from_assignment(theCase().assignment, key));
}
BENCHMARK(BM_Groth16ProveOfTheWitness)->Unit(benchmark::kMillisecond)->UseRealTime();

// A prover made after the first: the key is decoded once per process.
void BM_RlnNewAfterTheFirst(benchmark::State& state) {
  (void)Prover::new_(20, Bytes{'{', '}'});
  for (auto _ : state) benchmark::DoNotOptimize(Prover::new_(20, Bytes{'{', '}'}));
}
BENCHMARK(BM_RlnNewAfterTheFirst)->Unit(benchmark::kMillisecond);

long residentKilobytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Create, prove, verify and release through the C core, 1,000 times (with
// argument 1: create and release only): the resident size after the first
// 100 cycles and after the last should agree.
void BM_RlnCycles(benchmark::State& state) {
  const bool prove = state.range(0) == 0;
  const auto& c = theCase();
  RlnBuffer cfg = {reinterpret_cast<const uint8_t*>("{}"), 2};
  RlnBuffer witness = {c.witnessBytes.data(), c.witnessBytes.size()};
  long warm = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      ::RLN* handle = nullptr;
      std::free(rlnCoreNew(20, &cfg, &handle));
      if (prove) {
        RlnBuffer out{};
        bool verdict = false;
        std::free(rlnCoreCall(RlnGenerateRlnProofWithWitness, handle, 0, &witness, nullptr, &out, &verdict));
        RlnBuffer proof = out;
        std::free(rlnCoreCall(RlnVerify, handle, 0, &proof, nullptr, nullptr, &verdict));
        std::free(const_cast<uint8_t*>(out.ptr));
      }
      rlnCoreRelease(handle);
      if (i == 99) warm = residentKilobytes();
    }
  }
  state.counters["rss_after_100_KiB"] = static_cast<double>(warm);
  state.counters["rss_after_1000_KiB"] = static_cast<double>(residentKilobytes());
}
BENCHMARK(BM_RlnCycles)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

long peakKilobytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter& r) {
    bench::printRatios(r, {
        {"BM_RlnProve_snarkjs/iterations:1/manual_time", "BM_RlnProofWithWitness/real_time", ">= 2x faster"},
        {"BM_RlnProofWithWitness_OneWorker/iterations:3/real_time", "BM_RlnProofWithWitness/real_time", "printed"},
        {"BM_RlnVerify_snarkjs/iterations:1/manual_time", "BM_RlnVerifyWithRoots", ">= 5x faster"},
        {"BM_WitnessCalculation", "BM_Groth16ProveOfTheWitness/real_time", "<= 0.05x"},
        {"BM_RlnVerifyWithRoots_C", "BM_RlnVerifyWithRoots", "<= 1.02x"},
    });
    std::printf("peak memory of the process (proofs included): %ld KiB\n", peakKilobytes());
  });
}
