// The namespace under which the node registers and looks for the peers of one
// relay shard: "rs/<cluster>/<shard>", both numbers in decimal without leading
// zeros ("rs/1/0").
//
// Plain functions; usable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace ravo {

std::string computeNamespace(uint16_t clusterId, uint16_t shard);

}  // namespace ravo
