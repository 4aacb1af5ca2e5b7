/*
 * Checks the typed view of a node record and the builder that makes records. Conversion needs the
 * id field to be the string "v4", and lookups on the result answer an empty optional where the key
 * or the kind of value does not match. The builder gathers fields in its own state, and `build`
 * makes the record or reports an error; misuse by the program ends the process instead.
 */
#include "ravo/common/enr/typed_record.h"

#include <gtest/gtest.h>

#include "ravo/common/enr/builder.h"
#include "ravo/common/enr/record_fixture.h"

namespace ravo {
namespace {

using namespace ravo::testing;

// The scheme is compared with its case, so "V4" is unknown. An id held as bytes counts as missing,
// although its content is "v4": the kind of the field matters too.
TEST(TypedRecord, OnlyV4Converts) {
  EXPECT_TRUE(toTyped(signedRecord({})).isOk());
  struct Case {
    std::vector<FieldPair> pairs;
    const char* error;
  } cases[] = {
      {{{"id", Field::ofString("V4")}}, "unknown identity scheme"},
      {{{"id", Field::ofString("v5")}}, "unknown identity scheme"},
      {{{"id", Field::ofString("")}}, "unknown identity scheme"},
      {{}, "missing id scheme field"},
      {{bytesField("id", toBytes("v4"))}, "missing id scheme field"},
  };
  for (const auto& c : cases) EXPECT_EQ(toTyped(bareRecord(c.pairs)).error(), c.error);
}

TEST(TypedRecord, LookupsAnswerNothingInsteadOfErrors) {
  auto typed = toTyped(signedRecord({bytesField("x", {1, 2})})).value();
  EXPECT_EQ(tryGet<Bytes>(typed, "x"), (Bytes{1, 2}));
  // The field is there but holds bytes, so asking for text finds nothing.
  EXPECT_FALSE(tryGet<std::string>(typed, "x"));
  EXPECT_FALSE(tryGet<Bytes>(typed, "missing"));
  EXPECT_EQ(tryGet<std::string>(typed, "id"), "v4");
  EXPECT_EQ(toOption(toOpt(std::optional<int>(3))), 3);
  EXPECT_FALSE(toOption(toOpt(std::optional<int>())));
}

TEST(EnrBuilder, AddressPortsAndFields) {
  auto b = EnrBuilder::init(testEthKey(), 7);
  b.withIpAddressAndPorts(parseIpAddress("1.2.3.4"), 60000, 9000);
  // A missing address keeps the one set before, but ports are replaced on each call: tcp becomes 1
  // and the earlier udp 9000 is cleared.
  b.withIpAddressAndPorts(std::nullopt, 1, std::nullopt);
  EXPECT_TRUE(b.ipAddress.has_value());
  EXPECT_EQ(b.tcpPort, 1);
  EXPECT_FALSE(b.udpPort);
  b.withIpAddressAndPorts();
  EXPECT_FALSE(b.tcpPort);
  EXPECT_FALSE(b.udpPort);

  auto noIp = EnrBuilder::init(testEthKey());
  noIp.withIpAddressAndPorts(std::nullopt, 60000, 9000);
  auto rec = noIp.build().value();
  EXPECT_FALSE(rec.find("ip"));
  EXPECT_EQ(rec.get<uint16_t>("tcp").value(), 60000);
  EXPECT_EQ(rec.get<uint16_t>("udp").value(), 9000);

  auto v6 = EnrBuilder::init(testEthKey());
  v6.withIpAddressAndPorts(parseIpAddress("::1"), 1, 2);
  auto rec6 = v6.build().value();
  EXPECT_TRUE(rec6.find("ip6"));
  EXPECT_TRUE(rec6.find("tcp"));
  // With an IPv6 address the ports still go under the plain names; only the address has a key of
  // its own.
  EXPECT_FALSE(rec6.find("tcp6"));

  // The order of adding does not change the record.
  auto a = EnrBuilder::init(testEthKey());
  a.addFieldPair("b", Bytes{1});
  a.addFieldPair("a", Bytes{2});
  auto c = EnrBuilder::init(testEthKey());
  c.addFieldPair("a", Bytes{2});
  c.addFieldPair("b", Bytes{1});
  EXPECT_EQ(a.build().value(), c.build().value());
  EXPECT_EQ(a.build().value().seqNum, 1u);

  auto big = EnrBuilder::init(testEthKey());
  // The value alone takes 300 bytes, so the key, id and signature push the record past the limit.
  // This comes back as an error and does not abort.
  big.addFieldPair("x", Bytes(300, 1));
  EXPECT_EQ(big.build().error(), "Record exceeds maximum size");
}

TEST(EnrBuilder, Libp2pSecpKeyGivesTheSameRecord) {
  auto ours = EnrBuilder::init(testEthKey()).build().value();
  PrivateKey libp2pKey(PrivateKey::Key(testEthKey().key));
  EXPECT_EQ(EnrBuilder::init(libp2pKey).build().value(), ours);
}

TEST(EnrBuilderDeathTest, Defects) {
  auto rng = newRng().value();
  EXPECT_DEATH(EnrBuilder::init(PrivateKey::random(*rng)), "invalid private key scheme");
  auto b = EnrBuilder::init(testEthKey());
  // Adding the reserved key goes through; the check that aborts comes in `build`.
  b.addFieldPair("ip", Bytes{1, 2, 3, 4});
  EXPECT_DEATH((void)b.build(), "Predefined key in custom pairs");
}

}  // namespace
}  // namespace ravo
