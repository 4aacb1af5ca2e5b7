// The client against an independent DNS server: dnsmasq serves node lists from
// a configuration file of the test's own on a loopback address, and the node's
// DNS resolver fetches them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "discovery/dnsdisc/client.h"
#include "discovery/dnsdisc/tree_fixture.h"
#include "json_lite.h"
#include "libp2p/nameresolving/dnsresolver.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Json;

// dnsmasq on 127.0.0.N at a free port, answering TXT records of one zone and
// forwarding nothing. The address is the test process's own, so that
// parallel runs do not meet.
class Dnsmasq {
 public:
  explicit Dnsmasq(const std::map<std::string, std::string>& txt) {
    address = "127.0.0." + std::to_string(2 + getpid() % 250);
    conf = ::testing::TempDir() + "dnsdisc_" + std::to_string(getpid()) + ".conf";
    std::ofstream out(conf);
    for (const auto& [name, text] : txt) out << "txt-record=" << name << quoted(text) << "\n";
    out.close();
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) start();
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(conf.c_str());
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  bool running() const { return pid_ > 0; }
  std::string address, conf;
  uint16_t port = 0;

 private:
  // A TXT text as dnsmasq reads it: quoted (commas stay in the text), in
  // character-strings of at most 255 bytes.
  static std::string quoted(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size() || at == 0; at += 255)
      out += ",\"" + text.substr(at, 255) + "\"";
    return out;
  }

  uint16_t freePort() const {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
  }

  void start() {
    port = freePort();
    std::vector<std::string> args = {"dnsmasq",
                                     "-k",
                                     "-C",
                                     conf,
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--bind-interfaces",
                                     "--listen-address=" + address,
                                     "--port=" + std::to_string(port),
                                     "--pid-file=",
                                     "--log-facility=-",
                                     "--local=/example.org/",
                                     "--local=/test/"};
    if (geteuid() == 0) {
      args.push_back("--user=root");
      args.push_back("--group=root");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "dnsmasq", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    FILE* log = fdopen(fds[0], "r");
    char line[512];
    bool started = false;
    // "started" once its socket is bound; a port taken meanwhile makes it exit.
    while (rc == 0 && !started && fgets(line, sizeof line, log))
      started = std::string(line).find("started") != std::string::npos;
    fclose(log);
    if (started)
      pid_ = pid;
    else if (rc == 0)
      waitpid(pid, nullptr, 0);
  }

  pid_t pid_ = -1;
};

// The glue's resolver: the first TXT text of the answer, or the empty text.
Future<std::string> firstTxt(Rc<DnsResolver> dns, std::string name) {
  std::vector<std::string> texts = co_await dns->resolveTxt(std::move(name));
  co_return texts.empty() ? std::string() : texts[0];
}

Resolver txtResolver(const Dnsmasq& server) {
  auto dns = makeRc<DnsResolver>(
      std::vector<TransportAddress>{initTAddress(server.address, server.port)}, newRng().value());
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
  Dnsmasq server(zone);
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
  Dnsmasq server(z.txt);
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
