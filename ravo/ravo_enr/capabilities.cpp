/*
 * Packs node capabilities into one byte, stores it in a node record and reads it back from other
 * records. Record readers funnel through `recordBits`, which turns an unreadable record into no
 * value, and from there into a `false` or an empty list. Codec names are derived last, from the
 * decoded list, so they follow the same order.
 */
#include "ravo/ravo_enr/capabilities.h"

namespace ravo {

namespace {
// The ordinal is the shift: `Relay` (0) gives 1, `Lightpush` (3) gives 8. Reordering the
// enumeration would change the meaning of bytes already published.
uint8_t mask(Capabilities c) {
  return static_cast<uint8_t>(1u << static_cast<unsigned>(c));
}
// `toCapabilities` walks this list, so a capability left out here can be set and tested but isn't
// listed.
constexpr Capabilities kAll[] = {Capabilities::Relay,     Capabilities::Store, Capabilities::Filter,
                                 Capabilities::Lightpush, Capabilities::Sync,  Capabilities::Mix};
}  // namespace

CapabilitiesBitfield CapabilitiesBitfield::init(bool lightpush, bool filter, bool store, bool relay,
                                                bool sync, bool mix) {
  CapabilitiesBitfield f;
  // Pairing flag with capability bridges the two orders: lightpush and relay together give 8 | 1 =
  // 9.
  const std::pair<bool, Capabilities> flags[] = {
      {relay, Capabilities::Relay},   {store, Capabilities::Store},
      {filter, Capabilities::Filter}, {lightpush, Capabilities::Lightpush},
      {sync, Capabilities::Sync},     {mix, Capabilities::Mix}};
  for (auto [on, c] : flags)
    if (on) f.bits |= mask(c);
  return f;
}

std::string_view capabilityToCodec(Capabilities c) {
  switch (c) {
    case Capabilities::Relay:
      return "/jiv/ravo/relay/2.0.0";
    case Capabilities::Store:
      return "/jiv/ravo/store-query/3.0.0";
    case Capabilities::Filter:
      return "/jiv/ravo/filter-subscribe/2.0.0-beta1";
    case Capabilities::Lightpush:
      return "/jiv/ravo/lightpush/3.0.0";
    case Capabilities::Sync:
      return "/jiv/ravo/reconciliation/1.0.0";
    case Capabilities::Mix:
      // Leaves the switch for the final return, which also gives a value outside the enumeration
      // an answer.
      break;
  }
  return "/mix/1.0.0";
}

bool supportsCapability(CapabilitiesBitfield field, Capabilities c) {
  return (field.bits & mask(c)) != 0;
}

std::vector<Capabilities> toCapabilities(CapabilitiesBitfield field) {
  std::vector<Capabilities> out;
  for (auto c : kAll)
    if (supportsCapability(field, c)) out.push_back(c);
  return out;
}

void withRavoCapabilities(EnrBuilder& builder, CapabilitiesBitfield field) {
  // Written even when no bit is set, as a single zero byte.
  builder.addFieldPair(std::string(CapabilitiesEnrField), ByteView(&field.bits, 1));
}

std::optional<CapabilitiesBitfield> ravo2(const TypedRecord& record) {
  auto bytes = tryGet<Bytes>(record, CapabilitiesEnrField);
  if (!bytes || bytes->size() != 1) return std::nullopt;
  return CapabilitiesBitfield{(*bytes)[0]};
}

namespace {
std::optional<CapabilitiesBitfield> recordBits(const Record& record) {
  auto typed = toTyped(record);
  if (typed.isErr()) return std::nullopt;
  return ravo2(typed.value());
}
}  // namespace

bool supportsCapability(const Record& record, Capabilities c) {
  auto bits = recordBits(record);
  return bits && supportsCapability(*bits, c);
}

std::vector<Capabilities> getCapabilities(const Record& record) {
  auto bits = recordBits(record);
  return bits ? toCapabilities(*bits) : std::vector<Capabilities>{};
}

std::vector<std::string> getCapabilitiesCodecs(const Record& record) {
  std::vector<std::string> out;
  for (auto c : getCapabilities(record)) out.emplace_back(capabilityToCodec(c));
  return out;
}

}  // namespace ravo
