/*
 * Joins cluster and shard with slashes: 16 and 32 give "rs/16/32".
 */
#include "ravo/ravo_rendezvous/common.h"

namespace ravo {

std::string computeNamespace(uint16_t clusterId, uint16_t shard) {
  return "rs/" + std::to_string(clusterId) + "/" + std::to_string(shard);
}

}  // namespace ravo
