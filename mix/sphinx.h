// Sphinx packets: a sender wraps a 3968-byte message for a three-hop path; each
// hop peels one layer, learning only the next hop and a delay, and forwards a
// packet of the same size; the last hop learns that it is the exit (and the
// destination) or that the packet answers one of its own reply blocks.
//
// Pure functions apart from the tag manager that `processSphinxPacket` consults
// and fills. Random draws (the ephemeral scalar, the reply-block key) come from a
// `SphinxRandom`, system randomness unless a test puts fixed values in.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/results.h"
#include "mix/crypto.h"
#include "mix/curve25519.h"
#include "mix/serialization.h"
#include "mix/tag_manager.h"

namespace ravo::mix {

struct SphinxRandom {
  std::function<Result<FieldElement, std::string>()> scalar;
  std::function<Result<Key16, std::string>()> surbKey;

  // Fresh DRBG scalars and system-random keys.
  static const SphinxRandom& system();
};

enum class ProcessingStatus : uint8_t { Exit = 0, Intermediate = 1, Reply = 2, Duplicate = 3, InvalidMAC = 4 };

// What peeling one layer gave; the fields of the other statuses are left empty.
struct ProcessedSphinxPacket {
  ProcessingStatus status;
  // Exit
  Hop destination;
  Bytes messageChunk;
  // Intermediate
  Hop nextHop;
  uint16_t delayMs = 0;
  Bytes serializedSphinxPacket;
  // Reply
  SURBIdentifier id{};
  Bytes delta_prime;
};

// The label's bytes followed by the secret's.
Bytes deriveKeyMaterial(std::string_view label, ByteView secret);

// (alpha of hop 0, the shared secret of every hop).
Result<std::pair<FieldElement, std::vector<FieldElement>>, std::string> computeAlpha(
    std::span<const FieldElement> publicKeys, const SphinxRandom& random = SphinxRandom::system());
Result<Bytes, std::string> computeFillerStrings(std::span<const FieldElement> secrets);
// (beta, gamma) of hop 0. `hops` and `delays` have an entry per secret.
Result<std::pair<Bytes, Key16>, std::string> computeBetaGamma(std::span<const FieldElement> secrets,
                                                              std::span<const Hop> hops,
                                                              std::span<const uint16_t> delays,
                                                              const Hop& destination, const SURBIdentifier& id);
Result<Bytes, std::string> computeDelta(std::span<const FieldElement> secrets, const Message& message);

// The 4608 bytes of a forward packet.
Result<Bytes, std::string> wrapInSphinxPacket(const Message& message, std::span<const FieldElement> publicKeys,
                                              std::span<const uint16_t> delays, std::span<const Hop> hops,
                                              const Hop& destination,
                                              const SphinxRandom& random = SphinxRandom::system());
// A reply block for the path, its last hop carrying `id`; the block keeps the
// path's secrets for its creator.
Result<SURB, std::string> createSURB(std::span<const FieldElement> publicKeys, std::span<const uint16_t> delays,
                                     std::span<const Hop> hops, const SURBIdentifier& id,
                                     const SphinxRandom& random = SphinxRandom::system());
// The 4608 bytes of an answer through a reply block.
Result<Bytes, std::string> useSURB(const Header& header, const Key16& key, const Message& message);

// Peels this node's layer. Duplicates and bad MACs are results, not errors; no tag
// is recorded before the MAC has passed.
Result<ProcessedSphinxPacket, std::string> processSphinxPacket(const SphinxPacket& packet,
                                                               const FieldElement& privateKey,
                                                               TagManager& tags);
// The 3968-byte content of a reply, with every layer of its path and the
// replier's removed.
Result<Bytes, std::string> processReply(const Key16& key, std::span<const FieldElement> secrets,
                                        ByteView deltaPrime);

}  // namespace ravo::mix
