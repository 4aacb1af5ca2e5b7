/*
 * Checks how the "ravo2" field of a node record is read as a list of capabilities and how it is
 * written. The table test hands ready-made records to getCapabilities and supportsCapability,
 * where a field that is absent, of the wrong size or of the wrong kind gives an empty list. The
 * second test goes the other way: it sets bits, puts them into a record through the builder and
 * decodes the serialized record.
 */
#include "ravo/ravo_enr/capabilities.h"

#include <gtest/gtest.h>

#include "ravo/common/enr/record_fixture.h"

namespace ravo {
namespace {

using namespace ravo::testing;
using C = Capabilities;

TEST(Capabilities, RecordReadingTable) {
  struct Case {
    const char* what;
    Record record;
    // The lists are compared whole, so order counts. 0x0B is 1011 in binary: bits 0, 1 and 3 give
    // Relay, Store and Lightpush.
    std::vector<Capabilities> caps;
  } cases[] = {
      {"0x0B", signedRecord({bytesField("ravo2", {0x0B})}), {C::Relay, C::Store, C::Lightpush}},
      {"0xFF",
       signedRecord({bytesField("ravo2", {0xFF})}),
       {C::Relay, C::Store, C::Filter, C::Lightpush, C::Sync, C::Mix}},
      {"0x00", signedRecord({bytesField("ravo2", {0x00})}), {}},
      {"absent", signedRecord({}), {}},
      {"two bytes", signedRecord({bytesField("ravo2", {0x01, 0x00})}), {}},
      {"empty", signedRecord({bytesField("ravo2", {})}), {}},
      {"not v4", bareRecord({{"id", Field::ofString("v5")}, bytesField("ravo2", {0x01})}), {}},
      {"a text", signedRecord({{"ravo2", Field::ofString("\x01")}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(getCapabilities(c.record), c.caps);
    // Derived from the row's own list, so the two readers must agree on unreadable records too.
    bool relay = std::find(c.caps.begin(), c.caps.end(), C::Relay) != c.caps.end();
    EXPECT_EQ(supportsCapability(c.record, C::Relay), relay);
  }
  EXPECT_EQ(getCapabilitiesCodecs(signedRecord({bytesField("ravo2", {0x0B})})),
            (std::vector<std::string>{"/jiv/ravo/relay/2.0.0", "/jiv/ravo/store-query/3.0.0",
                                      "/jiv/ravo/lightpush/3.0.0"}));
  EXPECT_EQ(capabilityToCodec(C::Filter), "/jiv/ravo/filter-subscribe/2.0.0-beta1");
  EXPECT_EQ(capabilityToCodec(C::Sync), "/jiv/ravo/reconciliation/1.0.0");
  EXPECT_EQ(capabilityToCodec(C::Mix), "/mix/1.0.0");
}

TEST(Capabilities, BitfieldAndBuilder) {
  // The first of four arguments sets the highest bit, 0x08, and the last sets 0x01.
  EXPECT_EQ(CapabilitiesBitfield::init(true, false, false, false).bits, 0x08);
  EXPECT_EQ(CapabilitiesBitfield::init(false, false, false, true).bits, 0x01);
  EXPECT_EQ(CapabilitiesBitfield::init(true, true, true, true, true, true).bits, 0x3F);
  auto field = CapabilitiesBitfield::init(false, true, true, true);
  EXPECT_TRUE(supportsCapability(field, C::Filter));
  EXPECT_FALSE(supportsCapability(field, C::Lightpush));
  auto b = EnrBuilder::init(testEthKey());
  withRavoCapabilities(b, field);
  auto rec = Record::fromBytes(b.build().value().raw).value();
  EXPECT_EQ(ravo2(toTyped(rec).value()), field);
}

}  // namespace
}  // namespace ravo
