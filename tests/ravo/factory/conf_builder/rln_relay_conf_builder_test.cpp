/*
 * Exercises the RLN relay builder from a complete, valid starting point: each failure case spoils
 * it in one or two places and expects one exact text. The texts fix the order of the checks, which
 * shows where two faults meet. The remaining tests cover what counts as set and the two forms of
 * the chain id.
 */
#include "ravo/factory/conf_builder/rln_relay_conf_builder.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

// Sets what an enabled build requires and leaves the credentials, their index and the private key
// unset. A newly required setting has to be added here, or the failure table will report it
// instead of the intended fault.
RlnRelayConfBuilder complete() {
  auto b = RlnRelayConfBuilder::init();
  b.withEnabled(true);
  // The cast picks the 64-bit form of the setter; the u256 form is compared with it in the last
  // test.
  b.withChainId(uint64_t(59141));
  b.withEthClientUrls({"http://127.0.0.1:8540/"});
  b.withEthContractAddress("0x0000000000000000000000000000000000000001");
  b.withDynamic(true);
  b.withEpochSizeSec(600);
  b.withUserMessageLimit(100);
  return b;
}

TEST(RlnRelayConfBuilder, DisabledWithNothingSetBuildsNothing) {
  EXPECT_TRUE(RlnRelayConfBuilder::init().build().value().isErr());
  auto b = complete();
  // A full set of valid values is still ignored once the switch is off.
  b.withEnabled(false);
  EXPECT_TRUE(b.build().value().isErr());
}

TEST(RlnRelayConfBuilder, FailuresInTheirOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(RlnRelayConfBuilder&);
    std::string error;
  } cases[] = {
      {"no chain id, inconsistent credentials",
       [](RlnRelayConfBuilder& b) {
         // Fields are reset directly here, since an option that complete() has filled must become
         // unset again. The path without a password is a second fault, and the chain id has to win
         // over it.
         b.chainId = none();
         b.withCredPath("/keystore.json");
       },
       "RLN Relay Chain Id is not specified"},
      {"path without password", [](RlnRelayConfBuilder& b) { b.withCredPath("/keystore.json"); },
       "RLN Relay Credential Password is not specified but path is"},
      {"password without path", [](RlnRelayConfBuilder& b) { b.withCredPassword("pw"); },
       "RLN Relay Credential Path is not specified but password is"},
      {"no dynamic", [](RlnRelayConfBuilder& b) { b.dynamic = none(); },
       "rlnRelay.dynamic is not specified"},
      {"static without urls",
       [](RlnRelayConfBuilder& b) {
         // The URLs are required in static mode as well, not just when dynamic is true.
         b.withDynamic(false);
         b.ethClientUrls = none();
       },
       "rlnRelay.ethClientUrls is not specified"},
      {"empty url list", [](RlnRelayConfBuilder& b) { b.withEthClientUrls({}); },
       "rlnRelay.ethClientUrls is not specified"},
      {"empty contract", [](RlnRelayConfBuilder& b) { b.withEthContractAddress(""); },
       "rlnRelay.ethContractAddress is not specified"},
      {"contract not hexadecimal",
       [](RlnRelayConfBuilder& b) {
         // The length is right here, so the complaint is about the digit. The next case, "0xzz",
         // is both short and not hexadecimal and reports the length, so length is checked before
         // digits.
         b.withEthContractAddress("0xzz00000000000000000000000000000000000000");
       },
       "rlnRelay.ethContractAddress is not \"0x\" and 40 hexadecimal digits: z is not a hexadecimal character"},
      {"contract 0xzz", [](RlnRelayConfBuilder& b) { b.withEthContractAddress("0xzz"); },
       "rlnRelay.ethContractAddress is not \"0x\" and 40 hexadecimal digits: hex string too short"},
      {"contract of 19 bytes",
       [](RlnRelayConfBuilder& b) {
         // 38 digits make 19 bytes, one short of the 20 in an address; the value is refused rather
         // than padded.
         b.withEthContractAddress("0x00000000000000000000000000000000000001");
       },
       "rlnRelay.ethContractAddress is not \"0x\" and 40 hexadecimal digits: hex string too short"},
      {"no epoch", [](RlnRelayConfBuilder& b) { b.epochSizeSec = none(); },
       "rlnRelay.epochSizeSec is not specified"},
      {"no limit", [](RlnRelayConfBuilder& b) { b.userMessageLimit = none(); },
       "rlnRelay.userMessageLimit is not specified"},
  };
  for (const auto& c : cases) {
    // A fresh builder per row keeps one row's damage out of the next.
    auto b = complete();
    c.change(b);
    auto r = b.build();
    ASSERT_TRUE(r.isErr()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(RlnRelayConfBuilder, BuildsTheRecord) {
  auto b = complete();
  auto conf = b.build().value().value();
  EXPECT_TRUE(conf.dynamic);
  EXPECT_TRUE(conf.credIndex.isErr());  // unset, not 0
  EXPECT_EQ(conf.ethContractAddress, "0x0000000000000000000000000000000000000001");
  EXPECT_EQ(conf.ethClientUrls, std::vector<std::string>{"http://127.0.0.1:8540/"});
  // The 64-bit id given to the setter is held as a u256 in the record.
  EXPECT_EQ(conf.chainId, u256(59141));
  // With neither path nor password set, credentials are absent and that is no error.
  EXPECT_TRUE(conf.creds.isErr());
  EXPECT_EQ(conf.epochSizeSec, 600u);
  EXPECT_EQ(conf.userMessageLimit, 100u);
  EXPECT_TRUE(conf.ethPrivateKey.isErr());

  b.withCredIndex(0);
  b.withCredPath("");  // empty texts count as set
  b.withCredPassword("");
  // Zero is accepted for epoch size and message limit, because build() tests whether they are set,
  // not their size.
  b.withEpochSizeSec(0);
  b.withUserMessageLimit(0);
  auto more = b.build().value().value();
  EXPECT_EQ(more.credIndex, some(uint64_t(0)));
  // Two empty texts form a pair, so the check that path and password come together passes. This
  // differs from the contract address and the URL list, where empty means not specified.
  EXPECT_EQ(more.creds, some(RlnRelayCreds{"", ""}));
}

TEST(RlnRelayConfBuilder, BothChainIdFormsGiveTheSameRecord) {
  auto narrow = complete();
  auto wide = complete();
  wide.withChainId(u256(59141));
  // Compares whole records, so the form of the setter leaves no trace in the result.
  EXPECT_EQ(narrow.build().value().value(), wide.build().value().value());
}

}  // namespace
}  // namespace ravo
