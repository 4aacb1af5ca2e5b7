/*
 * Derives ids from public keys, converts them to and from bytes and text, and measures how far
 * apart they are. A node is built from its record with the id computed from the key, and `update`
 * later changes record and address together. Ids are four 64-bit words with `words[0]` the least
 * significant, an order on which the byte conversions and the distance functions rely.
 */
#include "discovery/eth/p2p/discoveryv5/node.h"

#include <bit>
#include <cstring>
#include <string_view>

#include "discovery/eth/common/hashes.h"
#include "foundation/errors.h"
#include "foundation/ip_source.h"

namespace ravo {

namespace {

std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

NodeIdBytes toBytesBE(const NodeId& id) {
  NodeIdBytes out;
  // The most significant word, `words[3]`, goes first, and each word is byte-swapped so that its
  // high byte leads on a little-endian host. The id 1 thus becomes 31 zero bytes followed by a 1.
  for (size_t w = 0; w < 4; ++w) {
    uint64_t be = __builtin_bswap64(id.words[3 - w]);
    std::memcpy(out.data() + 8 * w, &be, 8);
  }
  return out;
}

NodeId nodeIdFromBytesBE(std::span<const uint8_t, 32> bytes) {
  NodeId id;
  for (size_t w = 0; w < 4; ++w) {
    uint64_t be;
    std::memcpy(&be, bytes.data() + 8 * w, 8);
    id.words[3 - w] = __builtin_bswap64(be);
  }
  return id;
}

Rc<Node> Node::fromRecord(const Record& record) {
  PredefinedFields fields = ravo::fromRecord(record);
  auto node = makeRc<Node>();
  node->pubkey = record.publicKey;
  node->id = toNodeId(record.publicKey);
  node->record = record;
  if (fields.ip && fields.udp) node->address = Address{ipv4(*fields.ip), *fields.udp};
  return node;
}

NodeId toNodeId(const EthPublicKey& key) {
  auto raw = key.toRaw();
  Hash32 digest = keccak256(ByteView(raw));
  return nodeIdFromBytesBE(digest.data);
}

EnrResult<void> update(Node& node, const EthPrivateKey& key, std::optional<IpAddress> ip,
                       std::optional<uint16_t> tcpPort, std::optional<uint16_t> udpPort,
                       const std::vector<FieldPair>& extraFields) {
  auto r = update(node.record, key, ip, tcpPort, udpPort, extraFields);
  if (r.isErr()) return r;
  // A UDP port given without an IP does not keep the address alive: this branch is taken first and
  // clears it.
  if (!ip)
    node.address.reset();
  else if (udpPort)
    node.address = Address{*ip, *udpPort};
  else if (node.address)
    node.address->ip = *ip;
  return ok();
}

NodeId random(const SkRngFill& rng) {
  std::array<uint8_t, 32> b;
  rng(b);
  NodeId id;
  for (size_t w = 0; w < 4; ++w) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= uint64_t{b[w * 8 + i]} << (8 * i);
    id.words[w] = v;
  }
  return id;
}

NodeId distance(const NodeId& a, const NodeId& b) {
  return a ^ b;
}

uint16_t logDistance(const NodeId& a, const NodeId& b) {
  // Walks from the most significant word down and stops at the first difference. If the highest
  // differing bit is bit 0 of `words[1]`, the XOR there is 1 with 63 leading zeros, so the result
  // is 64 + 64 - 63 = 65.
  for (size_t w = 4; w-- > 0;) {
    uint64_t x = a.words[w] ^ b.words[w];
    if (x != 0) return static_cast<uint16_t>(64 * w + 64 - std::countl_zero(x));
  }
  return 0;
}

NodeId idAtDistance(const NodeId& id, uint16_t d) {
  RAVO_ASSERT(d >= 1 && d <= 256, "log distance must lie in 1 to 256");
  NodeId out = id;
  // The inverse of `logDistance`: for d = 65 the bit is 64, which is bit 0 of `words[1]`. The
  // lower bits stay equal to those of `id`, so the result is one fixed id at that distance, not a
  // random one.
  unsigned bit = d - 1u;
  out.words[bit / 64] ^= uint64_t{1} << (bit % 64);
  return out;
}

const DistanceCalculator XorDistanceCalculator{distance, logDistance, idAtDistance};

bool operator==(const Node& a, const Node& b) {
  // The id is the key's hash, so different ids mean different keys: the cheap
  // test first, since comparing keys serialises both.
  return a.id == b.id && a.pubkey == b.pubkey;
}

bool sameNode(const Node* a, const Node* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

size_t NodeHash::operator()(const Node& node) const noexcept {
  // Hashes the same raw key that decides equality, so two `Node` objects for one key land in the
  // same bucket even when their records or addresses differ.
  auto raw = node.pubkey.toRaw();
  return std::hash<std::string_view>{}(asText(raw));
}

size_t NodeIdHash::operator()(const NodeId& id) const noexcept {
  auto b = toBytesBE(id);
  return std::hash<std::string_view>{}(asText(b));
}

size_t AddressHash::operator()(const Address& a) const noexcept {
  size_t h = IpAddressHash{}(a.ip);
  // The port's hash is mixed with shifted copies of the IP's hash, so that several ports on one
  // host spread over different values.
  return h ^ (std::hash<uint16_t>{}(a.port) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::string shortLog(const NodeId& id) {
  std::string t = toString(id, 16);
  if (t.size() <= 10) return t;
  // An 11-digit text such as "123456789ab" becomes "12*6789ab".
  return t.substr(0, 2) + "*" + t.substr(t.size() - 6);
}

std::string toString(const Address& address) {
  return toString(address.ip) + ":" + std::to_string(address.port);
}

std::string sourceOf(const Address& address) {
  if (address.ip.family == AddressFamily::IPv6) return ipSourceOf(ByteView(address.ip.address_v6));
  return ipSourceOf(ByteView(address.ip.address_v4));
}

std::string shortLog(const Node* node) {
  if (node == nullptr) return "uninitialized";
  std::string s = shortLog(node->id) + ":";
  return node->address ? s + toString(*node->address) : s + "unaddressable";
}

}  // namespace ravo
