/*
 * Gives `Index` a three-way order and a log form; `cmp` must agree with `operator<`, which sorts
 * the set that page walks compare against.
 */
#include "ravo/ravo_archive/driver/queue_driver/index.h"

namespace ravo {

int cmp(const Index& a, const Index& b) {
  if (a.time != b.time) return a.time < b.time ? -1 : 1;
  return cmp(a.hash, b.hash);
}

std::string toString(const Index& index) {
  return "(time: " + std::to_string(index.time) + ", hash: " + to0xHex(index.hash) +
         ", pubsubTopic: " + index.pubsubTopic + ")";
}

}  // namespace ravo
