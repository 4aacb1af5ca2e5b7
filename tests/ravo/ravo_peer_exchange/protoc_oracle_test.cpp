// protoc, run as a black box against schemas written from the two protocols'
// field tables (tests/interop/records), agrees with both codecs both ways: it
// reads what we write, and we read what it writes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ravo/ravo_metadata/rpc_codec.h"
#include "ravo/ravo_peer_exchange/rpc_codec.h"
#include "test_support.h"

namespace ravo {
namespace {

// The schemas the JavaScript oracle loads too.
std::string schemaDir() {
  // Named twice in one command, as protoc's -I root and as the prefix of the schema's path: protoc
  // wants its input file to lie under an import root, so the two must be spelled alike.
  return testing::testdataPath("../interop/records");
}

// Each test has a temporary directory of its own, with one file, `in`, that each protoc run
// overwrites. protoc must be on the PATH: without it the shell's exit status fails the check in
// protoc().
class ProtocOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ravo-px-protoc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the input file goes first.
    unlink((dir + "/in").c_str());
    rmdir(dir.c_str());
  }
  // protoc's output for `input` (bytes or text) with `mode` ("--decode=X", "--encode=X").
  std::string protoc(const std::string& mode, const std::string& input) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it.
    std::ofstream(dir + "/in", std::ios::binary) << input;
    // Chosen by the message name within `mode`: "ravo.RavoMetadata" contains "Metadata",
    // "ravo.PeerExchangeRpc" does not.
    const std::string schema =
        mode.find("Metadata") != std::string::npos ? "metadata.proto" : "peer_exchange.proto";
    // popen gives a pipe in one direction, so the input comes from the file. With stderr merged
    // in, protoc's complaint becomes the text of a failed check below.
    std::string cmd = "protoc -I" + schemaDir() + " " + mode + " " + schemaDir() + "/" + schema +
                      " < " + dir + "/in 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    // Read by count, since encoded output is binary and may hold zero bytes.
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose waits for the command and returns its status; a nonzero one means that protoc refused
    // the schema or the input.
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
  }
  static std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
  static Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
  std::string dir;
};

TEST_F(ProtocOracle, ReadsOurPeerExchangeMessages) {
  struct Case {
    PeerExchangeRpc rpc;
    const char* text;
  };
  // protoc prints the fields it finds on the wire, so the zeros show that our encoder writes them
  // out: a request still carries a response with status 0, and a response a request for 0 peers.
  // The second entry's empty `enr` is present too.
  const Case cases[] = {
      {makeRequest(5), "request {\n  num_peers: 5\n}\nresponse {\n  status_code: 0\n}\n"},
      {makeErrorResponse(PeerExchangeResponseStatusCode::BAD_REQUEST, some(std::string("abc"))),
       "request {\n  num_peers: 0\n}\nresponse {\n  status_code: 400\n  status_desc: \"abc\"\n}\n"},
      {makeResponse({{Bytes{1, 2, 3}}, {Bytes{}}}),
       "request {\n  num_peers: 0\n}\nresponse {\n  peer_infos {\n    enr: \"\\001\\002\\003\"\n  "
       "}\n  peer_infos {\n    enr: \"\"\n  }\n  status_code: 200\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(protoc("--decode=ravo.PeerExchangeRpc", str(encode(c.rpc))), c.text);
  }
}

TEST_F(ProtocOracle, WeReadItsPeerExchangeMessages) {
  // The number is the largest uint64, which a signed or narrower reader would get wrong. The
  // second entry has no `enr` and the response no status_code, two gaps our decoder must accept.
  auto rpc = decodeRpc(bytes(
      protoc("--encode=ravo.PeerExchangeRpc",
             "request { num_peers: 18446744073709551615 }\n"
             "response { peer_infos { enr: \"\\x01\" } peer_infos { } status_desc: \"x\" }\n")));
  ASSERT_TRUE(rpc.isOk()) << recordText(rpc.error());
  EXPECT_EQ(rpc.value().request.numPeers, UINT64_MAX);
  ASSERT_EQ(rpc.value().response.peerInfos.size(), 2u);
  EXPECT_EQ(rpc.value().response.peerInfos[0].enr, Bytes{1});
  EXPECT_TRUE(rpc.value().response.peerInfos[1].enr.empty());
  // Not sent: the decoder takes a response that has entries but no status as a success.
  EXPECT_EQ(rpc.value().response.status.status_code, PeerExchangeResponseStatusCode::SUCCESS);
  EXPECT_EQ(rpc.value().response.status.status_desc.value(), "x");
}

TEST_F(ProtocOracle, AgreesOnMetadata) {
  // One shard list goes out under both fields, so a reader that knows either one gets it whole.
  EXPECT_EQ(protoc("--decode=ravo.RavoMetadata", str(encode(RavoMetadataResponse{1, {0, 5}}))),
            "cluster_id: 1\nshards_plain: 0\nshards_plain: 5\nshards: 0\nshards: 5\n");
  EXPECT_EQ(protoc("--decode=ravo.RavoMetadata", str(encode(RavoMetadataResponse{0, {}}))),
            "cluster_id: 0\n");

  // 300 takes two varint bytes (ac 02), so a reader that took each byte for a shard would fail
  // here.
  auto packed =
      decodeMetadata(bytes(protoc("--encode=ravo.RavoMetadata", "cluster_id: 9 shards: [7, 300]")));
  ASSERT_TRUE(packed.isOk());
  EXPECT_EQ(packed.value().clusterId, 9u);
  EXPECT_EQ(packed.value().shards, (std::vector<uint32_t>{7, 300}));
  // Shards under the other field alone are read as well, in the order sent, and a cluster id that
  // was not sent stays absent instead of becoming 0.
  auto plain = decodeMetadata(bytes(protoc("--encode=ravo.RavoMetadata", "shards_plain: [4, 2]")));
  ASSERT_TRUE(plain.isOk());
  EXPECT_FALSE(plain.value().clusterId);
  EXPECT_EQ(plain.value().shards, (std::vector<uint32_t>{4, 2}));
}

}  // namespace
}  // namespace ravo
