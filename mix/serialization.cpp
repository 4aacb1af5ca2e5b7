#include "mix/serialization.h"

#include <algorithm>

#include "mix/utils.h"

namespace ravo::mix {

namespace {

void append(Bytes& out, ByteView b) {
  out.insert(out.end(), b.begin(), b.end());
}

ByteView slice(ByteView d, size_t from, size_t len) {
  return d.subspan(from, len);
}

}  // namespace

Header Header::init(ByteView alpha, ByteView beta, ByteView gamma) {
  return {Bytes(alpha.begin(), alpha.end()), Bytes(beta.begin(), beta.end()), Bytes(gamma.begin(), gamma.end())};
}

Result<Header, std::string> Header::deserialize(ByteView data) {
  if (data.size() < headerSize) return err(std::string("Serialized header must be exactly 624 bytes"));
  return ok(Header::init(slice(data, 0, alphaSize), slice(data, alphaSize, betaSize),
                         slice(data, alphaSize + betaSize, gammaSize)));
}

Result<Bytes, std::string> serialize(const Header& h) {
  if (h.alpha.size() != alphaSize) return err(std::string("Alpha must be exactly 32 bytes"));
  if (h.beta.size() != betaSize) return err(std::string("Beta must be exactly 576 bytes"));
  if (h.gamma.size() != gammaSize) return err(std::string("Gamma must be exactly 16 bytes"));
  Bytes out;
  out.reserve(headerSize);
  append(out, h.alpha);
  append(out, h.beta);
  append(out, h.gamma);
  return ok(std::move(out));
}

Hop Hop::init(ByteView bytes) {
  if (bytes.size() == hopAddressSize && allZero(bytes)) return Hop{};
  return Hop{Bytes(bytes.begin(), bytes.end())};
}

Result<Hop, std::string> Hop::deserialize(ByteView data) {
  if (data.size() != hopAddressSize) return err(std::string("MultiAddress must be exactly 94 bytes"));
  return ok(Hop::init(data));
}

Result<Bytes, std::string> serialize(const Hop& h) {
  if (h.multiAddress.empty()) return ok(Bytes(hopAddressSize, 0));
  if (h.multiAddress.size() != hopAddressSize) return err(std::string("MultiAddress must be exactly 94 bytes"));
  return ok(h.multiAddress);
}

RoutingInfo RoutingInfo::init(const Hop& addr, ByteView delay, ByteView gamma, ByteView beta) {
  return {addr, Bytes(delay.begin(), delay.end()), Bytes(gamma.begin(), gamma.end()),
          Bytes(beta.begin(), beta.end())};
}

Result<RoutingInfo, std::string> RoutingInfo::deserialize(ByteView data) {
  if (data.size() != routingViewSize) return err(std::string("Data must be exactly 688 bytes"));
  auto hop = Hop::deserialize(slice(data, 0, hopAddressSize));
  if (hop.isErr()) return err("Deserialize hop error: " + hop.error());
  return ok(RoutingInfo::init(hop.value(), slice(data, hopAddressSize, delaySize),
                              slice(data, hopAddressSize + delaySize, gammaSize),
                              slice(data, routingBlockSize, betaSize)));
}

Result<Bytes, std::string> serialize(const RoutingInfo& r) {
  if (r.delay.size() != delaySize) return err(std::string("Delay must be exactly 2 bytes"));
  if (r.gamma.size() != gammaSize) return err(std::string("Gamma must be exactly 16 bytes"));
  if (r.beta.size() != nextBetaSize) return err(std::string("Beta must be exactly 464 bytes"));
  auto hop = serialize(r.addr);
  if (hop.isErr()) return err("Serialize hop error: " + hop.error());
  Bytes out = std::move(hop.value());
  out.reserve(betaSize);
  append(out, r.delay);
  append(out, r.gamma);
  append(out, r.beta);
  return ok(std::move(out));
}

Message Message::init(ByteView content) {
  return {Bytes(content.begin(), content.end())};
}

Result<Message, std::string> Message::deserialize(ByteView data) {
  if (data.size() != payloadSize) return err(std::string("Serialized message must be exactly 3984 bytes"));
  return ok(Message::init(data.subspan(securityParameter)));
}

Result<Bytes, std::string> serialize(const Message& m) {
  if (m.content.size() != messageSize) return err(std::string("Message must be exactly 3968 bytes"));
  Bytes out(securityParameter, 0);
  out.reserve(payloadSize);
  append(out, m.content);
  return ok(std::move(out));
}

SphinxPacket SphinxPacket::init(const Header& header, ByteView payload) {
  return {header, Bytes(payload.begin(), payload.end())};
}

Result<SphinxPacket, std::string> SphinxPacket::deserialize(ByteView data) {
  if (data.size() != packetSize) return err(std::string("Sphinx packet size must be exactly 4608 bytes"));
  return ok(SphinxPacket::init(Header::deserialize(data).value(), data.subspan(headerSize)));
}

Result<Bytes, std::string> serialize(const SphinxPacket& p) {
  auto h = serialize(p.header);
  if (h.isErr()) return err("Serialize sphinx packet header error: " + h.error());
  Bytes out = std::move(h.value());
  out.reserve(headerSize + p.payload.size());
  append(out, p.payload);
  return ok(std::move(out));
}

Result<Bytes, std::string> serializeMessageWithSURBs(ByteView msg, const std::vector<SURB>& surbs) {
  if (surbs.size() > maxSurbs) return err(std::string("too many SURBs"));
  Bytes out;
  out.reserve(1 + surbs.size() * surbSize + msg.size());
  out.push_back(static_cast<uint8_t>(surbs.size()));
  for (const auto& s : surbs) {
    auto hop = serialize(s.hop);
    if (hop.isErr()) return err(hop.error());
    auto header = serialize(s.header);
    if (header.isErr()) return err(header.error());
    append(out, hop.value());
    append(out, header.value());
    append(out, s.key);
  }
  append(out, msg);
  return ok(std::move(out));
}

Result<Bytes, std::string> readBytes(ByteView data, size_t& offset, size_t length) {
  if (offset > data.size()) return err(std::string("not enough data"));
  if (length == 0) {
    Bytes rest(data.begin() + static_cast<ptrdiff_t>(offset), data.end());
    offset = data.size();
    return ok(std::move(rest));
  }
  if (length > data.size() - offset) return err(std::string("not enough data"));
  Bytes out(data.begin() + static_cast<ptrdiff_t>(offset),
            data.begin() + static_cast<ptrdiff_t>(offset + length));
  offset += length;
  return ok(std::move(out));
}

Result<std::pair<std::vector<SURB>, Bytes>, std::string> extractSURBs(ByteView data) {
  size_t offset = 0;
  auto count = readBytes(data, offset, 1);
  if (count.isErr()) return err(count.error());
  size_t n = count.value()[0];
  if (n > maxSurbs) return err(std::string("too many SURBs"));
  std::vector<SURB> surbs;
  surbs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto hopBytes = readBytes(data, offset, hopAddressSize);
    if (hopBytes.isErr()) return err(hopBytes.error());
    auto headerBytes = readBytes(data, offset, headerSize);
    if (headerBytes.isErr()) return err(headerBytes.error());
    auto hop = Hop::deserialize(hopBytes.value());
    if (hop.isErr()) return err(hop.error());
    auto header = Header::deserialize(headerBytes.value());
    if (header.isErr()) return err(header.error());
    auto key = readBytes(data, offset, securityParameter);
    if (key.isErr()) return err(key.error());
    SURB s{std::move(hop.value()), std::move(header.value()), {}, {}};
    std::copy(key.value().begin(), key.value().end(), s.key.begin());
    surbs.push_back(std::move(s));
  }
  auto rest = readBytes(data, offset);
  if (rest.isErr()) return err(rest.error());
  return ok(std::pair{std::move(surbs), std::move(rest.value())});
}

}  // namespace ravo::mix
