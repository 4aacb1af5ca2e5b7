// Interface enumeration, compared with what `ip -j addr` reports for a network
// namespace the test makes (a loopback and two dummy interfaces, one of them
// with a point-to-point address), and the kernel-code tables.
#include "dravent/transports/osnet.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "netns/names.h"

namespace ravo {
namespace {

using osnet_detail::toInterfaceState;
using osnet_detail::toInterfaceType;

// Where a run of kernel codes shares one type, its edges are tried: 787 and 799 are both fibre
// channel, while 786 and 800 on either side fall back to IfOther. Unlisted codes such as 65534
// take the same fallback.
TEST(InterfaceTables, DeviceTypes) {
  const std::pair<uint16_t, InterfaceType> cases[] = {
      {1, InterfaceType::IfEthernetCsmacd},   {2, InterfaceType::IfEthernetCsmacd},
      {7, InterfaceType::IfArcNet},           {19, InterfaceType::IfAtm},
      {24, InterfaceType::IfIeee1394},        {256, InterfaceType::IfSlip},
      {259, InterfaceType::IfSlip},           {512, InterfaceType::IfPpp},
      {513, InterfaceType::IfHdlc},           {516, InterfaceType::IfLapB},
      {770, InterfaceType::IfFrameRelay},     {772, InterfaceType::IfSoftwareLoopback},
      {780, InterfaceType::IfHippiInterface}, {786, InterfaceType::IfOther},
      {787, InterfaceType::IfFibreChannel},   {799, InterfaceType::IfFibreChannel},
      {800, InterfaceType::IfOther},          {801, InterfaceType::IfIeee80211},
      {803, InterfaceType::IfIeee80211},      {32, InterfaceType::IfOther},  // InfiniBand
      {65534, InterfaceType::IfOther},
  };
  for (auto [type, expected] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(toInterfaceType(type), expected);
  }
  // The numbering follows the IANA registry.
  EXPECT_EQ(static_cast<int>(InterfaceType::IfEthernetCsmacd), 6);
  EXPECT_EQ(static_cast<int>(InterfaceType::IfSoftwareLoopback), 24);
  EXPECT_EQ(static_cast<int>(InterfaceType::IfIeee80211), 71);
  EXPECT_EQ(static_cast<int>(InterfaceType::IfOpticalTransport), 196);
  EXPECT_EQ(static_cast<int>(InterfaceType::IfXboxWireless), 281);
  EXPECT_EQ(toString(InterfaceType::IfIeee802154), "IfIeee802154");
  // Pins the size of the enum, so adding or removing an entry means changing this count too.
  EXPECT_EQ(std::size(enumEntries<InterfaceType>()), 202u);
}

// Codes 0 to 6 map one to one. 7 lies past the last state and must read as unknown instead of
// being cast to an invalid enum value.
TEST(InterfaceTables, OperationalStates) {
  const std::pair<uint8_t, InterfaceState> cases[] = {
      {0, InterfaceState::StatusUnknown}, {1, InterfaceState::StatusNotPresent},
      {2, InterfaceState::StatusDown},    {3, InterfaceState::StatusLowerLayerDown},
      {4, InterfaceState::StatusTesting}, {5, InterfaceState::StatusDormant},
      {6, InterfaceState::StatusUp},      {7, InterfaceState::StatusUnknown},
  };
  for (auto [code, expected] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(toInterfaceState(code), expected);
  }
}

// The words `ip` prints for the states and flags compared here.
std::string stateWord(InterfaceState s) {
  switch (s) {
    case InterfaceState::StatusUp:
      return "UP";
    case InterfaceState::StatusDown:
      return "DOWN";
    case InterfaceState::StatusLowerLayerDown:
      return "LOWERLAYERDOWN";
    case InterfaceState::StatusTesting:
      return "TESTING";
    case InterfaceState::StatusDormant:
      return "DORMANT";
    case InterfaceState::StatusNotPresent:
      return "NOTPRESENT";
    default:
      return "UNKNOWN";
  }
}

// A std::map iterates in key order, which matches the sorted() in the Python formatter, so both
// sides list flags alike. IFF_LOWER_UP lies above the low 16 bits, so the flags must not be cut to
// a short.
const std::map<std::string, uint64_t> kFlagWords = {
    {"BROADCAST", IFF_BROADCAST},
    {"LOOPBACK", IFF_LOOPBACK},
    {"LOWER_UP", IFF_LOWER_UP},
    {"MULTICAST", IFF_MULTICAST},
    {"NOARP", IFF_NOARP},
    {"POINTOPOINT", IFF_POINTOPOINT},
    {"UP", IFF_UP},
};

// One line per interface: index, name, mtu, state, link address, the flags
// above, then each address with its prefix length.
std::string describe(const NetworkInterface& ni) {
  std::string s = std::to_string(ni.ifIndex) + " " + ni.name + " " + std::to_string(ni.mtu) + " " +
                  stateWord(ni.state) + " ";
  // Stands for a missing link address, as the formatter's default does.
  if (ni.maclen == 0) s += "-";
  for (int i = 0; i < ni.maclen; ++i) {
    // Room for a colon, two hex digits and the terminating zero.
    char hex[4];
    std::snprintf(hex, sizeof hex, i ? ":%02x" : "%02x", ni.mac[i]);
    s += hex;
  }
  s += " ";
  std::string flags;
  for (const auto& [word, bit] : kFlagWords)
    if (ni.flags & bit) flags += (flags.empty() ? "" : ",") + word;
  s += flags;
  for (const auto& a : ni.addresses) {
    // Counts the set bits of the mask to get the prefix back: 0xffffff00 gives 24, and an IPv6 /64
    // gives 64 + 0.
    int prefix = a.net.mask.family == AddressFamily::IPv4
                     ? std::popcount(a.net.mask.mask4)
                     : std::popcount(a.net.mask.mask6[0]) + std::popcount(a.net.mask.mask6[1]);
    std::string text = host(a.host);
    // host() puts IPv6 text in brackets, which `ip` does not print. For "[fd00::1]", 9 characters
    // long, the 7 from index 1 are kept.
    if (text.front() == '[') text = text.substr(1, text.size() - 2);
    s += " " + text + "/" + std::to_string(prefix);
    EXPECT_EQ(a.net.host, a.host);
    EXPECT_EQ(a.host.port, 0);
  }
  return s;
}

// The same lines from `ip -j addr`, formatted by python3's json module.
// (Double quotes only: it is passed inside single quotes to the shell.)
const char* kFormatter = R"PY(
import json, sys
words = {"BROADCAST", "LOOPBACK", "LOWER_UP", "MULTICAST", "NOARP", "POINTOPOINT", "UP"}
for i in json.load(sys.stdin):
    flags = ",".join(sorted(f for f in i["flags"] if f in words))
    addrs = "".join(" %s/%d" % (a["local"], a["prefixlen"]) for a in i.get("addr_info", []))
    print(i["ifindex"], i["ifname"], i["mtu"], i["operstate"], i.get("address", "-"), flags + addrs)
)PY";

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int status = pclose(p);
  // A failed command returns text that cannot match an expected listing, so the comparison fails
  // and shows the cause. For a pipeline the shell reports the last command's status; if `ip`
  // prints nothing, the JSON parser fails on empty input and that is what shows here.
  return status == 0 ? out : "failed: " + command + "\n" + out;
}

bool sh(const std::string& command) {
  // std::system returns the wait status, which is zero just when the shell ran and the command
  // exited with 0.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Gives each test a network namespace of its own, so links and addresses can be created without
// touching the host's network.
class NetworkInterfacesCrossThread : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "ravo-osnet-" + testing::netnsTag();
    if (!sh("ip netns add " + name_))
      RAVO_MISSING("network namespaces are not permitted here (ip netns add failed)");
    made_ = true;
  }
  void TearDown() override {
    // Also runs after an ASSERT has ended the test early. Deleting the namespace takes the
    // interfaces made inside it along, so tests need not remove links themselves.
    if (made_) sh("ip netns del " + name_);
  }
  // `ip -n` works inside the named namespace while the test process stays where it is.
  bool ip(const std::string& args) { return sh("ip -n " + name_ + " " + args); }
  std::string name_;
  bool made_ = false;
};

// Runs on a thread of its own that has entered the namespace, so the test
// process keeps its own network.
std::vector<NetworkInterface> interfacesIn(const std::string& ns) {
  std::vector<NetworkInterface> result;
  // setns moves just the calling thread, and a socket belongs to the namespace of the thread that
  // opens it. Joining before the return makes the write to result visible here without a lock.
  std::thread([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // On failure the list stays empty, which the caller's comparison with `ip` then reports.
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    result = getInterfaces();
  }).join();
  return result;
}

// The pointer refers into the given list, so it is valid while that vector lives unchanged. A name
// that is absent gives null.
const NetworkInterface* named(const std::vector<NetworkInterface>& list, const std::string& name) {
  for (const auto& ni : list)
    if (ni.name == name) return &ni;
  return nullptr;
}

TEST_F(NetworkInterfacesCrossThread, MatchIpAddrInANamespace) {
  // v0 is up with addresses; its peer v1 stays down, which puts v0's lower
  // layer down.
  ASSERT_TRUE(ip("link set lo up"));
  ASSERT_TRUE(ip("link add v0 type veth peer name v1"));
  // Without this the kernel would add an IPv6 link-local address of its own, and the count of four
  // addresses below would be off.
  ASSERT_TRUE(ip("link set v0 addrgenmode none mtu 1400"));
  ASSERT_TRUE(ip("link set v0 up"));
  ASSERT_TRUE(ip("addr add 10.20.30.40/24 dev v0"));
  ASSERT_TRUE(ip("addr add 10.9.0.1 peer 10.9.0.2/32 dev v0"));
  // nodad skips duplicate address detection, so the address does not pass through a tentative
  // phase while the test is looking.
  ASSERT_TRUE(ip("addr add fd00::1/64 dev v0 nodad"));
  ASSERT_TRUE(ip("addr add 2001:db8::7/128 dev v0 nodad"));

  auto got = interfacesIn(name_);
  std::string expected =
      run("ip -n " + name_ + " -j addr | python3 -c '" + std::string(kFormatter) + "'");
  std::string actual;
  for (const auto& ni : got) actual += describe(ni) + "\n";
  // Compares the whole text, so the order of interfaces and of their addresses has to agree as
  // well as the values.
  EXPECT_EQ(actual, expected);

  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                             [](const auto& a, const auto& b) { return a.ifIndex < b.ifIndex; }));
  const NetworkInterface* lo = named(got, "lo");
  const NetworkInterface* v0 = named(got, "v0");
  const NetworkInterface* v1 = named(got, "v1");
  ASSERT_TRUE(lo && v0 && v1);
  EXPECT_EQ(lo->ifType, InterfaceType::IfSoftwareLoopback);
  // The kernel gives loopback no operational state even when the link is up, so Unknown is the
  // right answer and not Up.
  EXPECT_EQ(lo->state, InterfaceState::StatusUnknown);
  EXPECT_EQ(v0->ifType, InterfaceType::IfEthernetCsmacd);
  EXPECT_EQ(v0->state, InterfaceState::StatusLowerLayerDown);
  EXPECT_EQ(v0->maclen, 6);
  EXPECT_EQ(v0->mtu, 1400);
  EXPECT_TRUE(v0->desc.empty());
  // The point-to-point address is listed by its local side.
  ASSERT_EQ(v0->addresses.size(), 4u);
  // The first address added has prefix 24; the point-to-point one follows it.
  EXPECT_EQ(v0->addresses[0].net.mask, IpMask::init(AddressFamily::IPv4, 24));
  EXPECT_EQ(v0->addresses[1].host, initTAddress("10.9.0.1", 0));
  for (const auto& a : v0->addresses) {
    if (a.host == initTAddress("fd00::1", 0)) {
      EXPECT_EQ(a.net.mask.mask6, (std::array<uint64_t, 2>{~uint64_t{0}, 0}));
    }
  }
  EXPECT_EQ(v1->state, InterfaceState::StatusDown);
  EXPECT_TRUE(v1->addresses.empty());
}

TEST(NetworkInterfaces, WorksBesideAnotherNetlinkSocketOfTheProcess) {
  // A socket bound to the process id, as a host application's own might be.
  int other = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  ASSERT_GE(other, 0);
  sockaddr_nl nl{};
  nl.nl_family = AF_NETLINK;
  // Netlink port ids are unique per protocol within a namespace, so an enumeration that insisted
  // on binding to the process id would collide with this socket.
  nl.nl_pid = static_cast<uint32_t>(getpid());
  bool bound = ::bind(other, reinterpret_cast<sockaddr*>(&nl), sizeof nl) == 0;
  auto got = getInterfaces();
  ::close(other);
  // With the id already in use elsewhere the intended clash was not set up by this test, so the
  // result is not judged.
  if (!bound) GTEST_SKIP() << "the process id was already taken as a netlink port";
  ASSERT_FALSE(got.empty());
  auto lo = std::find_if(got.begin(), got.end(), [](const auto& ni) { return ni.name == "lo"; });
  ASSERT_NE(lo, got.end());
  // Address comparison includes the port, so interface addresses must carry port 0 to be found.
  EXPECT_NE(std::find_if(lo->addresses.begin(), lo->addresses.end(),
                         [](const auto& a) { return a.host == initTAddress("127.0.0.1", 0); }),
            lo->addresses.end());
}

}  // namespace
}  // namespace ravo
