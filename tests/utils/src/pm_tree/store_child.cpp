// The other process of the store tests.
//   store_child hold PATH     opens the store at PATH, prints "open", and
//                             keeps it until a line or the end of its input
//   store_child batch PATH N  opens it and writes rounds of one batch of N
//                             entries (keys 0..N-1, each value the round
//                             number), printing "round R" after each
#include <cstdio>
#include <iostream>
#include <string>

#include "utils/src/pm_tree/persistent_db.h"

using namespace ravo;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  utils::StoreConfig conf;
  conf.path = argv[2];
  conf.temporary = false;
  conf.cache_capacity = 1 << 20;
  auto db = utils::PersistentDB::new_(conf);
  if (db.isErr()) {
    std::printf("error %s\n", pmtree::toString(db.error()).c_str());
    return 1;
  }
  std::string mode = argv[1];
  if (mode == "hold") {
    std::printf("open\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    return 0;
  }
  if (mode != "batch" || argc < 4) return 2;
  const uint64_t n = std::stoull(argv[3]);
  for (uint64_t round = 1;; ++round) {
    pmtree::DbBatch batch;
    batch.reserve(n);
    pmtree::DbValue value(100, 0);
    auto stamp = pmtree::bigEndian(round);
    std::copy(stamp.begin(), stamp.end(), value.begin());
    for (uint64_t k = 0; k < n; ++k) batch.emplace_back(pmtree::bigEndian(k), value);
    if (db.value().put_batch(batch).isErr()) return 1;
    std::printf("round %llu\n", static_cast<unsigned long long>(round));
    std::fflush(stdout);
  }
}
