// The RLN membership tree on LevelDB: one `set` at depth 20 beside the work it
// cannot avoid (20 Poseidon hashes and 21 bare LevelDB puts), a batch insert
// of 10,000 leaves beside 10,000 sets, and the creation of an empty tree.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <stdlib.h>

#include <filesystem>

#include "jivp2p_pmtree/tree.h"
#include "ratio_reporter.h"
#include "rln/src/hashers/hashers.h"
#include "utils/src/pm_tree/persistent_db.h"

using namespace ravo;
using Tree = pmtree::MerkleTree<utils::PersistentDB, rln::PoseidonHash>;

namespace {

// A directory for one benchmark's stores, removed with it.
struct Scratch {
  std::string dir;
  int n = 0;
  Scratch() {
    char tmpl[] = "/tmp/ravo_pmtree_bench_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  utils::StoreConfig next() {
    utils::StoreConfig c;
    c.path = dir + "/t" + std::to_string(n++);
    c.temporary = true;
    c.cache_capacity = 1 << 30;
    return c;
  }
};

bn254::Fr leaf(uint64_t i) {
  return bn254::Fr::fromU64(i * 7919 + 1);
}

Tree fresh(Scratch& s) {
  return std::move(Tree::new_(20, s.next()).value());
}

void BM_TreeSet(benchmark::State& state) {
  Scratch s;
  Tree t = fresh(s);
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.set(i % t.capacity(), leaf(i)).isOk());
    ++i;
  }
}
BENCHMARK(BM_TreeSet)->Unit(benchmark::kMicrosecond);

void BM_TreeSetReference(benchmark::State& state) {
  Scratch s;
  leveldb::DB* db = nullptr;
  leveldb::Options o;
  o.create_if_missing = true;
  o.write_buffer_size = 16 << 20;
  o.compression = leveldb::kNoCompression;
  leveldb::DB::Open(o, s.dir + "/bare", &db);
  uint64_t i = 0;
  for (auto _ : state) {
    bn254::Fr node = leaf(i);
    for (int d = 0; d < 20; ++d) node = rln::poseidon_hash({node, bn254::Fr::zero()});
    for (uint64_t k = 0; k < 21; ++k) {
      auto key = pmtree::storeKey({k, i});
      auto value = node.toBytesLE();
      db->Put(leveldb::WriteOptions(), leveldb::Slice(reinterpret_cast<const char*>(key.data()), 8),
              leveldb::Slice(reinterpret_cast<const char*>(value.data()), 32));
    }
    ++i;
  }
  delete db;
}
BENCHMARK(BM_TreeSetReference)->Unit(benchmark::kMicrosecond);

std::vector<bn254::Fr> leaves(size_t n) {
  std::vector<bn254::Fr> out;
  for (size_t i = 0; i < n; ++i) out.push_back(leaf(i));
  return out;
}

// `fill` timed on an empty tree each time; making the tree and dropping the
// filled store stay outside the timing.
template <class Fill>
void onFreshTrees(benchmark::State& state, Fill fill) {
  Scratch s;
  for (auto _ : state) {
    state.PauseTiming();
    Tree t = fresh(s);
    state.ResumeTiming();
    fill(t);
    state.PauseTiming();
    t = fresh(s);
    state.ResumeTiming();
  }
}

void BM_TreeBatchInsert10000(benchmark::State& state) {
  auto ls = leaves(10000);
  onFreshTrees(state, [&](Tree& t) { benchmark::DoNotOptimize(t.batch_insert(0, ls).isOk()); });
}
BENCHMARK(BM_TreeBatchInsert10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TreeSet10000(benchmark::State& state) {
  auto ls = leaves(10000);
  onFreshTrees(state, [&](Tree& t) {
    for (size_t i = 0; i < ls.size(); ++i) benchmark::DoNotOptimize(t.set(i, ls[i]).isOk());
  });
}
BENCHMARK(BM_TreeSet10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TreeNewDepth20(benchmark::State& state) {
  Scratch s;
  rln::poseidon_hash({bn254::Fr::zero()});  // the constants, made once per process
  for (auto _ : state) {
    auto c = s.next();
    benchmark::DoNotOptimize(Tree::new_(20, c).isOk());
  }
}
BENCHMARK(BM_TreeNewDepth20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {
          {"BM_TreeSet", "BM_TreeSetReference", "<= 1.5x"},
          {"BM_TreeBatchInsert10000/real_time", "BM_TreeSet10000/real_time", "<= 0.3x"},
      });
}
