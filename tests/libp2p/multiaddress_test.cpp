/*
 * Checks MultiAddress in both directions: text is packed to bytes and printed back, and bytes are
 * validated, split into components and printed, with the expected hex or the exact error text
 * written out. Addresses come from ma(), which goes through the checking constructor, or from
 * raw(), which fills the buffer directly so that malformed bytes reach the accessors. Later tests
 * cover joining, comparison, protobuf fields and the patterns that match on protocol codes. The
 * tests share only constants, so they can run in any order, but those on published data need the
 * testdata files. Tables run under SCOPED_TRACE or print their row, so a failure names its case.
 */
#include "libp2p/multiaddress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

#include "test_support.h"

namespace ravo {
namespace {

// An Ed25519 peer id (identity multihash, 38 bytes) from the published vectors.
constexpr char kPeer[] = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
// The bytes of kPeer alone, without the protocol code and length that an address puts before them.
constexpr char kPeerHex[] =
    "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// The Qm form of an id, a sha2-256 multihash, which /p2p/ must take and print unchanged beside the
// 12D3 form.
constexpr char kShaPeer[] = "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk";
// 16 base32 characters of 5 bits make 10 bytes; the 56 characters of the onion3 name make 35. The
// port adds two bytes to either.
constexpr char kOnion[] = "timaq4ygg2iegci7";
constexpr char kOnion3[] = "vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd";

// A refused text is recorded as a failure but does not end the test: the caller gets an empty
// address and goes on, so later mismatches may only follow from this one.
MultiAddress ma(std::string_view text) {
  auto r = MultiAddress::init(text);
  EXPECT_TRUE(r.isOk()) << text << ": " << (r.isErr() ? r.error() : "");
  return r.isOk() ? r.value() : MultiAddress();
}

// Bytes as they might arrive, without the constructor's check.
MultiAddress raw(const char* hex) {
  MultiAddress m;
  m.data = initVBuffer(hexToSeqByte(hex));
  return m;
}

MultiCodec mc(const char* name) {
  return codec(name);
}

TEST(MultiAddressText, RoundTrips) {
  // a503 is the varint of code 421 (0x25 + 3 * 128), and 26 is the length, 38 bytes.
  const std::string p2p = std::string("a50326") + kPeerHex;
  struct Case {
    std::string text;
    std::string hex;
    std::string printed;  // empty: the same as the text
  };
  // In the first row 04 is ip4 with its four bytes and 06 is tcp with the port in big-endian
  // order, 0fa1 = 4001. Names and paths carry a length after the code, and markers such as wss are
  // a code alone. A unix path takes the rest of the text, so "/tcp/1" in
  // "/unix/tmp/node.sock/tcp/1" belongs to its 0x14 = 20 bytes. Printing normalises: ipfs becomes
  // p2p, "+80" and "8_0" become 80, a trailing slash goes, and of two equally long zero runs in an
  // IPv6 address the first is shortened.
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1", ""},
      {"/ip4/1.2.3.4/udp/53/quic-v1",
       "0401020304910200"
       "35cd03",
       ""},
      {"/dns4/node/tcp/443/wss", "36046e6f64650601bbde03", ""},
      {"/unix/tmp/a",
       "900306"
       "2f746d702f61",
       ""},
      {"/unix/tmp/node.sock/tcp/1", "9003142f746d702f6e6f64652e736f636b2f7463702f31", ""},
      {"/memory/x",
       "890602"
       "2f78",
       ""},
      {"/p2p/" + std::string(kPeer), p2p, ""},
      {"/ipfs/" + std::string(kPeer), p2p, "/p2p/" + std::string(kPeer)},
      {"/ip4/1.2.3.4/tcp/80/",
       "04010203040600"
       "50",
       "/ip4/1.2.3.4/tcp/80"},
      {"/ip6/::/tcp/0",
       "29"
       "00000000000000000000000000000000"
       "060000",
       ""},
      {"/ip6/2001:db8:0:0:1:0:0:1/udp/1",
       "29"
       "20010db8000000000001000000000001"
       "91020001",
       "/ip6/2001:db8::1:0:0:1/udp/1"},
      {"/ip6/::ffff:1.2.3.4/tcp/1",
       "29"
       "00000000000000000000ffff01020304"
       "060001",
       "/ip6/::ffff:102:304/tcp/1"},
      {"/ip6zone/eth0/ip6/fe80::1", "2a046574683029fe800000000000000000000000000001",
       "/ip6zone/eth0/ip6/fe80::1"},
      {"/ip4/1.2.3.4/tcp/+80",
       "04010203040600"
       "50",
       "/ip4/1.2.3.4/tcp/80"},
      {"/ip4/1.2.3.4/tcp/8_0",
       "04010203040600"
       "50",
       "/ip4/1.2.3.4/tcp/80"},
      {"/onion/" + std::string(kOnion) + ":80",
       "bc03"
       "9a18087306369043091f"
       "0050",
       ""},
      {"/onion/TIMAQ4YGG2IEGCI7:80",
       "bc03"
       "9a18087306369043091f"
       "0050",
       "/onion/" + std::string(kOnion) + ":80"},
      {"/p2p-circuit/p2p-webrtc-star/https/tls/quic/ws/http/udt/utp",
       "a202"
       "9302"
       "bb03"
       "c003"
       "cc03"
       "dd03"
       "e003"
       "ad02"
       "ae02",
       ""},
      {"/dccp/1/sctp/2/dnsaddr/a/dns/b/dns6/c",
       "210001"
       "840100"
       "02"
       "3801"
       "61"
       "3501"
       "62"
       "3701"
       "63",
       ""},
      {"//", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MultiAddress m = ma(c.text);
    EXPECT_EQ(toHex(m.data.buffer), c.hex);
    // Parsing must leave the read offset at the start, because equality compares the offset as
    // well as the bytes.
    EXPECT_EQ(m.data.offset, 0);
    // An empty printed column means "same as the text" only when there are bytes. The "//" row has
    // neither, and must print as an empty string.
    std::string printed = c.printed.empty() && c.hex.size() > 0 ? c.text : c.printed;
    EXPECT_EQ(toString(m), printed);
    if (!c.hex.empty()) {
      // The "//" row is left out because the binary constructor refuses empty input, though the
      // text constructor accepts "//".
      auto back = MultiAddress::init(ByteView(hexToSeqByte(c.hex)));
      ASSERT_TRUE(back.isOk()) << back.error();
      EXPECT_EQ(back.value(), m);
    }
  }
  auto onion3 = ma("/onion3/" + std::string(kOnion3) + ":1234");
  // A two-byte code, then 35 bytes of name and 2 of port. The size is fixed, so no length is
  // stored.
  EXPECT_EQ(onion3.data.buffer.size(), 2u + 37u);
  EXPECT_EQ(toString(onion3), "/onion3/" + std::string(kOnion3) + ":1234");
  auto shaPeer = ma("/p2p/" + std::string(kShaPeer));
  EXPECT_EQ(toString(shaPeer), "/p2p/" + std::string(kShaPeer));
}

TEST(MultiAddressText, PublishedVectors) {
  std::string feature =
      testing::readFile(testing::testdataPath("multiformats/multiaddr/multiaddr.feature"));
  // The literals below are first looked up in the published file, so they cannot drift from it
  // unnoticed.
  ASSERT_NE(feature.find("/ip4/192.0.2.42/tcp/443"), std::string::npos);
  ASSERT_NE(feature.find("0x04c000022a0601bb"), std::string::npos);
  EXPECT_EQ(toHex(ma("/ip4/192.0.2.42/tcp/443").data.buffer), "04c000022a0601bb");
  auto packed = MultiAddress::init(ByteView(hexToSeqByte("04c000022a0601bb")));
  ASSERT_TRUE(packed.isOk());
  EXPECT_EQ(toString(packed.value()), "/ip4/192.0.2.42/tcp/443");
  // A component is an address of its own that keeps its protocol code, so it can be printed,
  // compared or joined again.
  EXPECT_EQ(toString(packed.value()[0].value()), "/ip4/192.0.2.42");
  EXPECT_EQ(toHex(packed.value()[1].value().data.buffer), "0601bb");

  std::string readme =
      testing::readFile(testing::testdataPath("multiformats/multiaddr/readme_examples.json"));
  ASSERT_NE(readme.find("\"packed_hex\": \"047f000001910204d2\""), std::string::npos);
  // 9102 is the varint of udp, 0x11 + 2 * 128 = 273, and 04d2 is port 1234.
  EXPECT_EQ(toHex(ma("/ip4/127.0.0.1/udp/1234").data.buffer), "047f000001910204d2");
}

// Every protocol of our table has the published code and value size.
TEST(MultiAddressTable, AgreesWithPublishedProtocols) {
  std::istringstream csv(
      testing::readFile(testing::testdataPath("multiformats/multiaddr/protocols.csv")));
  std::string line;
  // The first line holds the column heads, which would not parse as numbers.
  std::getline(csv, line);
  int checked = 0;
  while (std::getline(csv, line)) {
    std::istringstream row(line);
    std::string code, size, name;
    std::getline(row, code, ',');
    std::getline(row, size, ',');
    std::getline(row, name, ',');
    // The columns are padded with blanks. For an all-blank field the first erase empties the
    // string, and in the second npos + 1 wraps to 0, which is still a valid position.
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t") + 1);
      return s;
    };
    name = trim(name);
    size = trim(size);
    const MaProtocolEntry& e = getProtocol(name);
    // The loop runs over the published rows. An unknown name gives an entry of kind Unlisted
    // rather than an error, and such rows are not counted.
    if (e.kind == MaValueKind::Unlisted) continue;
    SCOPED_TRACE(name);
    ++checked;
    EXPECT_EQ(e.code.value, std::stoll(trim(code)));
    // The published size is in bits, ours in bytes: ip4 has 32 there and 4 here. "V" covers both
    // of our variable kinds, since the published table does not tell a name from a path that runs
    // to the end.
    if (size == "V") {
      EXPECT_TRUE(e.kind == MaValueKind::LengthPrefixed || e.kind == MaValueKind::TrailingPath);
    } else if (size == "0") {
      EXPECT_EQ(e.kind, MaValueKind::NoValue);
    } else {
      EXPECT_EQ(e.kind, MaValueKind::FixedSize);
      EXPECT_EQ(e.size * 8, std::stoi(size));
    }
  }
  // Guards against a run that compared nothing, for instance because names stopped matching.
  EXPECT_GE(checked, 27);
  // ipfs is a second name for the code of p2p, which is why it prints as p2p. Lookup is
  // case-sensitive, and a codec that is no address protocol, such as sha2-256, is unlisted too.
  // Code 777 is memory, the 8906 of RoundTrips (9 + 6 * 128).
  EXPECT_EQ(getProtocol("ipfs").code, MultiCodec(421));
  EXPECT_EQ(getProtocol("IP4").kind, MaValueKind::Unlisted);
  EXPECT_EQ(getProtocol("sha2-256").kind, MaValueKind::Unlisted);
  EXPECT_EQ(getProtocol(MultiCodec(777)).kind, MaValueKind::TrailingPath);
}

// The error names only the refused component, as `protocol/value`, not the whole address.
TEST(MultiAddressText, ValuesRefusedByTheTranscoders) {
  const std::string enc = "multiaddress: Error encoding `";
  const std::string longOnion = std::string(kOnion) + "a";
  // IPv4 takes exactly four decimal parts up to 255, without leading zeros or blanks. Ports end at
  // 65535; an underscore may stand between digits but not first, and a sign needs a digit after
  // it. An onion name must have its exact length (15 and 17 characters fail) and only base32
  // characters, which exclude 1, and its port is required and may not be 0, unlike a tcp port. An
  // empty value, as in "/ip4//tcp/80", is refused rather than skipped.
  const std::pair<std::string, std::string> cases[] = {
      {"/ip4/01.2.3.4", "ip4/01.2.3.4"},
      {"/ip4/256.1.1.1", "ip4/256.1.1.1"},
      {"/ip4/1.2.3", "ip4/1.2.3"},
      {"/ip4/1.2.3.4.5", "ip4/1.2.3.4.5"},
      {"/ip4/::1", "ip4/::1"},
      {"/ip4/1.2.3.4 ", "ip4/1.2.3.4 "},
      {"/ip4//tcp/80", "ip4/"},
      {"/ip6/1.2.3.4", "ip6/1.2.3.4"},
      {"/ip6/fe80::1%eth0", "ip6/fe80::1%eth0"},
      {"/tcp/65536", "tcp/65536"},
      {"/tcp/-1", "tcp/-1"},
      {"/tcp/80a", "tcp/80a"},
      {"/tcp/ 80", "tcp/ 80"},
      {"/tcp/_80", "tcp/_80"},
      {"/udp/+", "udp/+"},
      {"/onion/" + std::string(kOnion).substr(1) + ":80",
       "onion/" + std::string(kOnion).substr(1) + ":80"},
      {"/onion/" + longOnion + ":80", "onion/" + longOnion + ":80"},
      {"/onion/" + std::string(kOnion) + ":0", "onion/" + std::string(kOnion) + ":0"},
      {"/onion/" + std::string(kOnion) + ":65536", "onion/" + std::string(kOnion) + ":65536"},
      {"/onion/" + std::string(kOnion) + ":80:1", "onion/" + std::string(kOnion) + ":80:1"},
      {"/onion/timaq4ygg2iegci1:80", "onion/timaq4ygg2iegci1:80"},
      {"/onion/" + std::string(kOnion), "onion/" + std::string(kOnion)},
      {"/onion3/" + std::string(kOnion) + ":80", "onion3/" + std::string(kOnion) + ":80"},
      {"/p2p/QmNotAPeer0", "p2p/QmNotAPeer0"},
      {"/p2p/2g", "p2p/2g"},  // decodes, not a multihash
      {"/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",
       "p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5"},
      {"/dns4//tcp/1", "dns4/"},
      {"/unix/", "unix/"},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    auto r = MultiAddress::init(text);
    ASSERT_TRUE(r.isErr());
    // With nothing after the slash, a path counts as missing its argument. "/dns4//tcp/1" does
    // have a value, an empty one, so that fails in the encoder instead.
    if (text == "/unix/") {
      EXPECT_EQ(r.error(), "multiaddress: Missing protocol 'unix' argument");
    } else {
      EXPECT_EQ(r.error(), enc + value + "`");
    }
  }
}

TEST(MultiAddressErrors, TextConstructor) {
  // "" and "/" are refused as empty, while "//" parses to an empty address in RoundTrips. In
  // "/p2p-circuit//p2p/x" the marker takes no value, so the empty part after it is read as a
  // protocol name.
  const std::pair<const char*, const char*> cases[] = {
      {"", "multiaddress: Address must not be empty!"},
      {"/", "multiaddress: Address must not be empty!"},
      {"ip4/1.2.3.4", "multiaddress: Invalid MultiAddress, must start with `/`"},
      {"/ip4/1.2.3.4/tcp", "multiaddress: Missing protocol 'tcp' argument"},
      {"/tcp", "multiaddress: Missing protocol 'tcp' argument"},
      {"/foo/1", "multiaddress: Unsupported protocol 'foo'"},
      {"/p2p-circuit//p2p/x", "multiaddress: Unsupported protocol ''"},
      {"/sha2-256/00", "multiaddress: Unsupported protocol 'sha2-256'"},
      {"/TCP/1", "multiaddress: Unsupported protocol 'TCP'"},
      {"/ip4/1.2.3.x", "multiaddress: Error encoding `ip4/1.2.3.x`"},
      {"/unix//a", "multiaddress: Error encoding `unix//a`"},  // never fails: see below
  };
  for (auto [text, msg] : cases) {
    SCOPED_TRACE(text);
    auto r = MultiAddress::init(text);
    if (std::string_view(text) == "/unix//a") {
      ASSERT_TRUE(r.isOk());  // a path keeps its empty parts
      EXPECT_EQ(toString(r.value()), "/unix//a");
      continue;
    }
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), msg);
  }
}

TEST(MultiAddressErrors, BinaryForms) {
  // Printing never fails outwardly: it returns the error text as the string. An empty first or
  // iterated column means that the call is not compared for that row, not that it succeeds.
  struct Case {
    const char* hex;
    const char* printed;   // toString / $ of the raw bytes
    const char* first;     // protoCode
    const char* iterated;  // len / protocols
  };
  // The rows break the bytes in different places: 80 is a varint that never ends, 047f0000 has
  // three of the four bytes of ip4, and 3505414243 announces five bytes but has three. 35032f6162
  // has its full length but holds a slash, which a dns name may not, and 3500 and 900300 have
  // empty values. 04010203048000 fails only after a good first component. The last row announces
  // 2^63 - 128 bytes and has one.
  const Case cases[] = {
      {"80", "multiaddress: Malformed binary address!", "multiaddress: Malformed binary address!",
       "Malformed binary address!"},
      {"047f0000", "multiaddress: Decoding protocol error", "multiaddress: Decoding protocol error",
       "Decoding protocol error"},
      {"02", "multiaddress: Unsupported protocol '2'", "multiaddress: Unsupported protocol '2'",
       "Unsupported protocol '2'"},
      {"3505414243", "multiaddress: Decoding protocol error",
       "multiaddress: Decoding protocol error", "Decoding protocol error"},
      {"35032f6162", "multiaddress: Decoding protocol error", "", ""},
      {"3500", "multiaddress: Decoding protocol error", "", ""},
      {"a50302aaaa", "multiaddress: Decoding protocol error", "", ""},
      {"900300", "multiaddress: Decoding protocol error", "", ""},
      {"04010203048000", "multiaddress: Malformed binary address!", "",
       "Malformed binary address!"},
      {"3580ffffffffffffff7f41", "multiaddress: Decoding protocol error",
       "multiaddress: Decoding protocol error", "Decoding protocol error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    MultiAddress m = raw(c.hex);
    EXPECT_FALSE(m.validate());
    EXPECT_EQ(toString(m), c.printed);
    auto init = MultiAddress::init(ByteView(m.data.buffer));
    ASSERT_TRUE(init.isErr());
    // The constructor reports one message whatever the cause; the accessors on the raw bytes tell
    // the causes apart.
    EXPECT_EQ(init.error(), "multiaddress: Incorrect MultiAddress!");
    if (*c.first) {
      EXPECT_EQ(m.protoCode().error(), c.first);
    }
    if (*c.iterated) {
      // These calls walk the components and return their errors without the "multiaddress: "
      // prefix that protoCode and printing put in front. Even contains and an index from the end
      // give the error of the walk.
      EXPECT_EQ(m.len().error(), c.iterated);
      EXPECT_EQ(m.protocols().error(), c.iterated);
      EXPECT_EQ(m.contains(mc("p2p")).error(), c.iterated);
      EXPECT_EQ(m[mc("p2p")].error(), c.iterated);
      EXPECT_EQ(m.getPart(mc("p2p")).error(), c.iterated);
      EXPECT_EQ(m[fromEnd(1)].error(), c.iterated);
      EXPECT_EQ(m.getParts(0, fromEnd(1)).error(), c.iterated);
    }
  }
  // Empty bytes get a message of their own, not the "Incorrect MultiAddress!" of malformed ones.
  EXPECT_EQ(MultiAddress::init(ByteView{}).error(), "multiaddress: Address must not be empty!");
}

TEST(MultiAddressErrors, ComponentConstructor) {
  Bytes four = {1, 2, 3, 4};
  // 0x12 is the code of sha2-256, a known codec but not an address protocol.
  EXPECT_EQ(MultiAddress::init(MultiCodec(0x12), four).error(), "multiaddress: Protocol not found");
  // Whether a value is needed depends on the protocol: ip4 and dns refuse to go without one, and
  // the marker ws refuses to have one.
  EXPECT_EQ(MultiAddress::init(mc("ip4")).error(), "multiaddress: Value must not be empty array");
  EXPECT_EQ(MultiAddress::init(mc("dns")).error(), "multiaddress: Value must not be empty array");
  EXPECT_EQ(MultiAddress::init(mc("ws"), four).error(),
            "multiaddress: Value must be empty for markers");
  EXPECT_EQ(toString(MultiAddress::init(mc("ip4"), four).value()), "/ip4/1.2.3.4");
  EXPECT_EQ(toString(MultiAddress::init(mc("ws")).value()), "/ws");
  // The value is passed bare; the constructor adds the length that p2p and dns need.
  auto p2p = MultiAddress::init(mc("p2p"), hexToSeqByte(kPeerHex));
  ASSERT_TRUE(p2p.isOk());
  EXPECT_EQ(toString(p2p.value()), "/p2p/" + std::string(kPeer));
  EXPECT_EQ(toString(MultiAddress::init(mc("dns"), toBytes("x")).value()), "/dns/x");
}

TEST(MultiAddressErrors, TransportAddressConstructor) {
  EXPECT_EQ(toString(MultiAddress::init(initTAddress("10.0.0.1", 9000), IPPROTO_UDP).value()),
            "/ip4/10.0.0.1/udp/9000");
  // The protocol defaults to TCP. SCTP is refused here although the text form knows /sctp/.
  EXPECT_EQ(toString(MultiAddress::init(initTAddress("::1", 1)).value()), "/ip6/::1/tcp/1");
  EXPECT_EQ(MultiAddress::init(initTAddress("::1", 1), IPPROTO_SCTP).error(),
            "multiaddress: protocol should be either TCP or UDP");
  // An address of no family gives an empty result, not an error, so isOk() alone does not mean
  // there is something to dial.
  auto none = MultiAddress::init(TransportAddress());
  ASSERT_TRUE(none.isOk());
  EXPECT_TRUE(none.value().data.buffer.empty());
  // The path only, not the socket field's padding: equal paths, equal addresses.
  auto u1 = TransportAddress::unixPath("/tmp/s.sock");
  auto u2 = u1;
  u2.port = 0;
  auto m1 = MultiAddress::init(u1).value();
  EXPECT_EQ(toString(m1), "/unix/tmp/s.sock");
  // 9003 is unix and 0b the length: the 11 characters of "/tmp/s.sock", leading slash included.
  EXPECT_EQ(toHex(m1.data.buffer), "90030b2f746d702f732e736f636b");
  EXPECT_EQ(m1, MultiAddress::init(u2).value());
  EXPECT_EQ(m1, ma("/unix/tmp/s.sock"));
}

TEST(MultiAddressParts, FirstComponent) {
  MultiAddress m = ma("/ip4/1.2.3.4/tcp/80");
  EXPECT_EQ(m.protoCode().value(), mc("ip4"));
  EXPECT_EQ(m.protoName().value(), "ip4");
  EXPECT_EQ(ma("/ipfs/" + std::string(kPeer)).protoName().value(), "p2p");
  // The buffer is too small for the four bytes: the call still returns the size needed and leaves
  // the buffer as it was. A caller must compare the result with its buffer before reading from it.
  uint8_t small[2] = {9, 9};
  EXPECT_EQ(m.protoArgument(small).value(), 4);
  EXPECT_EQ(small[0], 9);
  uint8_t big[8] = {};
  EXPECT_EQ(m.protoArgument(big).value(), 4);
  EXPECT_EQ(big[3], 4);
  EXPECT_EQ(toHex(m.protoAddress().value()), "01020304");
  // protoAddress gives the value without code or length: empty for a marker, "node" for a name,
  // and a path with its leading slash.
  EXPECT_TRUE(ma("/p2p-circuit").protoAddress().value().empty());
  EXPECT_EQ(ma("/dns4/node").protoAddress().value(), toBytes("node"));
  EXPECT_EQ(ma("/unix/a/b").protoAddress().value(), toBytes("/a/b"));
  // Without a buffer only the size is returned, which allows asking first and allocating after.
  EXPECT_EQ(ma("/dns4/node").protoArgument().value(), 4);
  MultiAddress empty = ma("//");
  EXPECT_EQ(empty.protoCode().error(), "multiaddress: Malformed binary address!");
  EXPECT_EQ(empty.protoArgument().error(), "multiaddress: Malformed binary address!");
  // A code that is not known and a value that is cut short stay distinct: 02 is unsupported, while
  // 0401 is ip4 with one byte of four.
  EXPECT_EQ(raw("02").protoArgument().error(), "multiaddress: Unsupported protocol '2'");
  EXPECT_EQ(raw("02").protoName().error(), "multiaddress: Unsupported protocol '2'");
  EXPECT_EQ(raw("0401").protoAddress().error(), "multiaddress: Decoding protocol error");
  EXPECT_EQ(raw("3505").protoAddress().error(), "multiaddress: Decoding protocol error");
}

TEST(MultiAddressParts, Components) {
  MultiAddress m = ma("/ip4/1.2.3.4/tcp/80/p2p/" + std::string(kPeer));
  EXPECT_EQ(m.len().value(), 3);
  EXPECT_EQ(m.protocols().value(), (std::vector<MultiCodec>{mc("ip4"), mc("tcp"), mc("p2p")}));
  EXPECT_EQ(toString(m[1].value()), "/tcp/80");
  // fromEnd counts from 1. With three components fromEnd(3) is index 0, and fromEnd(4) is 3 - 4 =
  // -1, which gives the negative index error.
  EXPECT_EQ(toString(m[fromEnd(1)].value()), "/p2p/" + std::string(kPeer));
  EXPECT_EQ(toString(m[fromEnd(3)].value()), "/ip4/1.2.3.4");
  EXPECT_EQ(m[fromEnd(4)].error(), "multiaddress: negative index gived to getPart");
  EXPECT_EQ(m.getPart(-1).error(), "multiaddress: negative index gived to getPart");
  // Past the end there is no range error: the walk runs out of bytes and reports a malformed
  // address, though the address itself is good.
  EXPECT_EQ(m.getPart(3).error(), "multiaddress: Malformed binary address!");
  EXPECT_EQ(toString(m.getParts(0, 1).value()), "/ip4/1.2.3.4/tcp/80");
  // Both ends of the range are included, so 1 to fromEnd(1) gives two of the three components. A
  // start after the end gives an empty address, not an error.
  EXPECT_EQ(toString(m.getParts(1, fromEnd(1)).value()), "/tcp/80/p2p/" + std::string(kPeer));
  EXPECT_TRUE(m.getParts(2, 1).value().data.buffer.empty());
  EXPECT_EQ(m.getParts(-1, 1).error(), "multiaddress: negative index gived to getPart");
  EXPECT_EQ(m.getParts(2, 5).error(), "multiaddress: Malformed binary address!");
  EXPECT_EQ(toString(m[mc("tcp")].value()), "/tcp/80");
  EXPECT_EQ(toString(m.getPart(mc("p2p")).value()), "/p2p/" + std::string(kPeer));
  EXPECT_TRUE(m.contains(mc("p2p")).value());

  MultiAddress plain = ma("/ip4/1.2.3.4/tcp/80");
  // The two lookups by codec give different messages for the same absence, so code that compares
  // the text must know which one was called.
  EXPECT_EQ(plain[mc("p2p")].error(), "multiaddress: Codec is not present in address");
  EXPECT_EQ(plain.getPart(mc("p2p")).error(), "no such codec in multiaddress");
  EXPECT_FALSE(plain.contains(mc("p2p")).value());
  EXPECT_EQ(plain.getPart(2).error(), "multiaddress: Malformed binary address!");
  MultiAddress empty = ma("//");
  EXPECT_EQ(empty.len().value(), 0);
  EXPECT_EQ(empty.toString().value(), "");
}

TEST(MultiAddressJoin, ConcatAndAppend) {
  MultiAddress a = ma("/ip4/1.2.3.4"), b = ma("/tcp/80");
  EXPECT_EQ(toString(concat(a, b).value()), "/ip4/1.2.3.4/tcp/80");
  EXPECT_EQ(toString(a & b), "/ip4/1.2.3.4/tcp/80");
  EXPECT_TRUE(concat(ma("//"), ma("//")).value().data.buffer.empty());
  MultiAddress bad = raw("0401");
  // Two ways to join: concat returns the error, while & has no result to carry it and throws
  // MaError with the same message.
  EXPECT_EQ(concat(a, bad).error(), "multiaddress: Incorrect MultiAddress!");
  try {
    (void)(a & bad);
    // Reached only if & did not throw.
    FAIL();
  } catch (const MaError& e) {
    EXPECT_EQ(e.msg(), "multiaddress: Incorrect MultiAddress!");
    EXPECT_STREQ(e.name(), "MaError");
  }
  MultiAddress c = a;
  ASSERT_TRUE(c.append(b).isOk());
  EXPECT_EQ(toString(c), "/ip4/1.2.3.4/tcp/80");
  c &= ma("/ws");
  EXPECT_EQ(toString(c), "/ip4/1.2.3.4/tcp/80/ws");
  MultiAddress d = a;
  // append adds the bytes before it validates them, so after an error d holds 0401020304 followed
  // by 0401 and is no longer valid. A caller that needs the old address must keep a copy.
  EXPECT_EQ(d.append(bad).error(), "multiaddress: Incorrect MultiAddress!");
  EXPECT_EQ(toHex(d.data.buffer), "04010203040401");  // the bytes stay
  EXPECT_THROW(d &= bad, MaError);
}

TEST(MultiAddressCompare, EqualityHashAndConsistency) {
  MultiAddress a = ma("/ip4/1.2.3.4/tcp/1");
  EXPECT_EQ(a, ma("/ip4/1.2.3.4/tcp/1/"));
  EXPECT_EQ(ma("/ipfs/" + std::string(kPeer)), ma("/p2p/" + std::string(kPeer)));
  EXPECT_NE(a, ma("/ip4/1.2.3.4/tcp/2"));
  // The read offset takes part in equality, so two addresses with the same bytes differ once one
  // has been read from.
  MultiAddress moved = a;
  moved.data.offset = 1;
  EXPECT_NE(a, moved);
  std::unordered_set<MultiAddress> set = {a, ma("/ip4/1.2.3.4/tcp/1"), ma("/ip4/1.2.3.4/tcp/2")};
  // Equal addresses must hash alike for the set to drop the second of its three.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(a.hash(), ma("/ip4/1.2.3.4/tcp/1").hash());

  struct Case {
    const char* a;
    const char* b;
    bool consistent;
  };
  // The order of the arguments matters: an IP first may stand against a DNS name second, but not
  // the other way round. dns4 goes with ip4 and dns6 with ip6, while the rows pair dns with ip6
  // and dnsaddr with ip4. Otherwise the protocols must agree one by one and in number. Values play
  // no part: ports 1 and 9 are consistent.
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/1", "/dns4/node/tcp/2", true},
      {"/dns4/node/tcp/2", "/ip4/1.2.3.4/tcp/1", false},
      {"/ip6/::1/tcp/1", "/dns4/node/tcp/1", false},
      {"/ip6/::1/tcp/1", "/dns6/node/tcp/1", true},
      {"/ip6/::1/tcp/1", "/dns/node/tcp/1", true},
      {"/ip4/1.2.3.4/tcp/1", "/dnsaddr/node/tcp/1", true},
      {"/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.4/udp/1", false},
      {"/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.4", false},
      {"/ip4/1.2.3.4/tcp/1", "/ip6/::1/tcp/1", false},
      {"/ip4/1.2.3.4/tcp/1/ws", "/dns4/x/tcp/9/ws", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(areAddrsConsistent(ma(c.a), ma(c.b)), c.consistent) << c.a << " vs " << c.b;
}

TEST(MultiAddressProto, Fields) {
  MultiAddress a = ma("/ip4/1.2.3.4/tcp/1"), b = ma("/dns4/node/tcp/2");
  ProtoBuffer pb = initProtoBuffer();
  // Field 1 has a bad entry between two good ones, field 2 has only bad ones, and fields 4 and 5
  // are never written.
  write(pb, 1, ByteView(a.data.buffer));
  write(pb, 1, toBytes("garbage"));
  write(pb, 1, ByteView(b.data.buffer));
  write(pb, 2, toBytes("\x02"));
  write(pb, 2, toBytes("junk"));
  write(pb, 3, ByteView(a.data.buffer));
  finish(pb);

  std::vector<MultiAddress> list;
  // Entries that are not addresses are skipped as long as one good one remains, so the list can be
  // shorter than the field.
  ASSERT_TRUE(getRepeatedField(pb, 1, list).value());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], a);
  EXPECT_EQ(list[1], b);
  // When every entry is bad the result is an error, which keeps a corrupt field apart from an
  // absent one: that gives false without an error.
  auto none = getRepeatedField(pb, 2, list);
  ASSERT_TRUE(none.isErr());
  EXPECT_EQ(none.error(), ProtoError::IncorrectBlob);
  auto absent = getRepeatedField(pb, 4, list);
  ASSERT_TRUE(absent.isOk());
  EXPECT_FALSE(absent.value());

  MultiAddress one = ma("/ws");
  // For a single field the last of the repeated values counts, so b replaces the "/ws" held
  // before.
  ASSERT_TRUE(getField(pb, 1, one).value());
  EXPECT_EQ(one, b);
  auto garbage = getField(pb, 2, one);
  ASSERT_TRUE(garbage.isErr());
  EXPECT_EQ(garbage.error(), ProtoError::IncorrectBlob);
  // The failed read left the target alone, so it still holds the value from before.
  EXPECT_EQ(one, b);
  auto missing = getField(pb, 5, one);
  ASSERT_TRUE(missing.isOk());
  EXPECT_FALSE(missing.value());
}

TEST(MultiAddressPatterns, Matching) {
  const std::string peer = std::string("/p2p/") + kPeer;
  struct Case {
    const char* name;
    const MaPattern* pattern;
    std::string address;
    bool full;
    bool partial;
  };
  // A full match uses up every protocol of the address; a partial one only needs the pattern to
  // fit its beginning. TCP followed by /p2p is therefore partial only, and so is UDP_IP before
  // /quic. The _IP patterns refuse DNS names that the plain ones take: dns4 with tcp fits TCP but
  // not TCP_IP. An empty address fits IP in neither way. A pattern that matches in full also
  // matches in part.
  const Case cases[] = {
      {"TCP", &TCP, "/ip4/1.2.3.4/tcp/80", true, true},
      {"TCP", &TCP, "/dns4/node/tcp/80", true, true},
      {"TCP", &TCP, "/ip4/1.2.3.4/tcp/80" + peer, false, true},
      {"TCP", &TCP, "/ip4/1.2.3.4/udp/80", false, false},
      {"TCP_IP", &TCP_IP, "/dns4/node/tcp/80", false, false},
      {"WebSockets", &WebSockets, "/ip4/1.2.3.4/tcp/443/wss", true, true},
      {"WebSockets", &WebSockets, "/ip4/1.2.3.4/tcp/443/tls/ws", true, true},
      {"WebSockets", &WebSockets, "/dns4/node/tcp/80/ws", true, true},
      {"WebSockets", &WebSockets, "/ip4/1.2.3.4/tcp/80", false, false},
      {"WSS", &WSS, "/ip4/1.2.3.4/tcp/80/ws", false, false},
      {"WSS", &WSS, "/dns/x/tcp/80/tls/ws", true, true},
      {"WebSockets_IP", &WebSockets_IP, "/dns4/node/tcp/80/ws", false, false},
      {"WebSockets_IP", &WebSockets_IP, "/ip6/::1/tcp/80/tls/ws", true, true},
      {"QUIC_V1_IP", &QUIC_V1_IP, "/ip6/::1/udp/4001/quic-v1", true, true},
      {"QUIC_V1_IP", &QUIC_V1_IP, "/ip6/::1/udp/4001/quic", false, false},
      {"UDP_IP", &UDP_IP, "/ip6/::1/udp/4001/quic", false, true},
      {"IP", &IP, "//", false, false},
      {"P2PPattern", &P2PPattern, "/ip4/1.2.3.4", false, false},
      {"P2PPattern", &P2PPattern, peer, true, true},
      {"DNS", &DNS, "/dnsaddr/node" + peer, false, true},
      {"DNS_OR_IP", &DNS_OR_IP, "/ip6/::1", true, true},
      {"UNIX", &UNIX, "/unix/tmp/x", true, true},
      {"CircuitRelay", &CircuitRelay, "/p2p-circuit", true, true},
      {"Memory", &Memory, "/memory/x", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.address);
    MultiAddress m = ma(c.address);
    EXPECT_EQ(match(*c.pattern, m), c.full);
    EXPECT_EQ(matchPartial(*c.pattern, m), c.partial);
  }
  // Bytes that do not decode match nothing and raise no error, even where the first code alone,
  // 04, would fit the pattern.
  EXPECT_FALSE(match(TCP, raw("0401")));
  EXPECT_FALSE(matchPartial(IP, raw("0401")));
}

TEST(MultiAddressPatterns, Structure) {
  std::vector<MultiCodec> ip4Only = {mc("ip4")};
  // An And needs a code for each operand; ip4 alone is too short for ip4 with tcp.
  EXPECT_FALSE(matchPart(TCP_IP, ip4Only).matched);  // fewer codes than operands
  std::vector<MultiCodec> ip4Tcp = {mc("ip4"), mc("tcp")};
  // Both branches fit: the first would use one code and the second two. The Or takes the longer,
  // so nothing is left over.
  auto longest = matchPart(mapOr(IP4, mapAnd(IP4, MaPattern::eq(mc("tcp")))), ip4Tcp);
  EXPECT_TRUE(longest.matched);
  EXPECT_TRUE(longest.rest.empty());
  auto shortest = matchPart(IP4, ip4Tcp);
  // Codes beyond the pattern come back in rest and do not undo the match; this is what a partial
  // match goes by.
  EXPECT_EQ(shortest.rest, std::vector<MultiCodec>{mc("tcp")});
  // No backtracking: the Or commits to its longest match.
  auto committed = matchPart(
      mapAnd(mapOr(IP4, mapAnd(IP4, MaPattern::eq(mc("tcp")))), MaPattern::eq(mc("tcp"))), ip4Tcp);
  // The Or has used up both ip4 and tcp, so the last operand finds no code left. The shorter
  // branch would have left tcp for it, but is not tried again, so a pattern must not rely on a
  // later operand to shorten an Or.
  EXPECT_FALSE(committed.matched);
  // Nested patterns keep their structure: the IP and UDP part is one operand and quic-v1 the
  // other, not a flat list of three.
  EXPECT_EQ(QUIC_V1_IP.args.size(), 2u);
  EXPECT_EQ(QUIC_V1_IP.args[1].value, mc("quic-v1"));
  EXPECT_EQ(DNS.args.size(), 4u);
}

}  // namespace
}  // namespace ravo
