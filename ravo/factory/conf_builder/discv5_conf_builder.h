// The discv5 sub-builder: the Node Discovery v5 settings, built into
// `Discv5Conf` (ravo_conf.h). A network preset switches it on when no switch
// was set and appends its bootstrap records (conf_builder.h).
//
// A plain value of unset settings: `init`, the setters (bootstrap records
// append, the rest replace), `build`, which changes nothing. One thread at a
// time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/results.h"
#include "ravo/factory/ravo_conf.h"

namespace ravo {

struct Discv5ConfBuilder {
  Opt<bool> enabled;
  std::vector<std::string> bootstrapNodes;  // node records in text form, kept as texts
  Opt<int64_t> bitsPerHop;
  Opt<uint64_t> bucketIpLimit;
  Opt<bool> enrAutoUpdate;
  Opt<uint64_t> tableIpLimit;
  Opt<uint16_t> udpPort;

  static Discv5ConfBuilder init() { return {}; }
  void withEnabled(bool v) { enabled = some(v); }
  void withUdpPort(uint16_t v) { udpPort = some(v); }
  void withEnrAutoUpdate(bool v) { enrAutoUpdate = some(v); }
  void withTableIpLimit(uint64_t v) { tableIpLimit = some(v); }
  void withBucketIpLimit(uint64_t v) { bucketIpLimit = some(v); }
  void withBitsPerHop(int64_t v) { bitsPerHop = some(v); }
  void withBootstrapNodes(const std::vector<std::string>& nodes) {
    bootstrapNodes.insert(bootstrapNodes.end(), nodes.begin(), nodes.end());
  }

  // None unless enabled; unset: UDP port 9000, table limit 10, bucket limit 2,
  // 1 bit per hop, automatic record update on. Never fails.
  Result<Opt<Discv5Conf>, std::string> build() const;
};

}  // namespace ravo
