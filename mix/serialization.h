// The byte layouts of "/mix/1.0.0": the fixed-size Sphinx packet and its header,
// the routing block a hop finds inside beta, the payload's message, the hop
// address and the single-use reply blocks (SURBs) a message may carry ahead of
// its bytes.
//
// Plain value records and pure functions; any thread may use them. Byte fields
// whose length a peer or a caller could get wrong are byte sequences, checked by
// the serializers, which return `Result` texts and never raise.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/results.h"
#include "mix/crypto.h"
#include "mix/curve25519.h"

namespace ravo::mix {

inline constexpr size_t hopAddressSize = 94;
inline constexpr size_t delaySize = 2;
inline constexpr size_t routingBlockSize = hopAddressSize + delaySize + securityParameter;  // 112
inline constexpr size_t maxPathLength = 5;
inline constexpr size_t pathLength = 3;
inline constexpr size_t alphaSize = 32;
inline constexpr size_t betaSize = maxPathLength * routingBlockSize + securityParameter;  // 576
inline constexpr size_t gammaSize = 16;
inline constexpr size_t headerSize = alphaSize + betaSize + gammaSize;  // 624
inline constexpr size_t messageSize = 3968;
inline constexpr size_t payloadSize = securityParameter + messageSize;  // 3984
inline constexpr size_t packetSize = headerSize + payloadSize;  // 4608
inline constexpr size_t surbSize = hopAddressSize + headerSize + securityParameter;  // 734
inline constexpr size_t maxSurbs = 5;
// The part of the next hop's beta that a routing block carries.
inline constexpr size_t nextBetaSize = betaSize - routingBlockSize;  // 464
// Beta followed by one block of zeros, as a hop decrypts it.
inline constexpr size_t routingViewSize = betaSize + routingBlockSize;  // 688

struct Header {
  Bytes alpha, beta, gamma;

  static Header init(ByteView alpha, ByteView beta, ByteView gamma);
  std::tuple<Bytes, Bytes, Bytes> getHeader() const { return {alpha, beta, gamma}; }
  // Reads the first 624 bytes; what follows is ignored.
  static Result<Header, std::string> deserialize(ByteView data);
};
Result<Bytes, std::string> serialize(const Header& h);

// A hop's encoded address: empty (no address) or 94 bytes.
struct Hop {
  Bytes multiAddress;

  // 94 zero bytes give the empty hop.
  static Hop init(ByteView bytes);
  const Bytes& getHop() const { return multiAddress; }
  bool isEmpty() const { return multiAddress.empty(); }
  static Result<Hop, std::string> deserialize(ByteView data);
  friend bool operator==(const Hop&, const Hop&) = default;
};
Result<Bytes, std::string> serialize(const Hop& h);

struct RoutingInfo {
  Hop addr;
  Bytes delay, gamma, beta;

  static RoutingInfo init(const Hop& addr, ByteView delay, ByteView gamma, ByteView beta);
  std::tuple<Hop, Bytes, Bytes, Bytes> getRoutingInfo() const { return {addr, delay, gamma, beta}; }
  // Reads the 688-byte view; `beta` is the next hop's whole 576 bytes.
  static Result<RoutingInfo, std::string> deserialize(ByteView data);
};
// The first 576 bytes of the view: address, delay, MAC and 464 bytes of beta.
Result<Bytes, std::string> serialize(const RoutingInfo& r);

struct Message {
  Bytes content;

  static Message init(ByteView content);
  const Bytes& getContent() const { return content; }
  // Takes bytes 16 onwards; the 16 leading bytes are the caller's to check.
  static Result<Message, std::string> deserialize(ByteView data);
};
// 16 zero bytes and the content.
Result<Bytes, std::string> serialize(const Message& m);

struct SphinxPacket {
  Header header;
  Bytes payload;

  static SphinxPacket init(const Header& header, ByteView payload);
  std::pair<Header, Bytes> getSphinxPacket() const { return {header, payload}; }
  static Result<SphinxPacket, std::string> deserialize(ByteView data);
};
Result<Bytes, std::string> serialize(const SphinxPacket& p);

using SURBIdentifier = std::array<uint8_t, securityParameter>;

struct SURB {
  Hop hop;
  Header header;
  Key16 key{};
  // The reply path's shared secrets, kept only by the SURB's creator; never
  // serialized.
  Opt<std::vector<FieldElement>> secret;
};

Result<Bytes, std::string> serializeMessageWithSURBs(ByteView msg, const std::vector<SURB>& surbs);
Result<std::pair<std::vector<SURB>, Bytes>, std::string> extractSURBs(ByteView data);

// The cursor reader of `extractSURBs`: `length` bytes from `offset` (all the rest
// when `length` is 0), moving the offset past them.
Result<Bytes, std::string> readBytes(ByteView data, size_t& offset, size_t length = 0);

}  // namespace ravo::mix
