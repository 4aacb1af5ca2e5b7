// The value types that node options hold and the node configuration keeps:
// protected shards (a shard whose messages must be signed by a key), static
// mix nodes, Ethereum JSON-RPC endpoint URLs, and the default DNS name servers.
// The option table (tools/pendrasil) parses them from text; the configuration
// builder, the signed-shard validator and the C interface hold them.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dravent/transports/common.h"
#include "libp2p/crypto/curve25519.h"
#include "libp2p/crypto/secp.h"

namespace ravo {

// A relay shard whose messages must carry a signature of `key`; text form
// "shard:publickey".
struct ProtectedShard {
  uint16_t shard = 0;
  SkPublicKey key;
  friend bool operator==(const ProtectedShard&, const ProtectedShard&) = default;
};
// "<shard>:<uncompressed key in hexadecimal>".
std::string toString(const ProtectedShard& s);

// A statically configured mix node: its multiaddress exactly as written, and
// its X25519 mix public key; text form "multiaddr:mixPublicKey".
struct MixNodePubInfo {
  std::string multiAddr;
  Curve25519Key pubKey{};
  friend bool operator==(const MixNodePubInfo&, const MixNodePubInfo&) = default;
};
std::string toString(const MixNodePubInfo& m);

// The URL of an Ethereum JSON-RPC endpoint over HTTP(S), exactly as given.
struct EthRpcUrl {
  std::string url;
  friend bool operator==(const EthRpcUrl&, const EthRpcUrl&) = default;
};
std::string toString(const EthRpcUrl& u);

// The resolvers asked for DNS multiaddresses when none are configured:
// Cloudflare's public DNS, primary first.
inline constexpr const char* kDefaultNameServerProvider = "Cloudflare";
std::vector<IpAddress> defaultDnsNameServers();

}  // namespace ravo
