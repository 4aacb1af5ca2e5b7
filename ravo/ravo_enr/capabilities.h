// The capability byte "ravo2" of node records: one bit per node protocol the
// node serves. The configuration writes the node's own byte; the peer store,
// rendezvous, discovery, the REST service-peer search and the conversion of a
// record into remote peer info read other nodes' bytes.
//
// Readers never fail: a record that is not v4, lacks the field or has one that
// is not exactly one byte has no capabilities. Bits 6 and 7 are ignored.
//
// Values and pure functions; usable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/enums.h"
#include "ravo/common/enr/builder.h"
#include "ravo/common/enr/typed_record.h"

namespace ravo {

inline constexpr std::string_view CapabilitiesEnrField = "ravo2";

// The ordinal is the bit number.
enum class Capabilities : uint8_t { Relay, Store, Filter, Lightpush, Sync, Mix };
RAVO_ENUM_NAMES(Capabilities, Relay, Store, Filter, Lightpush, Sync, Mix)

struct CapabilitiesBitfield {
  uint8_t bits = 0;

  // The flags in this positional order (not the bit order).
  static CapabilitiesBitfield init(bool lightpush, bool filter, bool store, bool relay,
                                   bool sync = false, bool mix = false);
  friend bool operator==(CapabilitiesBitfield, CapabilitiesBitfield) = default;
};

// The protocol identifier served for each capability.
std::string_view capabilityToCodec(Capabilities c);

bool supportsCapability(CapabilitiesBitfield field, Capabilities c);
// In enumeration order.
std::vector<Capabilities> toCapabilities(CapabilitiesBitfield field);

void withRavoCapabilities(EnrBuilder& builder, CapabilitiesBitfield field);

std::optional<CapabilitiesBitfield> ravo2(const TypedRecord& record);
bool supportsCapability(const Record& record, Capabilities c);
std::vector<Capabilities> getCapabilities(const Record& record);
std::vector<std::string> getCapabilitiesCodecs(const Record& record);

}  // namespace ravo
