#include "library/ravo_thread_requests/requests/create_ravo.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tools/pendrasil/loader.h"

namespace ravo::library {
namespace {

const std::string kExc = "exception in createRavo when parsing configuration. exc: ";

std::string textOf(const RavoNodeConf& conf, std::string_view key) {
  auto t = fieldText(conf, findConfField(key)->idx);
  return t.isOk() ? t.value() : "(not accessible)";
}

TEST(CreateRavo, EmptyObjectGivesTheDefaults) {
  auto conf = ravoNodeConfFromJson("{}");
  ASSERT_TRUE(conf.isOk()) << conf.error();
  auto defaults = defaultRavoNodeConf();
  ASSERT_TRUE(defaults.isOk());
  for (const ConfField& f : ravoNodeConfFields())
    EXPECT_EQ(textOf(conf.value(), f.field), textOf(defaults.value(), f.field)) << f.field;
}

TEST(CreateRavo, RefusedConfigurations) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // whole, or the part after kExc when `excOnly`
    bool excOnly = true;
  } cases[] = {
      {"not an object", "[1]",
       "exception in createRavo when calling parseJson: configuration must be a JSON object",
       false},
      {"execute", R"({"execute":true})",
       "field 'execute' is not accessible for type 'RavoNodeConf' using 'cmd = noCommand'. string "
       "that could not be parsed: true. expected type: bool"},
      {"lower-case level", R"({"logLevel":"info"})",
       "Invalid enum value: info. string that could not be parsed: info. expected type: LogLevel"},
      {"null bool", R"({"relay":null})",
       "'null' is not a valid boolean value. Supported values are on/off, yes/no, true/false or "
       "1/0. string that could not be parsed: null. expected type: bool"},
      {"text for a list", R"({"staticnodes":"a,b"})",
       "Could not parse sequence: a,b. string that could not be parsed: a,b. expected type: "
       "seq[string]"},
      {"uint16 out of range", R"({"clusterId":65536})",
       "Parsed integer outside of valid range. string that could not be parsed: 65536. expected "
       "type: uint16"},
      {"first in declaration order", R"({"relay":null,"logLevel":"x"})",
       "Invalid enum value: x. string that could not be parsed: x. expected type: LogLevel"},
      {"case variant", R"({"nodeKey":"00"})",
       R"(unknown key "nodeKey" (keys are case-sensitive: "nodekey"))"},
      {"case variant of relay", R"({"Relay":true})",
       R"(unknown key "Relay" (keys are case-sensitive: "relay"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = ravoNodeConfFromJson(c.json);
    ASSERT_TRUE(conf.isErr());
    EXPECT_EQ(conf.error(), c.excOnly ? kExc + c.error : c.error);
  }
}

TEST(CreateRavo, ARefusedEnvironmentValueIsAnsweredInPlainText) {
  // The host's environment names options after its executable.
  ::setenv("LIBRARY_TESTS_TCP_PORT", "abc", 1);
  auto conf = ravoNodeConfFromJson("{}");
  ::unsetenv("LIBRARY_TESTS_TCP_PORT");
  ASSERT_TRUE(conf.isErr());
  EXPECT_EQ(conf.error(),
            "Failed creating node: exception in defaultRavoNodeConf: Error while processing the "
            "tcp-port=abc parameter: The supplied port must be an integer value in the range "
            "1-65535");
}

TEST(CreateRavo, UnknownMembersAreNamedWithoutTheirValues) {
  std::string ignored;
  auto conf = ravoNodeConfFromJson(R"({"relay":true,"noSuchKey":"sentinel","other":1})", &ignored);
  ASSERT_TRUE(conf.isOk()) << conf.error();
  EXPECT_EQ(ignored, "noSuchKey,other");
}

TEST(CreateRavo, UnparsableTextIsNotEchoed) {
  auto conf = ravoNodeConfFromJson(R"({"nodekey":"sentinel-secret")");
  ASSERT_TRUE(conf.isErr());
  EXPECT_EQ(conf.error().rfind("exception in createRavo when calling parseJson: ", 0), 0u);
  EXPECT_NE(conf.error().find(" configJson string: <not shown>"), std::string::npos);
  EXPECT_EQ(conf.error().find("sentinel"), std::string::npos) << conf.error();
}

TEST(CreateRavo, SecretValuesAreRedactedInFailures) {
  for (std::string key : {"nodekey", "rlnRelayCredPassword", "rlnRelayEthPrivateKey", "mixkey"}) {
    SCOPED_TRACE(key);
    // A list given where the value must be one text fails for every one of them
    // but the plain texts, which are checked when the configuration is built.
    auto conf = ravoNodeConfFromJson(R"({")" + key + R"(":"sentinel-zz","execute":1})");
    ASSERT_TRUE(conf.isErr());
    EXPECT_EQ(conf.error().find("sentinel"), std::string::npos) << conf.error();
  }
}

TEST(CreateRavo, UrlUserInformationIsMaskedInFailures) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // the part after kExc
  } cases[] = {
      {"text for a list", R"({"ethClientUrls":"https://user:sentinel@rpc.example/v1"})",
       "Could not parse sequence: https://<redacted>@rpc.example/v1. string that could not be "
       "parsed: https://<redacted>@rpc.example/v1. expected type: seq[EthRpcUrl]"},
      {"refused element", R"({"ethClientUrls":["http://u:sentinel@a.example","ws://b.example"]})",
       "Websocket RPC URL is not supported, Please use an HTTP URL. string that could not be "
       R"(parsed: ["http://<redacted>@a.example","ws://b.example"]. expected type: )"
       "seq[EthRpcUrl]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = ravoNodeConfFromJson(c.json);
    ASSERT_TRUE(conf.isErr());
    EXPECT_EQ(conf.error(), kExc + c.error);
  }
}

TEST(CreateRavo, AcceptedValues) {
  struct Case {
    const char* name;
    std::string json;
    std::string key;
    std::string text;
  } cases[] = {
      {"command unchanged", R"({"cmd":"noCommand"})", "relay", "true"},
      {"capitalised level", R"({"logLevel":"INFO"})", "logLevel", "INFO"},
      {"level", R"({"logLevel":"Info"})", "logLevel", "INFO"},
      {"empty text sets a bool", R"({"relay":""})", "relay", "true"},
      {"number", R"({"clusterId":16})", "clusterId", "16"},
      {"array for a text", R"({"agentString":[1,"a"]})", "agentString", R"([1,"a"])"},
      {"quotes kept in a text", R"({"agentString":"a\"b\\"})", "agentString", R"(a"b\)"},
      {"unknown member ignored", R"({"noSuchKey":{"a":1}})", "relay", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = ravoNodeConfFromJson(c.json);
    ASSERT_TRUE(conf.isOk()) << conf.error();
    EXPECT_EQ(textOf(conf.value(), c.key), c.text);
  }
}

TEST(CreateRavo, TheLibrarysNodeRunsNoRestServer) {
  auto conf = ravoNodeConfFromJson(R"({"rest":true,"nat":"none"})");
  ASSERT_TRUE(conf.isOk()) << conf.error();
  auto built = libraryRavoConf(conf.value());
  ASSERT_TRUE(built.isOk()) << built.error();
  EXPECT_TRUE(built.value()->restServerConf.isErr());
}

// Values that each option's parser takes but that make no sound node: the
// refusal names the host's key. A shifted port above 65535 used to wrap
// (metricsServerPort 65535 + 10 listened on port 9), and a zero range gave
// store synchronisation an empty window at every interval.
TEST(CreateRavo, ValuesThatMakeNoSoundNodeAreRefused) {
  const std::string above = ", above the highest port 65535";
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // after "Configuration error: "; "" accepted
  } cases[] = {
      {"tcp port", R"({"tcpPort":65530,"portsShift":10})",
       "tcpPort 65530 plus portsShift 10 is 65540" + above},
      {"websocket port", R"({"websocketSupport":true,"websocketPort":65534,"portsShift":10})",
       "websocketPort 65534 plus portsShift 10 is 65544" + above},
      {"metrics port", R"({"metricsServer":true,"metricsServerPort":65535,"portsShift":10})",
       "metricsServerPort 65535 plus portsShift 10 is 65545" + above},
      {"the highest port", R"({"tcpPort":65525,"portsShift":10})", ""},
      {"sync range", R"({"store":true,"storeSync":true,"storeSyncRange":0})",
       "storeSyncRange is 0: store synchronisation needs a window of at least one second"},
      {"sync interval 0 turns the loop off",
       R"({"store":true,"storeSync":true,"storeSyncInterval":0})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = ravoNodeConfFromJson(c.json);
    ASSERT_TRUE(conf.isOk()) << conf.error();
    auto built = libraryRavoConf(conf.value());
    EXPECT_EQ(built.isOk() ? "" : built.error(),
              c.error.empty() ? "" : "Configuration error: " + c.error);
  }
}

// The keys of the connections, the relay peers, the peer store and the relay
// ratio, and the node key: each refusal names the key, its value and its
// bounds, where the relay's texts named none ("Wrong relay peers config"), the
// wrong key (a relay service ratio for maxRelayPeers) or took the value for
// another ("10" for 10, 63 digits for some other key, "" for the default
// ratio).
TEST(CreateRavo, ConnectionAndKeyErrorsNameTheKeyItsValueAndItsBounds) {
  const std::string k64 = std::string(63, '1') + "2";
  const std::string wrong = "Configuration error: Wrong relay peers config: ";
  const std::string capacity =
      "Configuration error: Max number of connections can't be greater than PeerManager "
      "capacity: peerStoreCapacity is ";
  const std::string ratioRule =
      "; it must be two percentages X:Y, neither negative, that add up to 100";
  const std::string maxRelayBounds =
      ": it must be between 8 (the relay's high mesh degree) and maxConnections (50)";
  const std::string keyDigits =
      "Invalid private key: expected 64 hexadecimal digits, with or without 0x. string that "
      "could not be parsed: <redacted>. expected type: Option[crypto.PrivateKey]";
  struct Case {
    std::string json;
    std::string error;  // "" accepted
  } cases[] = {
      // maxConnections: the relay needs 8 peers, 60% of the connections.
      {R"({"maxConnections":1})",
       wrong + "maxConnections is 1: with relayServiceRatio 60:40 it gives 1 relay peers, below "
               "the relay's 8; it must be at least 12"},
      {R"({"maxConnections":11})",
       wrong + "maxConnections is 11: with relayServiceRatio 60:40 it gives 7 relay peers, below "
               "the relay's 8; it must be at least 12"},
      {R"({"maxConnections":12})", ""},
      {R"({"maxConnections":50,"relayServiceRatio":"10:90"})",
       wrong + "maxConnections is 50: with relayServiceRatio 10:90 it gives 5 relay peers, below "
               "the relay's 8; it must be at least 71"},
      {R"({"maxConnections":71,"relayServiceRatio":"10:90"})", ""},
      {R"({"maxConnections":5,"peerStoreCapacity":5})",
       wrong + "maxConnections is 5: with relayServiceRatio 60:40 it gives 3 relay peers, below "
               "the relay's 8; it must be at least 12"},
      {R"({"maxConnections":"10"})",
       kExc + "maxConnections takes a JSON number, not a string. string that could not be "
              "parsed: 10. expected type: int"},
      // peerStoreCapacity: at least every connection.
      {R"({"peerStoreCapacity":0})", capacity + "0: it must be at least maxConnections (50)"},
      {R"({"peerStoreCapacity":2})", capacity + "2: it must be at least maxConnections (50)"},
      {R"({"peerStoreCapacity":-1})", capacity + "-1: it must be at least maxConnections (50)"},
      {R"({"peerStoreCapacity":50})", ""},
      {R"({"peerStoreCapacity":"100"})",
       kExc + "peerStoreCapacity takes a JSON number, not a string. string that could not be "
              "parsed: 100. expected type: Option[system.int]"},
      // maxRelayPeers: from the relay's 8 up to every connection.
      {R"({"maxRelayPeers":-1})", wrong + "maxRelayPeers is -1" + maxRelayBounds},
      {R"({"maxRelayPeers":7})", wrong + "maxRelayPeers is 7" + maxRelayBounds},
      {R"({"maxRelayPeers":100})", wrong + "maxRelayPeers is 100" + maxRelayBounds},
      {R"({"maxRelayPeers":8})", ""},
      {R"({"maxRelayPeers":50})", ""},
      // relayServiceRatio.
      {R"({"relayServiceRatio":""})",
       "Configuration error: relay-service-ratio is an empty string"},
      {R"({"relayServiceRatio":"abc"})",
       "Configuration error: relayServiceRatio is \"abc\": expected format 'X:Y', ratio = abc" +
           ratioRule},
      {R"({"relayServiceRatio":"70:40"})",
       "Configuration error: relayServiceRatio is \"70:40\": total ratio should be 100, total = "
       "110.0" +
           ratioRule},
      {R"({"relayServiceRatio":"-10:110"})",
       "Configuration error: relayServiceRatio is \"-10:110\": relay service ratio must be "
       "non-negative, ratio = -10:110" +
           ratioRule},
      {R"({"relayServiceRatio":"0:100"})",
       wrong + "relayServiceRatio is \"0:100\": its relay part is too small to give the relay 8 "
               "peers at any maxConnections"},
      {R"({"relayServiceRatio":"50:50"})", ""},
      // Integers, whatever the key, and the node key's exact digits.
      {R"({"clusterId":"16"})",
       kExc + "clusterId takes a JSON number, not a string. string that could not be parsed: 16. "
              "expected type: uint16"},
      {R"({"tcpPort":"60000"})",
       kExc + "tcpPort takes a JSON number, not a string. string that could not be parsed: "
              "60000. expected type: Port"},
      {R"({"nodekey":")" + k64.substr(0, 63) + R"("})", kExc + keyDigits},
      {R"({"nodekey":")" + k64.substr(0, 63) + R"(z"})", kExc + keyDigits},
      {R"({"nodekey":")" + k64 + R"(zz"})", kExc + keyDigits},
      {R"({"nodekey":")" + k64 + R"("})", ""},
      {R"({"nodekey":"0x)" + k64 + R"("})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto conf = ravoNodeConfFromJson(c.json);
    std::string error = conf.isErr() ? conf.error() : "";
    if (conf.isOk()) {
      auto built = libraryRavoConf(conf.value());
      if (built.isErr()) error = built.error();
    }
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace ravo::library
