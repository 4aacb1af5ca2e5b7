#include "ravo/factory/preset_deployment_placeholders.h"

#include <gtest/gtest.h>

#include <string>

#include "ravo/common/enr/builder.h"
#include "ravo/ravo_enr/capabilities.h"
#include "ravo/ravo_enr/sharding.h"

namespace ravo {
namespace {

// The record of placeholder node `i` (0 to 2), as it was made: the fixed test
// key of bytes i + 1, 127.0.0.1 with TCP port 60001 + i and UDP port 9001 + i,
// the relay capability, shards 0 to 7 of cluster 1.
Record makePlaceholderRecord(int i) {
  Bytes secret(32, static_cast<uint8_t>(i + 1));
  auto key = EthPrivateKey::fromRaw(secret).value();
  auto b = EnrBuilder::init(key);
  b.withIpAddressAndPorts(parseIpAddress("127.0.0.1"), static_cast<uint16_t>(60001 + i),
                          static_cast<uint16_t>(9001 + i));
  withRavoCapabilities(b, CapabilitiesBitfield::init(false, false, false, true));
  std::vector<uint16_t> shards{0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_TRUE(withRavoRelaySharding(b, RelayShards::init(1, shards).value()).isOk());
  return b.build().value();
}

TEST(PresetPlaceholders, TheContractAddressHasTheDeployedForm) {
  std::string_view a = kSelvonRlnContractAddressPlaceholder;
  ASSERT_EQ(a.size(), 42u);
  EXPECT_EQ(a.substr(0, 2), "0x");
  for (char c : a.substr(2)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << c;
}

TEST(PresetPlaceholders, TheBootstrapRecordsDecodeVerifyAndPointAtLoopback) {
  for (int i = 0; i < 3; ++i) {
    std::string_view text = kSelvonBootstrapNodePlaceholders[i];
    SCOPED_TRACE(std::string(text));
    ASSERT_EQ(text.substr(0, 4), "enr:");
    auto record = Record::fromURI(text);  // checks the signature
    ASSERT_TRUE(record.isOk()) << record.error();
    auto fields = fromRecord(record.value());
    ASSERT_TRUE(fields.ip.has_value());
    EXPECT_EQ(*fields.ip, (std::array<uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(fields.tcp, 60001 + i);
    EXPECT_EQ(fields.udp, 9001 + i);
    EXPECT_EQ(record.value(), makePlaceholderRecord(i)) << toURI(makePlaceholderRecord(i));
  }
}

}  // namespace
}  // namespace ravo
