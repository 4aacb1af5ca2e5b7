// Node identity of Node Discovery v5: the 256-bit `NodeId` (Keccak-256 of a
// node's public key), the `Node` object that the routing table, the codec,
// requests and lookups share, its UDP `Address`, the XOR and log distances
// between ids, and the short text forms of log lines.
//
// A `Node` is a reference object handed around as `Rc<Node>`: a change made
// through one holder (a newer record, the `seen` mark) is seen by all. Two
// nodes are the same node when their public keys are equal, whatever their
// records or addresses. Everything belongs to the node's event-loop thread;
// the functions on ids are pure.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "discovery/eth/common/keys.h"
#include "discovery/eth/net/utils.h"
#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "foundation/rc.h"
#include "foundation/uint256.h"
#include "libp2p/crypto/secp.h"

namespace ravo {

// Written as 32 bytes big-endian wherever it is hashed, sent or keyed. Its
// text (`toString(id, 16)`) is lower-case hexadecimal without leading zeros.
using NodeId = UInt256;
using NodeIdBytes = std::array<uint8_t, 32>;

NodeIdBytes toBytesBE(const NodeId& id);
NodeId nodeIdFromBytesBE(std::span<const uint8_t, 32> bytes);

struct Address {
  IpAddress ip;
  uint16_t port = 0;
  friend bool operator==(const Address&, const Address&) = default;
};

class Node : public RcObject {
 public:
  // Never fails: a valid record always has a key. The address is the record's
  // "ip" with its "udp" port when it has both, otherwise absent; the IPv6
  // entries play no part.
  static Rc<Node> fromRecord(const Record& record);

  // `toNodeId(pubkey)`; both never change, and equality relies on it.
  NodeId id;
  EthPublicKey pubkey;
  std::optional<Address> address;
  Record record;
  // Set by the routing table once the node has answered a request.
  bool seen = false;
};

// Keccak-256 of the 64-byte raw key, read big-endian.
NodeId toNodeId(const EthPublicKey& key);

// Re-signs the node's record with what is given and moves its address: no IP
// clears it, an IP with a UDP port sets both, an IP alone keeps the old port
// (and no address stays none). The record update's error text is returned with
// nothing changed.
EnrResult<void> update(Node& node, const EthPrivateKey& key, std::optional<IpAddress> ip,
                       std::optional<uint16_t> tcpPort, std::optional<uint16_t> udpPort,
                       const std::vector<FieldPair>& extraFields = {});

// A uniformly random id: 32 drawn bytes read little-endian.
NodeId random(const SkRngFill& rng);

// The XOR of the two ids; smaller is closer.
NodeId distance(const NodeId& a, const NodeId& b);
// The bit length of the XOR: 0 for equal ids, up to 256.
uint16_t logDistance(const NodeId& a, const NodeId& b);
// `id` with bit d - 1 flipped, so at log distance exactly d. A distance outside
// 1 to 256 is a defect.
NodeId idAtDistance(const NodeId& id, uint16_t d);

// The distance functions a routing table orders by; it calls no other.
struct DistanceCalculator {
  std::function<UInt256(const NodeId&, const NodeId&)> calculateDistance;
  std::function<uint16_t(const NodeId&, const NodeId&)> calculateLogDistance;
  std::function<NodeId(const NodeId&, uint16_t)> calculateIdAtDistance;
};
extern const DistanceCalculator XorDistanceCalculator;

// By public key, in its uncompressed form.
bool operator==(const Node& a, const Node& b);
// Either may be absent: two absent nodes are equal, one absent is not.
bool sameNode(const Node* a, const Node* b);
inline bool sameNode(const Rc<Node>& a, const Rc<Node>& b) {
  return sameNode(a.get(), b.get());
}

// Hashes consistent with the equalities above.
struct NodeHash {
  size_t operator()(const Node& node) const noexcept;
  size_t operator()(const Rc<Node>& node) const noexcept { return (*this)(*node); }
};
struct NodeIdHash {
  size_t operator()(const NodeId& id) const noexcept;
};
struct AddressHash {
  size_t operator()(const Address& a) const noexcept;
};

// The id's hexadecimal text when it has at most 10 digits, otherwise its first
// two digits, "*" and its last six.
std::string shortLog(const NodeId& id);
// "1.2.3.4:30303", "::1:30303".
std::string toString(const Address& address);
// The host a datagram from `address` comes from, as the bounds kept per source
// address key it (`ipSourceOf`): "/ip4/1.2.3.4", or an IPv6 address by its /64.
// The port plays no part: a host has all of them.
std::string sourceOf(const Address& address);
// "uninitialized" for an absent node; the id's short form, then ":" and the
// address or "unaddressable".
std::string shortLog(const Node* node);
inline std::string shortLog(const Rc<Node>& node) {
  return shortLog(node.get());
}

}  // namespace ravo
