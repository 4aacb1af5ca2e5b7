// The RLN relay sub-builder: the membership contract and its chain, the
// Ethereum JSON-RPC endpoints, the epoch and per-epoch message limit, the
// credentials keystore and the membership index, built into `RlnRelayConf`
// (ravo_conf.h). A network preset overwrites several of them
// (conf_builder.h).
//
// A plain value of unset settings: `init`, the setters (each replaces),
// `build`, which changes nothing. The credential password is a secret: no
// text of this module shows it. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/results.h"
#include "foundation/uint256.h"
#include "ravo/factory/ravo_conf.h"

namespace ravo {

struct RlnRelayConfBuilder {
  Opt<bool> enabled;
  Opt<UInt256> chainId;
  Opt<std::vector<std::string>> ethClientUrls;
  Opt<std::string> ethContractAddress;
  Opt<uint64_t> credIndex;
  Opt<std::string> credPassword;
  Opt<std::string> credPath;
  Opt<bool> dynamic;
  Opt<uint64_t> epochSizeSec;
  Opt<uint64_t> userMessageLimit;

  static RlnRelayConfBuilder init() { return {}; }
  void withEnabled(bool v) { enabled = some(v); }
  void withChainId(const UInt256& v) { chainId = some(v); }
  void withChainId(uint64_t v) { chainId = some(u256(v)); }
  void withEthClientUrls(std::vector<std::string> v) { ethClientUrls = some(std::move(v)); }
  void withEthContractAddress(std::string v) { ethContractAddress = some(std::move(v)); }
  void withCredIndex(uint64_t v) { credIndex = some(v); }
  void withCredPassword(std::string v) { credPassword = some(std::move(v)); }
  void withCredPath(std::string v) { credPath = some(std::move(v)); }
  void withDynamic(bool v) { dynamic = some(v); }
  void withEpochSizeSec(uint64_t v) { epochSizeSec = some(v); }
  void withUserMessageLimit(uint64_t v) { userMessageLimit = some(v); }

  // None while disabled. Then, first failure first: the chain id, the
  // credentials (path and password both or neither; empty texts count as
  // set), the dynamic switch, a non-empty endpoint list, a non-empty contract
  // address, the epoch size and the user message limit (zero passes), each
  // "... is not specified". A static group needs endpoints and a contract
  // too. The membership index stays unset when unset.
  Result<Opt<RlnRelayConf>, std::string> build() const;
};

}  // namespace ravo
