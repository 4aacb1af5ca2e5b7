#include "tools/pendrasil/value_parsers.h"

#include <gtest/gtest.h>

#include "foundation/bytes.h"

#include "pendrasil/parser_test_support.h"

namespace ravo {
namespace {

using pendrasil::parseJsonList;

template <class F>
std::string failure(F&& f) {
  return ravo::testing::valueErrorOf(f);
}

constexpr const char* kPortMessage =
    "The supplied port must be an integer value in the range 1-65535";

TEST(Port, Table) {
  EXPECT_EQ(parsePort("80"), 80);
  EXPECT_EQ(parsePort("+80"), 80);
  EXPECT_EQ(parsePort("8_0"), 80);
  EXPECT_EQ(parsePort("80_"), 80);
  EXPECT_EQ(parsePort("65535"), 65535);
  EXPECT_EQ(parsePort("1"), 1);
  for (const char* bad : {"0", "65536", "-1", "", " 80", "80 ", "http", "99999999999999999999"})
    EXPECT_EQ(failure([&] { parsePort(bad); }), kPortMessage) << bad;
}

TEST(IpAddress, ParserMessagesPassThrough) {
  using T = pendrasil::OptionType<IpAddress>;
  EXPECT_EQ(T::parse("127.0.0.1"), parseIpAddress("127.0.0.1"));
  EXPECT_EQ(T::parse("::1").family, AddressFamily::IPv6);
  EXPECT_EQ(failure([] { T::parse(""); }), "IP Address string is empty");
  EXPECT_EQ(failure([] { T::parse("1.2.3"); }).substr(0, 18), "Invalid IP Address");
  EXPECT_EQ(defaultListenAddress(), parseIpAddress("0.0.0.0"));
  EXPECT_EQ(defaultColocationLimit(), 5);
}

TEST(IsNumber, SignedWholeText) {
  EXPECT_TRUE(isNumber("5"));
  EXPECT_TRUE(isNumber("-5"));
  EXPECT_TRUE(isNumber("1_0"));
  EXPECT_FALSE(isNumber(""));
  EXPECT_FALSE(isNumber("5x"));
  EXPECT_FALSE(isNumber("99999999999999999999"));
}

TEST(EthRpcUrl, Table) {
  constexpr const char* ws = "Websocket RPC URL is not supported, Please use an HTTP URL";
  constexpr const char* invalid = "Invalid HTTP RPC URL";
  struct Case {
    std::string text;
    const char* message;  // "" when accepted
  };
  const Case cases[] = {
      {"http://127.0.0.1:8540/", ""},
      {"https://rpc.example.org", ""},
      {"http://localhost", ""},
      {"http://256.1.1.1:8540", ""},  // read as a domain of all-digit labels
      {"http://[::1]:8545/path?q=1#frag", ""},
      {"http://user:pass@host/", ""},
      {"http://:@host/", ""},
      {"http://us%20er:p%41ss@host", ""},
      {"http://user@host/", invalid},  // user information needs its colon
      {"http://host:99999/", ""},      // five digits, no range check
      {"http://host:123456/", invalid},
      {"HTTP://host/", invalid},
      {"http://-host/", invalid},
      {"http://host/a b", invalid},
      {"http://münchen.de/", invalid},
      {"ftp://host/", invalid},
      {"", invalid},
      {"http://host/\n", invalid},
      {"ws://rpc.example.org", ws},
      {"wss://rpc.example.org:8546/path", ws},
      {"wss://münchen.de/ws", ws},       // Unicode word characters in WebSocket labels
      {"ws://localhost:8546", invalid},  // a single-label host matches neither
      {"ws://rpc.example.org:123456", invalid},
      {std::string("http://host/\xff"), invalid},
      {std::string("ws://a.b/\xc3"), invalid},
  };
  for (const auto& c : cases) {
    std::string got = failure([&] { parseEthRpcUrl(c.text); });
    EXPECT_EQ(got, c.message) << c.text;
    if (*c.message == '\0') {
      EXPECT_EQ(parseEthRpcUrl(c.text).url, c.text);
    }
  }
}

TEST(EthRpcUrl, LongRunsFailQuickly) {
  // Patterns that could backtrack over every split of a run still answer at
  // once for a long hostile text.
  std::string escapes = "http://" + std::string(20000, '%') + "41";
  EXPECT_EQ(failure([&] { parseEthRpcUrl(escapes); }), "Invalid HTTP RPC URL");
  std::string labels = "http://";
  for (int i = 0; i < 2000; ++i) labels += "a-b.";
  labels += "-";
  EXPECT_EQ(failure([&] { parseEthRpcUrl(labels); }), "Invalid HTTP RPC URL");
}

constexpr const char* kKey = "0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798";

TEST(ProtectedShard, Table) {
  ProtectedShard byNumber = parseProtectedShard(std::string("5:") + kKey);
  EXPECT_EQ(byNumber.shard, 5);
  EXPECT_EQ(byNumber.key, SkPublicKey::fromHex(kKey).value());
  EXPECT_EQ(parseProtectedShard(std::string("5:0x") + kKey), byNumber);
  // The topic of cluster 1, shard 5 gives the same value: the cluster id is not kept.
  EXPECT_EQ(parseProtectedShard(std::string("/ravo/2/rs/1/5:") + kKey), byNumber);
  EXPECT_EQ(parseProtectedShard(std::string("/ravo/2/rs/7/5:") + kKey), byNumber);
  constexpr const char* format = "Invalid format for protected shard expected shard:publickey";
  constexpr const char* badKey = "Invalid public key";
  constexpr const char* topic =
      "Invalid pubsub topic. Pubsub topics must be in the format "
      "/ravo/2/rs/<cluster-id>/<shard-id>";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"5", format},
      {std::string("5:") + kKey + ":x", format},
      {"5:zz", badKey},
      {"/nonsense:zz", badKey},  // the key is checked before the shard
      {"5:0279BE", badKey},
      {std::string("65536:") + kKey, "Parsed integer outside of valid range"},
      {std::string("-1:") + kKey, "Parsed integer outside of valid range"},
      {std::string("99999999999999999999:") + kKey, topic},  // no number: read as a topic
      {std::string("/ravo/2/rs/1:") + kKey, topic},
      {std::string("/ravo/2/rs/1/65536:") + kKey, topic},
      {std::string("/ravo/2/rs/01/5:") + kKey, topic},
      {std::string("/other/2/rs/1/5:") + kKey, topic},
      {std::string("x:") + kKey, topic},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { parseProtectedShard(c.text); }), c.message) << c.text;
}

TEST(NodeKey, Table) {
  const std::string k64(64, '1');
  auto raw = [](const PrivateKey& k) { return getRawBytes(k).value(); };
  const Bytes ones(32, 0x11);
  const std::string digits =
      "Invalid private key: expected 64 hexadecimal digits, with or without 0x";
  struct Case {
    std::string text;
    std::string error;  // "" accepted
  };
  const Case cases[] = {
      {k64, ""},
      {"0x" + k64, ""},
      {"0X" + k64, ""},
      // Exactly the key's digits: anything else would be taken for another key.
      {"x" + k64, digits},
      {k64 + "11", digits},
      {k64 + "zz", digits},
      {k64 + " ", digits},
      {std::string(63, '1'), digits},
      {std::string(63, '1') + "z", digits},
      {std::string(62, '1'), digits},
      {"", digits},
      {"0x", digits},
      {"g" + k64, digits},
      {std::string(64, '0'), "Invalid private key"},  // the zero key
      {std::string(64, 'f'), "Invalid private key"},  // beyond the group order
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      PrivateKey key = parseNodeKey(c.text);
      EXPECT_EQ(key.scheme(), PKScheme::Secp256k1) << c.text;
      EXPECT_EQ(raw(key), ones) << c.text;
    } else {
      EXPECT_EQ(failure([&] { parseNodeKey(c.text); }), c.error) << c.text;
    }
  }
  EXPECT_EQ(pendrasil::OptionType<Opt<PrivateKey>>::name(), "Option[PrivateKey]");
}

TEST(DecodeHexPrefix, StopsAtTheFirstNonDigit) {
  EXPECT_EQ(decodeHexPrefix("0x0102"), (Bytes{1, 2}));
  EXPECT_EQ(decodeHexPrefix("X0102"), (Bytes{1, 2}));
  EXPECT_EQ(decodeHexPrefix("010"), (Bytes{1, 0}));
  EXPECT_EQ(decodeHexPrefix("01z2"), (Bytes{1}));
  EXPECT_EQ(decodeHexPrefix("0z"), (Bytes{0}));
  EXPECT_EQ(decodeHexPrefix(""), Bytes{});
}

TEST(MixNodePubInfo, Table) {
  const std::string key(64, 'a');
  MixNodePubInfo m = parseMixNodePubInfo("/ip4/127.0.0.1/tcp/4242:" + key);
  EXPECT_EQ(m.multiAddr, "/ip4/127.0.0.1/tcp/4242");
  EXPECT_EQ(toHex(m.pubKey), key);
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4242", "Invalid format for mix node expected multiaddr:mixPublicKey"},
      // The address of an ip6 entry holds colons: the format message, not the ip4 one.
      {"/ip6/::1/tcp/4242:" + key, "Invalid format for mix node expected multiaddr:mixPublicKey"},
      {"/dns4/mix.example/tcp/4242:" + key,
       "Invalid format for ip address, expected a ipv4 multiaddress"},
      {"/nosuch/1:" + key, "Invalid multiaddress format"},
      {"/ip4/127.0.0.1/tcp/4242:" + std::string(62, 'a'),
       "Invalid mix public key: expected 32 bytes"},
      {"/ip4/127.0.0.1/tcp/4242:" + key + "aa", "Invalid mix public key: expected 32 bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { parseMixNodePubInfo(c.text); }), c.message) << c.text;
}

TEST(JsonLists, ElementsAndRefusals) {
  EXPECT_TRUE(parseJsonList<std::string>("[]").empty());
  EXPECT_EQ(
      parseJsonList<std::string>("[\"a\\\"b\",\"c\\\\d\",3,true,null,[1,\"x\"],{\"k\":\"v\"}]"),
      (std::vector<std::string>{"a\"b", "c\\d", "3", "true", "null", "[1,\"x\"]",
                                "{\"k\":\"v\"}"}));
  EXPECT_EQ(parseJsonList<uint16_t>("[1,2]"), parseJsonList<uint16_t>("[\"1\",\"2\"]"));
  EXPECT_EQ(parseJsonList<uint16_t>("[1,2]"), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(parseJsonList<std::string>(" [ \"a\" , \"b\" ] "),
            (std::vector<std::string>{"a", "b"}));
  for (const char* bad : {"a,b", "\"a\"", "{}", "5", "true", "[1,", "[1]x", ""})
    EXPECT_EQ(failure([&] { parseJsonList<std::string>(bad); }),
              "Could not parse sequence: " + std::string(bad))
        << bad;
  EXPECT_EQ(failure([] { parseJsonList<uint16_t>("[1,\"x\"]"); }), "invalid unsigned integer: x");
  EXPECT_EQ(failure([] { parseJsonList<uint16_t>("[70000]"); }),
            "Parsed integer outside of valid range");
  EXPECT_EQ(failure([] { parseJsonList<EthRpcUrl>("[\"ws://a.b\"]"); }),
            "Websocket RPC URL is not supported, Please use an HTTP URL");
  EXPECT_EQ(parseJsonList<IpAddress>("[\"1.1.1.1\"]"),
            std::vector<IpAddress>{parseIpAddress("1.1.1.1")});
}

TEST(LogEnums, NamesAndCommandLineParsing) {
  using L = pendrasil::OptionType<LogLevel>;
  EXPECT_EQ(L::name(), "logging.LogLevel");
  EXPECT_EQ(L::parse("info"), LogLevel::INFO);
  EXPECT_EQ(L::parse("Info"), LogLevel::INFO);
  EXPECT_EQ(L::parse("IN_FO"), LogLevel::INFO);
  EXPECT_EQ(failure([] { L::parse("inf"); }), "Invalid enum value: inf");
  EXPECT_EQ(L::complete(""), (std::vector<std::string>{"NONE", "TRACE", "DEBUG", "INFO", "NOTICE",
                                                       "WARN", "ERROR", "FATAL"}));
  EXPECT_EQ(pendrasil::OptionType<LogFormat>::name(), "logging.LogFormat");
}

}  // namespace
}  // namespace ravo
