// protoc and protobufjs, run as black boxes on a schema written from the
// rendezvous field tables (tests/interop/records/rendezvous.proto), agree with
// our codec: each writes the bytes we write, reads what we write, and refuses
// what lacks a required field as we do.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "js_peer.h"
#include "libp2p/protocols/rendezvous/protobuf.h"
#include "test_support.h"

namespace ravo::rendezvous {
namespace {

Message typed(MessageType t) {
  Message m;
  m.msgType = t;
  return m;
}

std::string schemaDir() {
  return testing::testdataPath("../interop/records");
}

// One record of each row: our bytes, and the record in protoc's text form and
// in protobufjs's object form.
struct Row {
  // The bare message name; both oracles get it with "ravo.rendezvous." in front.
  const char* type;
  Bytes ours;
  std::string text;
  // Compared as text with what the peer prints, so spacing and the order of members count. Bytes
  // are base64 and 64-bit integers are quoted decimals, since a JavaScript number is exact only up
  // to 2^53.
  std::string json;
  // Our decoder of that type gives back the record.
  std::function<bool(ByteView)> readsBack;
};

// The record and the decoder are captured by value, because the check runs after row() has
// returned and its arguments are gone. A failed decode compares unequal to some(record), so it
// needs no check of its own.
template <class R, class Decode>
std::function<bool(ByteView)> backTo(R record, Decode decode) {
  return [record, decode](ByteView b) { return decode(b) == some(record); };
}

template <class R, class Decode>
Row row(const char* type, const R& record, Decode decode, std::string text, std::string json) {
  return Row{type, encode(record).buffer, std::move(text), std::move(json), backTo(record, decode)};
}

std::vector<Row> rows() {
  // UINT64_MAX in decimal, for both textual forms. It takes all 64 bits, so a codec that cut it to
  // 63 or 53 bits would show.
  const std::string max = "18446744073709551615";
  Register plain{"abc", Bytes{1, 2}, none()};
  // These empty fields are required, so they are still written; leaving them out would make a body
  // that the decoders refuse.
  Register timed{"", Bytes{}, some(UINT64_MAX)};
  // The byte 0xFF appears as \377 in protoc's text and as "/w==" in JSON; it is not valid UTF-8,
  // so it shows that the field is carried as bytes.
  DiscoverResponse page{{plain, timed, Register{"z", Bytes{0xFF}, some(uint64_t{7099})}},
                        some(Bytes{0x08, 0x05}),
                        ResponseStatus::Ok,
                        some(std::string("x"))};
  // Fills every nested record although the type names only one: the codec does not tie the two,
  // and the row fixes the order in which the nested records are written.
  Message everything = typed(MessageType::DiscoverResponse);
  everything.register_ = some(plain);
  everything.registerResponse =
      some(RegisterResponse{ResponseStatus::Unavailable, some(std::string("Registry full")), none()});
  everything.unregister = some(Unregister{"abc"});
  // Present and empty, so it is written with length zero and appears as `discover { }`; an absent
  // one writes nothing.
  everything.discover = some(Discover{});
  everything.discoverResponse = some(page);
  Message discover = typed(MessageType::Discover);
  discover.discover = some(Discover{some(std::string("rs/1/0")), some(uint64_t{12}), none()});

  return {
      row("Register", plain, decodeRegister, R"(ns: "abc" signedPeerRecord: "\001\002")",
          R"({"ns":"abc","signedPeerRecord":"AQI="})"),
      row("Register", timed, decodeRegister, "ns: \"\" signedPeerRecord: \"\" ttl: " + max,
          R"({"ns":"","signedPeerRecord":"","ttl":")" + max + "\"}"),
      row("RegisterResponse", RegisterResponse{ResponseStatus::Ok, none(), some(uint64_t{60})},
          decodeRegisterResponse, "status: OK ttl: 60", R"({"status":0,"ttl":"60"})"),
      row("RegisterResponse",
          RegisterResponse{ResponseStatus::Unavailable, some(std::string("Registry full")), none()},
          decodeRegisterResponse, R"(status: E_UNAVAILABLE text: "Registry full")",
          R"({"status":400,"text":"Registry full"})"),
      row("RegisterResponse",
          RegisterResponse{ResponseStatus::NotAuthorized, some(std::string()), some(UINT64_MAX)},
          decodeRegisterResponse, "status: E_NOT_AUTHORIZED text: \"\" ttl: " + max,
          R"({"status":200,"text":"","ttl":")" + max + "\"}"),
      row("Unregister", Unregister{""}, decodeUnregister, R"(ns: "")", R"({"ns":""})"),
      row("Discover", Discover{}, decodeDiscover, "", "{}"),
      row("Discover", Discover{some(std::string()), some(uint64_t{1000}), some(Bytes{})},
          decodeDiscover, R"(ns: "" limit: 1000 cookie: "")",
          R"({"ns":"","limit":"1000","cookie":""})"),
      row("Discover", Discover{none(), some(UINT64_MAX), some(Bytes{8, 0})}, decodeDiscover,
          "limit: " + max + R"( cookie: "\010\000")",
          R"({"limit":")" + max + R"(","cookie":"CAA="})"),
      row("DiscoverResponse", page, decodeDiscoverResponse,
          R"(registrations { ns: "abc" signedPeerRecord: "\001\002" } )"
          R"(registrations { ns: "" signedPeerRecord: "" ttl: )" +
              max +
              R"( } registrations { ns: "z" signedPeerRecord: "\377" ttl: 7099 } )"
              R"(cookie: "\010\005" status: OK text: "x")",
          R"({"registrations":[{"ns":"abc","signedPeerRecord":"AQI="},)"
          R"({"ns":"","signedPeerRecord":"","ttl":")" +
              max + R"("},{"ns":"z","signedPeerRecord":"/w==","ttl":"7099"}],)"
                    R"("cookie":"CAU=","status":0,"text":"x"})"),
      row("DiscoverResponse",
          DiscoverResponse{{}, none(), ResponseStatus::InvalidCookie, some(std::string())},
          decodeDiscoverResponse, R"(status: E_INVALID_COOKIE text: "")",
          R"({"status":103,"text":""})"),
      row("Cookie", Cookie{UINT64_MAX, some(std::string("rs/1/0"))}, decodeCookie,
          "offset: " + max + R"( ns: "rs/1/0")", R"({"offset":")" + max + R"(","ns":"rs/1/0"})"),
      row("Cookie", Cookie{0, none()}, decodeCookie, "offset: 0", R"({"offset":"0"})"),
      row("Message", discover, decodeMessage,
          R"(msgType: DISCOVER discover { ns: "rs/1/0" limit: 12 })",
          R"({"msgType":3,"discover":{"ns":"rs/1/0","limit":"12"}})"),
      row("Message", everything, decodeMessage,
          R"(msgType: DISCOVER_RESPONSE register { ns: "abc" signedPeerRecord: "\001\002" } )"
          R"(registerResponse { status: E_UNAVAILABLE text: "Registry full" } )"
          R"(unregister { ns: "abc" } discover { } discoverResponse { )"
          R"(registrations { ns: "abc" signedPeerRecord: "\001\002" } )"
          R"(registrations { ns: "" signedPeerRecord: "" ttl: )" +
              max +
              R"( } registrations { ns: "z" signedPeerRecord: "\377" ttl: 7099 } )"
              R"(cookie: "\010\005" status: OK text: "x" })",
          R"({"msgType":4,"register":{"ns":"abc","signedPeerRecord":"AQI="},)"
          R"("registerResponse":{"status":400,"text":"Registry full"},)"
          R"("unregister":{"ns":"abc"},"discover":{},"discoverResponse":)"
          R"({"registrations":[{"ns":"abc","signedPeerRecord":"AQI="},)"
          R"({"ns":"","signedPeerRecord":"","ttl":")" +
              max + R"("},{"ns":"z","signedPeerRecord":"/w==","ttl":"7099"}],)"
                    R"("cookie":"CAU=","status":0,"text":"x"}})"),
  };
}

// Bodies that lack a required field, one or more per record type.
struct Incomplete {
  const char* type;
  Bytes bytes;
};
// The bodies are otherwise readable, so the refusal has to come from the missing field; both tests
// look for that reason in the oracle's answer.
std::vector<Incomplete> incomplete() {
  return {
      {"Register", {0x0A, 0x01, 'a'}},
      {"Register", {0x12, 0x00, 0x18, 0x3C}},
      {"RegisterResponse", {0x12, 0x00}},
      {"Unregister", {}},
      {"DiscoverResponse", {0x0A, 0x04, 0x0A, 0x00, 0x12, 0x00}},
      {"DiscoverResponse", {0x0A, 0x02, 0x0A, 0x00, 0x18, 0x00}},
      {"Cookie", {0x12, 0x01, 'a'}},
      {"Message", {0x22, 0x02, 0x0A, 0x00}},
      {"Message", {0x08, 0x01, 0x1A, 0x02, 0x18, 0x3C}},
  };
}

// A type not named here falls through to decodeMessage, so a new record type in incomplete() needs
// its own branch.
bool oursRefuse(const Incomplete& c) {
  const std::string t = c.type;
  ByteView b(c.bytes);
  if (t == "Register") return decodeRegister(b).isErr();
  if (t == "RegisterResponse") return decodeRegisterResponse(b).isErr();
  if (t == "Unregister") return decodeUnregister(b).isErr();
  if (t == "DiscoverResponse") return decodeDiscoverResponse(b).isErr();
  if (t == "Cookie") return decodeCookie(b).isErr();
  return decodeMessage(b).isErr();
}

// Runs the protoc command through the shell, with its input in a file of a temporary directory
// made for each test. A protoc that cannot be run fails the test by its exit status.
class RendezvousProtoc : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ravo-rdv-protoc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the input file goes first.
    unlink((dir + "/in").c_str());
    rmdir(dir.c_str());
  }
  // protoc's standard output and error for `input` with `mode` on `type`.
  std::string protoc(const std::string& mode, const std::string& type, const std::string& input) {
    // The unnamed stream closes at the end of this statement, so the whole input is written before
    // the shell opens the file. Binary mode keeps encoded bytes unchanged.
    std::ofstream(dir + "/in", std::ios::binary) << input;
    // Joining the error output to the standard output lets the tests search for protoc's warnings
    // in the returned string. With no warning the string is just the encoded bytes or the decoded
    // text.
    std::string cmd = "protoc -I" + schemaDir() + " --" + mode + "=ravo.rendezvous." + type + " " +
                      schemaDir() + "/rendezvous.proto < " + dir + "/in 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The output is read to its end before this waits for the child; closing earlier could break
    // its writes. Decoding a body that lacks required fields gives a warning but still exits with
    // 0, so the check holds in the refusal test too.
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
  }
  static std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
  static Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
  std::string dir;
};

TEST_F(RendezvousProtoc, WritesAndReadsWhatWeDo) {
  for (const auto& r : rows()) {
    SCOPED_TRACE(r.text);
    Bytes theirs = bytes(protoc("encode", r.type, r.text));
    EXPECT_EQ(toHex(theirs), toHex(r.ours));
    EXPECT_TRUE(r.readsBack(theirs));
    // What protoc reads of ours it writes again byte for byte.
    std::string read = protoc("decode", r.type, str(r.ours));
    EXPECT_EQ(read.find("warning"), std::string::npos) << read;
    // Feeding protoc's own text back closes the loop: a value misread on the way would change the
    // bytes.
    EXPECT_EQ(toHex(bytes(protoc("encode", r.type, read))), toHex(r.ours));
  }
}

TEST_F(RendezvousProtoc, RefusesWhatLacksARequiredField) {
  for (const auto& c : incomplete()) {
    SCOPED_TRACE(std::string(c.type) + " " + toHex(c.bytes));
    EXPECT_TRUE(oursRefuse(c));
    EXPECT_NE(protoc("decode", c.type, str(c.bytes)).find("missing required fields"),
              std::string::npos);
  }
}

class RendezvousProtobufjs : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVO_REQUIRE(testing::jsPeerAvailable({"protobufjs"}), "node or protobufjs missing");
  }
  // `member` is pasted in as finished JSON with no escaping, so callers pass a complete pair. For
  // the cookie of offset 0 it is "hex":"0800", giving
  // {"op":"pbDecodeAs","proto":"rendezvous.proto","type":"ravo.rendezvous.Cookie","hex":"0800"}.
  static std::string request(const std::string& op, const std::string& type,
                             const std::string& member) {
    return R"({"op":")" + op + R"(","proto":"rendezvous.proto","type":"ravo.rendezvous.)" + type +
           "\"," + member + "}";
  }
};

TEST_F(RendezvousProtobufjs, WritesAndReadsWhatWeDo) {
  std::vector<std::string> encodes, decodes;
  const auto all = rows();
  for (const auto& r : all) {
    encodes.push_back(request("pbEncodeAs", r.type, R"("obj":)" + r.json));
    decodes.push_back(request("pbDecodeAs", r.type, R"("hex":")" + toHex(r.ours) + "\""));
  }
  // All rows go to the peer in one batch per operation, and answers are matched to rows by
  // position.
  auto encoded = testing::askJsPeer("records_peer.mjs", encodes);
  auto decoded = testing::askJsPeer("records_peer.mjs", decodes);
  // Fatal checks, because the loop below indexes both answers by row number.
  ASSERT_EQ(encoded.arr.size(), all.size());
  ASSERT_EQ(decoded.arr.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].json);
    // An answer that carries "error" ends the test here, before "hex" is read from it.
    ASSERT_FALSE(encoded.arr[i].has("error")) << encoded.arr[i]["error"].str;
    ASSERT_FALSE(decoded.arr[i].has("error")) << decoded.arr[i]["error"].str;
    Bytes theirs = hexToSeqByte(encoded.arr[i]["hex"].str);
    EXPECT_EQ(toHex(theirs), toHex(all[i].ours));
    EXPECT_TRUE(all[i].readsBack(theirs));
    EXPECT_EQ(decoded.arr[i]["json"].str, all[i].json);
  }
}

TEST_F(RendezvousProtobufjs, RefusesWhatLacksARequiredField) {
  std::vector<std::string> decodes;
  for (const auto& c : incomplete())
    decodes.push_back(request("pbDecodeAs", c.type, R"("hex":")" + toHex(c.bytes) + "\""));
  auto answers = testing::askJsPeer("records_peer.mjs", decodes);
  const auto cases = incomplete();
  ASSERT_EQ(answers.arr.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].type) + " " + toHex(cases[i].bytes));
    EXPECT_TRUE(oursRefuse(cases[i]));
    ASSERT_TRUE(answers.arr[i].has("error"));
    // Searching for the reason keeps another failure, such as an unknown type name or a broken
    // request, from passing as a refusal.
    EXPECT_NE(answers.arr[i]["error"].str.find("missing required"), std::string::npos)
        << answers.arr[i]["error"].str;
  }
}

}  // namespace
}  // namespace ravo::rendezvous
