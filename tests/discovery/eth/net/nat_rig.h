// The gateway rig of the NAT tests: three network namespaces, the node's LAN,
// a router and the WAN side, joined by veth pairs, with forwarding on in the
// router. The router runs Debian's miniupnpd in the foreground under a
// configuration written here, in front of nftables chains made here, or the
// scripted gateway of these tests. The WAN address is in a public range that
// exists only inside these namespaces, as the daemon refuses to forward behind
// a private one; nothing is ever sent to it. `~NatRig` stops what it started
// (by process id) and deletes the namespaces.
//
// `NatHost` runs one of the host programs in the LAN namespace and talks to it
// over pipes. Both belong to the test's thread. A failed test's report ends
// with what their processes wrote.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netns/child.h"
#include "netns/names.h"

namespace ravo::natrig {

inline constexpr const char* kLanAddress = "10.47.0.2";
inline constexpr const char* kRouterLanAddress = "10.47.0.1";
inline constexpr const char* kWanAddress = "11.0.0.1";
inline constexpr int kDaemonHttpPort = 5000;

using netns::Child;
using netns::run;
using netns::sh;

// A forwarding as `upnpc -l` lists it.
struct Mapping {
  std::string protocol;
  int externalPort = 0;
  std::string client;
  int internalPort = 0;
  std::string description;
  int lease = 0;
};

struct DaemonOptions {
  bool upnp = true;
  bool natpmp = true;
  // Ports denied (as external and internal port) before the LAN's range is
  // allowed.
  std::vector<int> deniedPorts = {};
};

struct ScriptedOptions {
  std::string status = "Connected";
  std::string externalIp = kWanAddress;
  bool permanentOnly = false;
  bool natpmpLate = false;  // also NAT-PMP, each answer after the one before
};

// Packets the LAN namespace sent, by nft counters on its output hook.
struct Sent {
  long ssdp = 0;    // UDP to port 1900
  long natpmp = 0;  // UDP to port 5351
  long all = 0;
};

class NatRig {
 public:
  // The rig, or nothing with `skip` set when namespaces are refused here (a
  // skip, or under CI a failure, of the test).
  static std::unique_ptr<NatRig> make(std::string& skip) {
    static int serial = 0;
    auto rig = std::unique_ptr<NatRig>(new NatRig);
    std::string prefix = "ravo-nat-" + testing::netnsTag() + "-" + std::to_string(++serial);
    rig->lan_ = prefix + "-lan";
    rig->router_ = prefix + "-rt";
    rig->wan_ = prefix + "-wan";
    if (!sh("ip netns add " + rig->lan_)) {
      skip = "network namespaces are not permitted here (ip netns add failed)";
      return nullptr;
    }
    rig->made_ = 1;
    char dir[] = "/tmp/ravo-nat-XXXXXX";
    if (!mkdtemp(dir)) return nullptr;
    rig->dir_ = dir;
    if (!rig->build()) {
      skip.clear();
      return nullptr;
    }
    return rig;
  }

  ~NatRig() {
    gateway_.stop();
    // What the processes said, for a failed test's report.
    if (::testing::Test::HasFailure() && !dir_.empty())
      for (const char* log : {"host.err", "miniupnpd.log", "scripted.err"})
        if (auto tail = run("tail -n 40 " + dir_ + "/" + log); tail && !tail->empty())
          std::fprintf(stderr, "--- %s\n%s", log, tail->c_str());
    const std::string* names[] = {&lan_, &router_, &wan_};
    for (int i = 0; i < made_; ++i) sh("ip netns del " + *names[i]);
    if (!dir_.empty()) sh("rm -rf " + dir_);
  }

  const std::string& lan() const { return lan_; }
  const std::string& router() const { return router_; }
  const std::string& dir() const { return dir_; }

  bool inLan(const std::string& command) { return sh("ip netns exec " + lan_ + " " + command); }
  bool inRouter(const std::string& command) {
    return sh("ip netns exec " + router_ + " " + command);
  }

  // miniupnpd in the foreground, under a configuration written here.
  bool startDaemon(const DaemonOptions& o = {}) {
    std::ofstream conf(dir_ + "/miniupnpd.conf");
    conf << "ext_ifname=rwan\nlistening_ip=rlan\nhttp_port=" << kDaemonHttpPort << "\n"
         << "enable_upnp=" << (o.upnp ? "yes" : "no") << "\n"
         << "enable_natpmp=" << (o.natpmp ? "yes" : "no") << "\n"
         << "secure_mode=yes\nsystem_uptime=yes\n"
         << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
         << "upnp_table_name=filter\nupnp_nat_table_name=filter\n"
         << "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
         << "upnp_nat_postrouting_chain=postrouting_miniupnpd\n";
    // By the external port, for UPnP. (NAT-PMP requests get another public
    // port instead, and a denied internal port sends the daemon through every
    // public port, each checked against the kernel's ruleset, for minutes.)
    for (int port : o.deniedPorts) conf << "deny " << port << " 0.0.0.0/0 " << port << "\n";
    conf << "allow 1024-65535 10.47.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    conf.close();
    gateway_ = Child({"ip", "netns", "exec", router_, "miniupnpd", "-d", "-f",
                      dir_ + "/miniupnpd.conf", "-P", dir_ + "/miniupnpd.pid"},
                     dir_ + "/miniupnpd.log", false);
    // Ready once the sockets of what it serves are open.
    for (int i = 0; i < 300 && gateway_.running(); ++i) {
      if ((!o.upnp || listening("-ltn", kDaemonHttpPort)) && (!o.natpmp || listening("-lun", 5351)))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void stopGateway() { gateway_.stop(); }

  // The scripted gateway in the router, in place of the daemon.
  bool startScripted(const ScriptedOptions& o) {
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     router_,
                                     "python3",
                                     RAVO_NAT_SCRIPTED_GATEWAY,
                                     "--lan-ip",
                                     kRouterLanAddress,
                                     "--external-ip",
                                     o.externalIp,
                                     "--status",
                                     o.status,
                                     "--log",
                                     dir_ + "/scripted.log"};
    if (o.permanentOnly) argv.push_back("--permanent-only");
    if (o.natpmpLate) argv.push_back("--natpmp-late");
    gateway_ = Child(argv, dir_ + "/scripted.err", true);
    // Only ends a gateway that never starts: a busy machine's Python may take
    // many seconds to import what the gateway needs.
    auto ready = gateway_.readLine(std::chrono::seconds(60));
    return ready && ready->starts_with("ready ");
  }

  std::string daemonLog() {
    std::ifstream in(dir_ + "/miniupnpd.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The scripted gateway's log, one request a line.
  std::vector<std::string> scriptedLog() {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/scripted.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The daemon's table, read with `upnpc` from the LAN (no discovery: the
  // description's URL is known).
  std::vector<Mapping> mappings() {
    std::vector<Mapping> result;
    std::string out = run("ip netns exec " + lan_ + " upnpc -u http://" + kRouterLanAddress + ":" +
                          std::to_string(kDaemonHttpPort) + "/rootDesc.xml -l")
                          .value_or("");
    static const std::regex row(
        R"(^\s*\d+\s+(TCP|UDP)\s+(\d+)->([\d.]+):(\d+)\s+'([^']*)'\s+'[^']*'\s+(\d+))");
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, row))
        result.push_back({m[1], std::stoi(m[2]), m[3], std::stoi(m[4]), m[5], std::stoi(m[6])});
    }
    return result;
  }

  std::string routerRuleset() {
    return run("ip netns exec " + router_ + " nft list ruleset").value_or("");
  }

  Sent sent() {
    Sent s;
    std::string out =
        run("ip netns exec " + lan_ + " nft list chain inet probe output").value_or("");
    static const std::regex counter(R"((udp dport (\d+) )?counter packets (\d+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), counter);
         it != std::sregex_iterator(); ++it) {
      long packets = std::stol((*it)[3]);
      if ((*it)[2] == "1900")
        s.ssdp = packets;
      else if ((*it)[2] == "5351")
        s.natpmp = packets;
      else
        s.all = packets;
    }
    return s;
  }

 private:
  NatRig() = default;

  bool listening(const char* options, int port) {
    std::string out = run("ip netns exec " + router_ + " ss -H " + options +
                          " 'sport = :" + std::to_string(port) + "'")
                          .value_or("");
    return !out.empty();
  }

  bool build() {
    if (!sh("ip netns add " + router_)) return false;
    made_ = 2;
    if (!sh("ip netns add " + wan_)) return false;
    made_ = 3;
    // No IPv6: its router solicitations would count as traffic of the node.
    for (const auto* ns : {&lan_, &router_, &wan_})
      if (!sh("ip netns exec " + *ns +
              " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
              "net.ipv6.conf.default.disable_ipv6=1") ||
          !sh("ip -n " + *ns + " link set lo up"))
        return false;
    std::string wanNet = std::string(kWanAddress).substr(0, std::string(kWanAddress).rfind('.'));
    const std::vector<std::string> steps = {
        "ip -n " + lan_ + " link add lan0 type veth peer name rlan netns " + router_,
        "ip -n " + router_ + " link add rwan type veth peer name wan0 netns " + wan_,
        "ip -n " + lan_ + " addr add " + kLanAddress + "/24 dev lan0",
        "ip -n " + lan_ + " link set lan0 up",
        "ip -n " + router_ + " addr add " + kRouterLanAddress + "/24 dev rlan",
        "ip -n " + router_ + " link set rlan up",
        "ip -n " + router_ + " addr add " + kWanAddress + "/24 dev rwan",
        "ip -n " + router_ + " link set rwan up",
        "ip -n " + wan_ + " addr add " + wanNet + ".2/24 dev wan0",
        "ip -n " + wan_ + " link set wan0 up",
        "ip -n " + lan_ + " route add default via " + kRouterLanAddress,
        "ip -n " + router_ + " route add default via " + wanNet + ".2",
        "ip netns exec " + router_ + " sysctl -qw net.ipv4.ip_forward=1",
    };
    for (const auto& step : steps)
      if (!sh(step)) return false;
    // The daemon's chains, each hook jumping to the chain it fills; and the
    // LAN's counters of what the node sends.
    std::ofstream(dir_ + "/router.nft")
        << "table inet filter {\n"
           "  chain forward { type filter hook forward priority 0; policy accept; jump "
           "miniupnpd; }\n"
           "  chain miniupnpd { }\n"
           "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump "
           "prerouting_miniupnpd; }\n"
           "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump "
           "postrouting_miniupnpd; }\n"
           "  chain prerouting_miniupnpd { }\n"
           "  chain postrouting_miniupnpd { }\n"
           "}\n";
    std::ofstream(dir_ + "/lan.nft")
        << "table inet probe {\n"
           "  chain output { type filter hook output priority 0; policy accept;\n"
           "    udp dport 1900 counter\n    udp dport 5351 counter\n    counter\n  }\n"
           "}\n";
    return sh("ip netns exec " + router_ + " nft -f " + dir_ + "/router.nft") &&
           sh("ip netns exec " + lan_ + " nft -f " + dir_ + "/lan.nft");
  }

  std::string lan_, router_, wan_, dir_;
  int made_ = 0;
  Child gateway_;
};

// A host program of the tests, in the rig's LAN namespace.
class NatHost {
 public:
  enum class Kind { Linked, SharedObject };

  NatHost(NatRig& rig, Kind kind) {
    std::vector<std::string> argv = {"ip", "netns", "exec", rig.lan()};
    if (kind == Kind::Linked) {
      argv.push_back(RAVO_NAT_HOST);
    } else {
      argv.push_back(RAVO_NAT_HOST_DL);
      argv.push_back(RAVO_NAT_TEST_LAYER);
    }
    child_ = Child(argv, rig.dir() + "/host.err", true);
  }

  // The answer line, or "" when none came within `timeout`.
  std::string ask(const std::string& command,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (!child_.send(command)) return "";
    return child_.readLine(timeout).value_or("");
  }

  int threads() {
    std::string answer = ask("threads");
    return answer.starts_with("threads ") ? std::stoi(answer.substr(8)) : -1;
  }

  // Returns from main; the exit status (-1 when it hung and was killed).
  int exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (ask("exit") != "bye") return -1;
    return child_.wait(timeout);
  }

 private:
  Child child_;
};

}  // namespace ravo::natrig
