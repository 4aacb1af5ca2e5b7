// The client against an independent DNS server: dnsmasq serves node lists from
// a configuration file of the test's own on a loopback address, and the node's
// DNS resolver fetches them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "discovery/dnsdisc/client.h"
#include "discovery/dnsdisc/tree_fixture.h"
#include "dnsmasq_support.h"
#include "json_lite.h"
#include "libp2p/nameresolving/dnsresolver.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Json;

// A zone of TXT texts served by dnsmasq on 127.0.0.N, N the test process's
// own, so that parallel runs do not meet. The texts go into a configuration
// file: quoted, so that commas stay in them, and cut into character-strings
// of at most 255 bytes.
class TxtZoneServer {
 public:
  explicit TxtZoneServer(const std::map<std::string, std::string>& txt)
      : address("127.0.0." + std::to_string(2 + getpid() % 250)),
        conf_(writeConf(txt)),
        dnsmasq_({address}, {"-C", conf_, "--local=/example.org/", "--local=/test/"}) {}
  ~TxtZoneServer() { std::remove(conf_.c_str()); }

  bool running() const { return dnsmasq_.running(); }
  uint16_t port() const { return dnsmasq_.port; }
  const std::string address;

 private:
  static std::string writeConf(const std::map<std::string, std::string>& txt) {
    std::string path = ::testing::TempDir() + "dnsdisc_" + std::to_string(getpid()) + ".conf";
    std::ofstream out(path);
    for (const auto& [name, text] : txt) {
      out << "txt-record=" << name;
      for (size_t at = 0; at < text.size() || at == 0; at += 255)
        out << ",\"" << text.substr(at, 255) << "\"";
      out << "\n";
    }
    return path;
  }

  std::string conf_;
  testing::Dnsmasq dnsmasq_;
};

// The glue's resolver: the first TXT text of the answer, or the empty text.
Future<std::string> firstTxt(Rc<DnsResolver> dns, std::string name) {
  std::vector<std::string> texts = co_await dns->resolveTxt(std::move(name));
  co_return texts.empty() ? std::string() : texts[0];
}

Resolver txtResolver(const TxtZoneServer& server) {
  auto dns = makeRc<DnsResolver>(
      std::vector<TransportAddress>{initTAddress(server.address, server.port())}, newRng().value());
  return [dns](std::string name) { return firstTxt(dns, std::move(name)); };
}

TEST(DnsClientAgainstDnsmasq, PublishedExample) {
  auto example =
      Json::parse(testing::readFile(testing::testdataPath("dnsdisc/eip1459_example.json")));
  std::map<std::string, std::string> zone;
  for (const auto& r : example["zone"]) {
    std::string name =
        r["name"].str == "@" ? "nodes.example.org" : r["name"].str + ".nodes.example.org";
    zone[name] = r["content"].str;
  }
  TxtZoneServer server(zone);
  ASSERT_TRUE(server.running()) << "dnsmasq (package dnsmasq-base) did not start";

  // The key printed in the document signed the zone.
  auto printed =
      parseLinkEntry("enrtree://" + example["signer"]["enrtree_base32"].str + "@nodes.example.org");
  ASSERT_TRUE(printed.isOk()) << printed.error();
  auto tree = waitFor(syncTree(txtResolver(server), printed.value()));
  ASSERT_TRUE(tree.isOk()) << tree.error();
  std::vector<uint64_t> seqs;
  for (const auto& n : getNodes(tree.value())) seqs.push_back(n.record.seqNum);
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1, 2}));
  ASSERT_EQ(tree.value().entries.size(), 4u);
  bool linked = false;
  for (const auto& e : tree.value().entries)
    if (e.kind() == SubtreeEntryKind::Link)
      linked = e.linkEntry().domain == "morenodes.example.org";
  EXPECT_TRUE(linked);

  // The URL as printed names another key.
  auto url = parseLinkEntry(example["url"].str).value();
  auto refused = waitFor(syncTree(txtResolver(server), url));
  ASSERT_TRUE(refused.isErr());
  EXPECT_EQ(refused.error(), "Failed to resolve root entry");
}

TEST(DnsClientAgainstDnsmasq, OurOwnTreeWithLongLeaves) {
  std::vector<std::string> leaves;
  for (uint8_t i = 1; i <= 7; ++i) {
    // Some leaves near the record size limit: their texts need several
    // character-strings.
    std::vector<FieldPair> extra;
    if (i % 3 == 0) extra.push_back({"padding", Field::ofBytes(Bytes(130, i))});
    leaves.push_back(testing::leafText(i, extra));
  }
  ASSERT_GT(leaves[2].size(), 255u);
  auto z = testing::makeZone("list.test", leaves, {}, 2);
  TxtZoneServer server(z.txt);
  ASSERT_TRUE(server.running()) << "dnsmasq (package dnsmasq-base) did not start";
  auto tree = waitFor(syncTree(txtResolver(server), z.link()));
  ASSERT_TRUE(tree.isOk()) << tree.error();
  std::vector<std::string> got;
  for (const auto& n : getNodes(tree.value())) got.push_back("enr:" + toBase64(n.record));
  std::sort(got.begin(), got.end());
  std::sort(leaves.begin(), leaves.end());
  EXPECT_EQ(got, leaves);
}

}  // namespace
}  // namespace ravo
