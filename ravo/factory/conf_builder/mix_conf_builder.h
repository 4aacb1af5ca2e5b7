// The mix sub-builder: the node's mixnet identity (an X25519 key pair, from
// the configured hexadecimal key or generated afresh) and its statically
// known mix nodes, built into the shared `MixConf` (ravo_conf.h).
//
// A plain value of unset settings: `init`, the setters (each replaces),
// `build`, which changes nothing. The mix key is a secret: no text of this
// module shows it. One thread at a time.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/results.h"
#include "libp2p/crypto/curve25519.h"
#include "ravo/factory/option_values.h"
#include "ravo/factory/ravo_conf.h"

namespace ravo {

struct MixConfBuilder {
  Opt<bool> enabled;
  Opt<std::string> mixKey;  // the private key in hexadecimal
  std::vector<MixNodePubInfo> mixNodes;

  static MixConfBuilder init() { return {}; }
  void withEnabled(bool v) { enabled = some(v); }
  void withMixKey(std::string v) { mixKey = some(std::move(v)); }
  void withMixNodes(std::vector<MixNodePubInfo> v) { mixNodes = std::move(v); }

  // None while disabled. A configured key: an optional "0x", then hexadecimal
  // digit pairs up to the first character that is none; exactly 32 bytes, or
  // "invalid mix key: expected 32 bytes". No key: a fresh pair from the
  // system's random source through the mixnet's `generateKeyPair`, so every
  // such build is a new identity ("Generate key pair error: " and its text
  // when there is no random source).
  Result<Opt<MixConfRef>, std::string> build() const;
};

}  // namespace ravo
