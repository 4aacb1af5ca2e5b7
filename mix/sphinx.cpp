#include "mix/sphinx.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "foundation/errors.h"
#include "libp2p/crypto/util.h"
#include "mix/utils.h"

namespace ravo::mix {

namespace {

// Shared secrets whose product is zero (an alpha or pool key of small order):
// anyone can compute them, so they authenticate nothing.
constexpr std::string_view kInvalidSharedSecret = "Invalid shared secret";

// The five keys of one secret, wiped when they go.
struct LayerKeys {
  Key16 macKey, aesKey, iv, deltaKey, deltaIv;
  explicit LayerKeys(ByteView secret);
  ~LayerKeys() { burnMem(this, sizeof *this); }
};

Key16 deriveKey(std::string_view label, ByteView secret) {
  Bytes material = deriveKeyMaterial(label, secret);
  Key16 k = kdf(material);
  burnMem(material.data(), material.size());
  return k;
}

LayerKeys::LayerKeys(ByteView secret)
    : macKey(deriveKey("mac_key", secret)),
      aesKey(deriveKey("aes_key", secret)),
      iv(deriveKey("iv", secret)),
      deltaKey(deriveKey("delta_aes_key", secret)),
      deltaIv(deriveKey("delta_iv", secret)) {}

Result<FieldElement, std::string> blinderOf(const FieldElement& alpha, const FieldElement& secret) {
  Bytes input(alpha.begin(), alpha.end());
  input.insert(input.end(), secret.begin(), secret.end());
  auto fe = bytesToFieldElement(sha256_hash(input));
  burnMem(input.data(), input.size());
  if (fe.isErr()) return err("Error in bytes to field element conversion: " + fe.error());
  return fe;
}

Key16 systemSurbKey16(bool& good) {
  Key16 k;
  good = systemRandom(k);
  return k;
}

ProcessedSphinxPacket statusOnly(ProcessingStatus status) {
  ProcessedSphinxPacket p;
  p.status = status;
  return p;
}

void checkPathLists(size_t keys, size_t hops, size_t delays) {
  if (hops != keys || delays != keys) raiseAssert("Sphinx path: one hop and one delay per public key");
}

}  // namespace

const SphinxRandom& SphinxRandom::system() {
  static const SphinxRandom r{
      [] { return generateRandomFieldElement(); },
      []() -> Result<Key16, std::string> {
        bool good = false;
        Key16 k = systemSurbKey16(good);
        if (!good) return err(std::string("Failed to read system randomness"));
        return ok(k);
      },
  };
  return r;
}

Bytes deriveKeyMaterial(std::string_view label, ByteView secret) {
  Bytes out(label.begin(), label.end());
  out.insert(out.end(), secret.begin(), secret.end());
  return out;
}

Result<std::pair<FieldElement, std::vector<FieldElement>>, std::string> computeAlpha(
    std::span<const FieldElement> publicKeys, const SphinxRandom& random) {
  if (publicKeys.empty()) return err(std::string("No public keys provided"));
  auto x = random.scalar();
  if (x.isErr()) return err("Generate field element error: " + x.error());
  std::vector<FieldElement> blinders{x.value()};
  std::vector<FieldElement> secrets;
  secrets.reserve(publicKeys.size());
  FieldElement alpha0{}, alpha{};
  for (size_t i = 0; i < publicKeys.size(); ++i) {
    if (i == 0) {
      auto a = multiplyBasePointWithScalars(blinders);
      if (a.isErr()) return err("Multiply base point with scalars error: " + a.error());
      alpha = alpha0 = a.value();
    } else {
      alpha = multiplyPointWithScalars(alpha, std::span(&blinders[i], 1));
    }
    FieldElement s = multiplyPointWithScalars(publicKeys[i], blinders);
    if (allZero(s)) return err(std::string(kInvalidSharedSecret));
    auto b = blinderOf(alpha, s);
    if (b.isErr()) return err(b.error());
    blinders.push_back(b.value());
    secrets.push_back(s);
  }
  burnMem(blinders.data(), blinders.size() * sizeof(FieldElement));
  return ok(std::pair{alpha0, std::move(secrets)});
}

Result<Bytes, std::string> computeFillerStrings(std::span<const FieldElement> secrets) {
  Bytes filler;
  for (size_t i = 0; i + 1 < secrets.size(); ++i) {
    filler.resize(filler.size() + routingBlockSize, 0);
    LayerKeys k(secrets[i]);
    auto next = aes_ctr_start_index(k.aesKey, k.iv, filler, betaSize - routingBlockSize * i);
    if (next.isErr()) return err("Error in aes with start index: " + next.error());
    filler = std::move(next.value());
  }
  return ok(std::move(filler));
}

Result<std::pair<Bytes, Key16>, std::string> computeBetaGamma(std::span<const FieldElement> secrets,
                                                              std::span<const Hop> hops,
                                                              std::span<const uint16_t> delays,
                                                              const Hop& destination, const SURBIdentifier& id) {
  checkPathLists(secrets.size(), hops.size(), delays.size());
  auto filler = computeFillerStrings(secrets);
  if (filler.isErr()) return err("Error in filler generation: " + filler.error());
  size_t n = secrets.size();
  Bytes beta;
  Key16 gamma{};
  for (size_t i = n; i-- > 0;) {
    LayerKeys k(secrets[i]);
    Bytes plain;
    if (i == n - 1) {
      auto dest = serialize(destination);
      if (dest.isErr()) return err(dest.error());
      plain = std::move(dest.value());
      auto d = uint16ToBytes(delays[i]);
      plain.insert(plain.end(), d.begin(), d.end());
      plain.insert(plain.end(), id.begin(), id.end());
      plain.resize(plain.size() + (maxPathLength - pathLength) * routingBlockSize + securityParameter, 0);
      auto enc = aes_ctr(k.aesKey, k.iv, plain);
      if (enc.isErr()) return err("Error in aes: " + enc.error());
      beta = std::move(enc.value());
      beta.insert(beta.end(), filler.value().begin(), filler.value().end());
    } else {
      auto d = uint16ToBytes(delays[i]);
      ByteView nextBeta = ByteView(beta).first(std::min(beta.size(), nextBetaSize));
      auto info = serialize(RoutingInfo::init(hops[i + 1], d, gamma, nextBeta));
      if (info.isErr()) return err("Routing info serialization error: " + info.error());
      auto enc = aes_ctr(k.aesKey, k.iv, info.value());
      if (enc.isErr()) return err("Error in aes: " + enc.error());
      beta = std::move(enc.value());
    }
    gamma = hmac(k.macKey, beta);
  }
  return ok(std::pair{std::move(beta), gamma});
}

Result<Bytes, std::string> computeDelta(std::span<const FieldElement> secrets, const Message& message) {
  Bytes delta;
  for (size_t i = secrets.size(); i-- > 0;) {
    LayerKeys k(secrets[i]);
    if (i == secrets.size() - 1) {
      auto plain = serialize(message);
      if (plain.isErr()) return err("Message serialization error: " + plain.error());
      delta = std::move(plain.value());
    }
    auto enc = aes_ctr(k.deltaKey, k.deltaIv, delta);
    if (enc.isErr()) return err("Error in aes: " + enc.error());
    delta = std::move(enc.value());
  }
  return ok(std::move(delta));
}

Result<Bytes, std::string> wrapInSphinxPacket(const Message& message, std::span<const FieldElement> publicKeys,
                                              std::span<const uint16_t> delays, std::span<const Hop> hops,
                                              const Hop& destination, const SphinxRandom& random) {
  auto alpha = computeAlpha(publicKeys, random);
  if (alpha.isErr()) return err("Error in alpha generation: " + alpha.error());
  auto& secrets = alpha.value().second;
  auto bg = computeBetaGamma(secrets, hops, delays, destination, SURBIdentifier{});
  if (bg.isErr()) return err("Error in beta and gamma generation: " + bg.error());
  auto delta = computeDelta(secrets, message);
  burnMem(secrets.data(), secrets.size() * sizeof(FieldElement));
  if (delta.isErr()) return err("Error in delta generation: " + delta.error());
  auto packet = serialize(SphinxPacket::init(
      Header::init(alpha.value().first, bg.value().first, bg.value().second), delta.value()));
  if (packet.isErr()) return err("Sphinx packet serialization error: " + packet.error());
  return packet;
}

Result<SURB, std::string> createSURB(std::span<const FieldElement> publicKeys, std::span<const uint16_t> delays,
                                     std::span<const Hop> hops, const SURBIdentifier& id,
                                     const SphinxRandom& random) {
  if (allZero(id)) return err(std::string("id should be initialized"));
  auto alpha = computeAlpha(publicKeys, random);
  if (alpha.isErr()) return err("Error in alpha generation: " + alpha.error());
  auto& secrets = alpha.value().second;
  auto bg = computeBetaGamma(secrets, hops, delays, Hop{}, id);
  if (bg.isErr()) return err("Error in beta and gamma generation: " + bg.error());
  auto key = random.surbKey();
  if (key.isErr()) return err(key.error());
  SURB surb;
  surb.hop = hops[0];
  surb.header = Header::init(alpha.value().first, bg.value().first, bg.value().second);
  surb.key = key.value();
  surb.secret = ok(std::move(secrets));
  return ok(std::move(surb));
}

Result<Bytes, std::string> useSURB(const Header& header, const Key16& key, const Message& message) {
  LayerKeys k(key);
  auto plain = serialize(message);
  if (plain.isErr()) return err("Message serialization error: " + plain.error());
  auto delta = aes_ctr(k.deltaKey, k.deltaIv, plain.value());
  if (delta.isErr()) return err("Error in aes: " + delta.error());
  auto packet = serialize(SphinxPacket::init(header, delta.value()));
  if (packet.isErr()) return err("Sphinx packet serialization error: " + packet.error());
  return packet;
}

Result<ProcessedSphinxPacket, std::string> processSphinxPacket(const SphinxPacket& packet,
                                                               const FieldElement& privateKey,
                                                               TagManager& tags) {
  const auto& [alphaBytes, beta, gamma] = packet.header;
  auto alpha = bytesToFieldElement(alphaBytes);
  if (alpha.isErr()) return err("Error in bytes to field element conversion: " + alpha.error());
  FieldElement s = multiplyPointWithScalars(alpha.value(), std::span(&privateKey, 1));
  if (allZero(s)) return err(std::string(kInvalidSharedSecret));
  struct Wipe {
    FieldElement& s;
    ~Wipe() { burnMem(s.data(), s.size()); }
  } wipe{s};

  const Key16 tag = tags.digestOf(s);
  if (tags.isDigestSeen(tag)) return ok(statusOnly(ProcessingStatus::Duplicate));
  LayerKeys k(s);
  Key16 mac = hmac(k.macKey, beta);
  // Compared in constant time: the MAC must not be guessed byte by byte.
  if (gamma.size() != mac.size() || CRYPTO_memcmp(mac.data(), gamma.data(), mac.size()) != 0) {
    return ok(statusOnly(ProcessingStatus::InvalidMAC));
  }
  tags.addDigest(tag);

  auto deltaPrime = aes_ctr(k.deltaKey, k.deltaIv, packet.payload);
  if (deltaPrime.isErr()) return err("Error in aes: " + deltaPrime.error());
  Bytes padded = beta;
  padded.resize(beta.size() + routingBlockSize, 0);
  auto routing = aes_ctr(k.aesKey, k.iv, padded);
  if (routing.isErr()) return err("Error in aes: " + routing.error());
  ByteView b = routing.value();
  if (b.size() != routingViewSize) return err(std::string("Data must be exactly 688 bytes"));

  constexpr size_t kDelayAt = hopAddressSize, kIdAt = hopAddressSize + delaySize;
  // The zeros after the last block: no further hop follows.
  constexpr size_t kLastHopZeros = (maxPathLength - pathLength) * routingBlockSize + securityParameter;
  if (allZero(b.subspan(routingBlockSize, kLastHopZeros))) {
    auto destination = Hop::deserialize(b.first(hopAddressSize));
    if (destination.isErr()) return err(destination.error());
    if (allZero(b.subspan(kDelayAt, delaySize + securityParameter))) {
      if (!allZero(ByteView(deltaPrime.value()).first(securityParameter))) {
        return err(std::string("delta_prime should be all zeros"));
      }
      auto m = Message::deserialize(deltaPrime.value());
      if (m.isErr()) return err("Message deserialization error: " + m.error());
      auto out = statusOnly(ProcessingStatus::Exit);
      out.destination = std::move(destination.value());
      out.messageChunk = std::move(m.value().content);
      return ok(std::move(out));
    }
    if (allZero(b.first(kIdAt))) {
      auto out = statusOnly(ProcessingStatus::Reply);
      std::copy_n(b.begin() + kIdAt, securityParameter, out.id.begin());
      out.delta_prime = std::move(deltaPrime.value());
      return ok(std::move(out));
    }
    return err(std::string("invalid last-hop block"));
  }

  auto info = RoutingInfo::deserialize(b);
  if (info.isErr()) return err("Routing info deserialization error: " + info.error());
  auto blinder = blinderOf(alpha.value(), s);
  if (blinder.isErr()) return err(blinder.error());
  FieldElement nextAlpha = multiplyPointWithScalars(alpha.value(), std::span(&blinder.value(), 1));
  auto next = serialize(
      SphinxPacket::init(Header::init(nextAlpha, info.value().beta, info.value().gamma), deltaPrime.value()));
  if (next.isErr()) return err("Sphinx packet serialization error: " + next.error());
  auto out = statusOnly(ProcessingStatus::Intermediate);
  out.nextHop = std::move(info.value().addr);
  out.delayMs = bytesToUInt16(info.value().delay).value();
  out.serializedSphinxPacket = std::move(next.value());
  return ok(std::move(out));
}

Result<Bytes, std::string> processReply(const Key16& key, std::span<const FieldElement> secrets,
                                        ByteView deltaPrime) {
  Bytes delta(deltaPrime.begin(), deltaPrime.end());
  for (size_t i = 0; i <= secrets.size(); ++i) {
    LayerKeys k(i == 0 ? ByteView(key) : ByteView(secrets[i - 1]));
    auto next = aes_ctr(k.deltaKey, k.deltaIv, delta);
    if (next.isErr()) return err("Error in aes: " + next.error());
    delta = std::move(next.value());
  }
  auto m = Message::deserialize(delta);
  if (m.isErr()) return err("Message deserialization error: " + m.error());
  return ok(std::move(m.value().content));
}

}  // namespace ravo::mix
