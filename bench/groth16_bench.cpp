// The proof system beside its JavaScript references: multi-scalar products
// against ffjavascript, proving and verifying against snarkjs (in process, on
// the same key and witness), Poseidon against circomlibjs and against the cost
// of its own field multiplications; and the building blocks' times. The
// multi-scalar products also run held to one core and to seven, and the
// ratio of the two is printed: how far they scale.
//
// The references run as node children on files this bench writes or on the
// toys of tests/testdata/groth16, timed warm; they are skipped when
// tests/oracle/node_modules is missing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sched.h>
#include <unistd.h>

#include "bench/node_script.h"
#include "bench/oracle_reference.h"
#include "bench/ratio_reporter.h"
#include "bn254/groth16/prover.h"
#include "bn254/groth16/verifier.h"
#include "bn254/msm/msm.h"
#include "bn254/poly/domain.h"
#include "foundation/json_serialization/json_node.h"
#include "foundation/parallel.h"
#include "rln/src/circuit/qap.h"
#include "rln/src/circuit/zkey.h"
#include "rln/src/hashers/hashers.h"
#include "tools/snarkjs_json.h"
#include "utils/src/poseidon/poseidon.h"

namespace {

using namespace ravo;
using namespace ravo::bn254;
namespace fs = std::filesystem;

fs::path toys() {
  return bench::oracleDir().parent_path() / "testdata" / "groth16";
}

// A file that can't be opened gives an empty vector, not an error.
std::vector<uint8_t> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each key is parsed on the first call with its name and then kept until the program ends, so
// benchmarks that share a key pay for the parse once. Inserting into a std::map moves no existing
// element, so a reference returned earlier stays valid when another key is loaded.
const rln::ProvingKeyWithMatrices& key(const std::string& name) {
  static std::map<std::string, rln::ProvingKeyWithMatrices> keys;
  auto it = keys.find(name);
  if (it == keys.end())
    it = keys.emplace(name, rln::read_proving_key_uncompressed(readFile(toys() / (name + ".key"))).value()).first;
  return it->second;
}

// Reads the values of a witness file at fixed offsets: a little-endian 32-bit count at byte 60,
// then 32 bytes per value from byte 76 on, so value 2 starts at byte 140.
std::vector<Fr> witness(const std::string& name) {
  auto b = readFile(toys() / (name + ".wtns"));
  // Bytes 2, 1, 0, 0 give 2 + 256 = 258. The top byte is widened before its shift because a byte
  // of 128 or more would reach the sign bit of an int.
  size_t count = b[60] | b[61] << 8 | b[62] << 16 | size_t(b[63]) << 24;
  std::vector<Fr> out;
  for (size_t i = 0, at = 76; i < count; ++i, at += 32)
    out.push_back(Fr::fromBytesLE(std::span<const uint8_t, 32>(b.data() + at, 32)));
  return out;
}

// The generator is seeded by the caller, so equal n and seed give equal scalars. That is how a
// benchmark and its JavaScript reference come to work on the same input without sharing a vector.
std::vector<Fr> scalars(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Fr> out(n);
  for (auto& s : out) s = Fr::fromReduced(UInt256{{rng(), rng(), rng(), rng()}});
  return out;
}

const std::vector<G1Affine>& g1Points() {
  return key("rlnsize").key().h;  // 8,192 points, an RLN key's H query
}

// The points are multiples of the generator by the scalars of seed 2, computed once on first use.
// The G2 benchmarks draw their scalars with seed 3, so these don't repeat the factors behind the
// points.
const std::vector<G2Affine>& g2Points() {
  static const std::vector<G2Affine> points = [] {
    std::vector<G2> p;
    auto k = scalars(6000, 2);
    for (const auto& s : k) p.push_back(G2(g2Generator()).mul(s));
    return batchToAffine<G2Curve>(p);
  }();
  return points;
}

// The process id in the name keeps two runs at the same time from overwriting each other's files.
// Within one process a repeated name replaces the earlier file. The caller removes the file.
std::string tempFile(const std::string& name, const std::string& text) {
  fs::path p = fs::temp_directory_path() / ("ravo_groth16_bench_" + std::to_string(getpid()) + "_" + name);
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before a node child is given the path.
  std::ofstream(p) << text;
  return p.string();
}

// Entry i of "points" belongs to entry i of "scalars", so both vectors must have the same length
// and order.
template <class P>
std::string msmFile(const std::vector<P>& points, const std::vector<Fr>& k) {
  JsonNode ps = JsonNode::array(), ks = JsonNode::array();
  for (const auto& p : points) ps.push(JsonNode::array({snarkjs::text(p.x), snarkjs::text(p.y)}));
  for (const auto& s : k) ks.push(snarkjs::text(s));
  return JsonNode::object({{"points", ps}, {"scalars", ks}}).toJson();
}

void BM_G1Msm8192(benchmark::State& state) {
  auto k = scalars(g1Points().size(), 1);
  for (auto _ : state) benchmark::DoNotOptimize(msm(g1Points(), k));
}
// Wall time is used because the product is shared with pool workers, whose CPU time is not counted
// for the benchmark's thread. The option also adds "/real_time" to the reported name, which main
// has to spell out.
BENCHMARK(BM_G1Msm8192)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_G1Msm8192_ffjavascript(benchmark::State& state) {
  auto k = scalars(g1Points().size(), 1);
  // Our product is computed here, outside any timing, and passed along in affine form, where a
  // point has just one pair of coordinates.
  auto ours = msm(g1Points(), k).toAffine();
  auto file = tempFile("g1.json", msmFile(g1Points(), k));
  bench::oracleReference(state, {"msm-g1", file}, JsonNode::array({snarkjs::text(ours.x), snarkjs::text(ours.y)}).toJson());
  fs::remove(file);
}
// With manual time the library reports the iteration time it is handed, not its own clock. The two
// options put "/iterations:1/manual_time" into the name that main looks up.
BENCHMARK(BM_G1Msm8192_ffjavascript)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_G2Msm6000(benchmark::State& state) {
  auto k = scalars(g2Points().size(), 3);
  for (auto _ : state) benchmark::DoNotOptimize(msm(g2Points(), k));
}
BENCHMARK(BM_G2Msm6000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_G2Msm6000_ffjavascript(benchmark::State& state) {
  auto k = scalars(g2Points().size(), 3);
  auto ours = msm(g2Points(), k).toAffine();
  auto file = tempFile("g2.json", msmFile(g2Points(), k));
  bench::oracleReference(state, {"msm-g2", file}, JsonNode::array({snarkjs::text(ours.x), snarkjs::text(ours.y)}).toJson());
  fs::remove(file);
}
BENCHMARK(BM_G2Msm6000_ffjavascript)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The same products on `threads` cores: the process is held to the first
// that many CPUs it may use and the pool made anew there (the caller helps,
// so it gets one worker fewer), then both are put back.
template <class Points>
void msmOnThreads(benchmark::State& state, const Points& points, uint64_t seed) {
  auto k = scalars(points.size(), seed);
  const auto threads = static_cast<size_t>(state.range(0));
  cpu_set_t allowed, held;
  sched_getaffinity(0, sizeof allowed, &allowed);
  CPU_ZERO(&held);
  // Takes allowed CPUs in ascending order until there are enough: with CPUs 2, 3 and 6 allowed and
  // two threads asked, CPUs 2 and 3 are held.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && size_t(taken) < threads; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &held), ++taken;
  // This return comes before the affinity or the pool is touched, so there is nothing to put back.
  if (size_t(CPU_COUNT(&held)) < threads) {
    state.SkipWithError("fewer CPUs allowed than threads asked");
    return;
  }
  auto& pool = ParallelPool::instance();
  const size_t before = pool.threads();
  // The affinity must change before the pool is resized: the call affects only the calling thread,
  // and new threads inherit the mask of the thread that creates them.
  sched_setaffinity(0, sizeof held, &held);
  // Seven threads are the caller and six workers; with one thread the pool has no workers and the
  // caller does all the work.
  pool.resize(threads - 1);
  for (auto _ : state) benchmark::DoNotOptimize(msm(points, k));
  // The same order holds on the way back. Resizing first would create workers still held to the
  // narrow mask, and later benchmarks would run on them.
  sched_setaffinity(0, sizeof allowed, &allowed);
  pool.resize(before);
  state.counters["threads"] = double(threads);
}
void BM_G1Msm8192Threads(benchmark::State& state) { msmOnThreads(state, g1Points(), 1); }
BENCHMARK(BM_G1Msm8192Threads)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_G2Msm6000Threads(benchmark::State& state) { msmOnThreads(state, g2Points(), 3); }
BENCHMARK(BM_G2Msm6000Threads)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fixed seed makes the draws repeat from run to run. The state moves on with each draw, so
// successive proofs in one loop still get different numbers.
class FixedSource : public RandomSource {
 public:
  uint64_t nextU64() override { return rng_(); }

 private:
  std::mt19937_64 rng_{7};
};

void BM_Groth16Prove(benchmark::State& state) {
  const auto& k = key("rlnsize");
  auto z = witness("rlnsize");
  FixedSource source;
  for (auto _ : state)
    benchmark::DoNotOptimize(createRandomProof(k.key(), k.matrices(), rln::CircomReduction(), z, source));
}
BENCHMARK(BM_Groth16Prove)->Unit(benchmark::kMillisecond)->UseRealTime();

// No expected answer is passed, unlike for the products: a proof depends on random draws, so two
// valid proofs of one witness differ.
void BM_Groth16Prove_snarkjs(benchmark::State& state) {
  bench::oracleReference(state, {"prove", (toys() / "rlnsize.zkey").string(), (toys() / "rlnsize.wtns").string()});
}
BENCHMARK(BM_Groth16Prove_snarkjs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

struct VerifyCase {
  Proof proof;
  std::vector<Fr> publics;
};
// Built once and shared, so our verifier and snarkjs judge the same proof.
const VerifyCase& verifyCase() {
  static const VerifyCase c = [] {
    const auto& k = key("public5");
    auto z = witness("public5");
    FixedSource source;
    Proof p = createRandomProof(k.key(), k.matrices(), rln::CircomReduction(), z, source).value();
    // The public inputs are z[1] to z[5], as the end of the range is exclusive. z[0] is left out:
    // in a circom witness it is the constant 1.
    return VerifyCase{p, {z.begin() + 1, z.begin() + 6}};
  }();
  return c;
}

// prepared() is called once before the loop, so work it does on a first call stays out of the
// timing.
void BM_Groth16Verify(benchmark::State& state) {
  const auto& k = key("public5");
  (void)k.prepared();
  const auto& c = verifyCase();
  for (auto _ : state) benchmark::DoNotOptimize(verifyProof(k.prepared(), c.proof, c.publics));
}
BENCHMARK(BM_Groth16Verify)->Unit(benchmark::kMicrosecond);

void BM_Groth16Verify_snarkjs(benchmark::State& state) {
  const auto& c = verifyCase();
  JsonNode pub = JsonNode::array();
  for (const auto& v : c.publics) pub.push(snarkjs::text(v));
  auto proofFile = tempFile("proof.json", snarkjs::proofJson(c.proof).toJson());
  auto pubFile = tempFile("public.json", pub.toJson());
  // The final "true" is the verdict expected for this proof.
  bench::oracleReference(state, {"verify", (toys() / "public5_vkey.json").string(), pubFile, proofFile}, "true");
  fs::remove(proofFile);
  fs::remove(pubFile);
}
BENCHMARK(BM_Groth16Verify_snarkjs)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);

// The argument is the number of inputs; for three they are 123456789, 246913578 and 370370367. The
// hasher is touched once before the loop to keep its setup out of the timing.
void BM_Poseidon(benchmark::State& state) {
  std::vector<Fr> inputs;
  for (int64_t i = 0; i < state.range(0); ++i) inputs.push_back(Fr::fromU64(123456789 * (i + 1)));
  (void)utils::POSEIDON.get();
  for (auto _ : state) benchmark::DoNotOptimize(utils::POSEIDON->hash(inputs));
}
BENCHMARK(BM_Poseidon)->Arg(1)->Arg(2)->Arg(3);

void BM_Poseidon_circomlibjs(benchmark::State& state) {
  bench::oracleReference(state, {"poseidon", std::to_string(state.range(0))});
}
BENCHMARK(BM_Poseidon_circomlibjs)->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Iterations(1);

// Each product feeds the next, so the multiplications can't overlap or be hoisted out of the loop.
// The time is that of a dependent chain, and main uses it as the unit cost for Poseidon.
void BM_FrMul(benchmark::State& state) {
  Fr a = Fr::fromU64(3), b = Fr::fromText("0x1234567890abcdef1234567890abcdef1234567890abcdef");
  for (auto _ : state) {
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FrMul);

void BM_Fft8192(benchmark::State& state) {
  auto d = EvaluationDomain::create(8192).value();
  auto v = scalars(8192, 4);
  for (auto _ : state) {
    d.fft(v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Fft8192)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Pairing(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pairing(g1Generator(), g2Generator()));
}
BENCHMARK(BM_Pairing)->Unit(benchmark::kMicrosecond);

void BM_HashToField64(benchmark::State& state) {
  std::vector<uint8_t> signal(64, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(rln::hash_to_field(signal));
}
BENCHMARK(BM_HashToField64);

// Field multiplications of one Poseidon hash of two inputs (t = 3): three per
// S-box and t² per mix, in every round.
double poseidonMultiplications() {
  // Row 1 serves two inputs. A full round puts all t elements through the S-box, a partial round
  // only one. With 8 full and 57 partial rounds, t = 3 would give 8 * 18 + 57 * 12 = 828
  // multiplications.
  const auto& row = utils::POSEIDON->rows()[1];
  double t = double(row.t);
  return double(row.full_rounds) * (3 * t + t * t) + double(row.partial_rounds) * (3 + t * t);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter& r) {
    // The names must match the reported ones exactly, arguments and suffixes included. The slower
    // side stands first, so a ratio reads as a speedup; perfect scaling would show 7x in the
    // Threads rows.
    bench::printRatios(r, {
        {"BM_G1Msm8192_ffjavascript/iterations:1/manual_time", "BM_G1Msm8192/real_time", ">= 3x faster"},
        {"BM_G2Msm6000_ffjavascript/iterations:1/manual_time", "BM_G2Msm6000/real_time", ">= 3x faster"},
        {"BM_G1Msm8192Threads/1/real_time", "BM_G1Msm8192Threads/7/real_time", "printed"},
        {"BM_G2Msm6000Threads/1/real_time", "BM_G2Msm6000Threads/7/real_time", "printed"},
        {"BM_Groth16Prove_snarkjs/iterations:1/manual_time", "BM_Groth16Prove/real_time", ">= 2x faster"},
        {"BM_Groth16Verify_snarkjs/iterations:1/manual_time", "BM_Groth16Verify", ">= 5x faster"},
        {"BM_Poseidon_circomlibjs/1/iterations:1/manual_time", "BM_Poseidon/1", "printed"},
        {"BM_Poseidon_circomlibjs/2/iterations:1/manual_time", "BM_Poseidon/2", "printed"},
        {"BM_Poseidon_circomlibjs/3/iterations:1/manual_time", "BM_Poseidon/3", "printed"},
    });
    double mul = r.time("BM_FrMul"), hash = r.time("BM_Poseidon/2");
    // Both times are needed, and a filtered run may lack one. With 828 multiplications of 20 ns,
    // or 16.56 µs, a hash of 19.87 µs prints as 1.20x.
    if (mul > 0 && hash > 0)
      std::printf("%-30s %6.2fx %-22s (goal: <= 1.3x)\n", "BM_Poseidon/2", hash / (poseidonMultiplications() * mul),
                  "its Fr multiplications");
  });
}
