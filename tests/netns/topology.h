// `Topology`: a small internet in network namespaces for tests of
// reachability. From a description it makes an "internet" namespace holding a
// bridge, public hosts on that bridge, and NAT routers on it, each with hosts
// behind it on a LAN bridge of its own. A router masquerades what its hosts
// send out (fully random ports for a symmetric NAT) and drops every inbound
// packet that answers nothing its hosts sent, unless a port forward opens it.
//
// Addresses: the public side is 11.0.0.0/16 (public hosts 11.0.1.N, routers
// 11.0.2.N), the LAN of router R is 10.R.0.0/24 (the router .1, its hosts from
// .2). Those exist only inside these namespaces: the bridge has no port in the
// root namespace, no namespace has a route beyond the topology, and every
// program runs inside a namespace; `start` checks the first two before it
// starts one. IPv6 is off everywhere. A host may have a delayed access link:
// instead of a veth pair, two tap devices, each on a VDE hub in its own
// namespace, with a VDE wirefilter between the hubs that holds each frame for
// the delay in either direction (the kernel has no netem).
//
// Names carry the prefix "ravo-ns-<pid>-<serial>", so that a run removes the
// leftovers of runs whose process is gone (a killed test) before it makes its
// own, and never touches those of a run still going. `~Topology` stops the
// programs it started (by process id), the hubs and wirefilters among them,
// whose tap devices go with them, and deletes its namespaces; a failed
// test's report ends with what the programs wrote.
//
// Needs root; where `ip netns add` is refused, `make` gives the reason, which
// the tests skip on (and fail on under CI, whose machine allows namespaces).
// Belongs to the test's thread.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "netns/child.h"
#include "netns/names.h"

namespace ravo::netns {

struct RouterSpec {
  std::string name;
  // `masquerade fully-random`: every connection out gets its own random port.
  bool symmetric = false;
  std::vector<std::string> hosts;
};

struct TopologySpec {
  std::vector<std::string> publicHosts;
  std::vector<RouterSpec> routers;
  // Hosts whose access link delays each frame by that many milliseconds
  // each way.
  std::map<std::string, int> delayMs = {};
};

inline constexpr const char* kPrefix = "ravo-ns-";

// Deletes the namespaces of earlier runs whose process has ended.
inline void removeLeftovers() {
  std::string out = run("ip netns list").value_or("");
  static const std::regex name(R"(^(ravo-ns-(\d+)-\S+))");
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, name)) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(m[2]));
    if (owner != getpid() && ::kill(owner, 0) != 0 && errno == ESRCH)
      sh("ip netns del " + std::string(m[1]));
  }
}

class Topology {
 public:
  static std::unique_ptr<Topology> make(const TopologySpec& spec, std::string& skip) {
    removeLeftovers();
    static int serial = 0;
    auto t = std::unique_ptr<Topology>(new Topology);
    t->prefix_ = kPrefix + testing::netnsTag() + "-" + std::to_string(++serial);
    t->inet_ = t->prefix_ + "-inet";
    if (!sh("ip netns add " + t->inet_)) {
      skip = "network namespaces are not permitted here (ip netns add failed)";
      return nullptr;
    }
    t->made_.push_back(t->inet_);
    char dir[] = "/tmp/ravo-ns-XXXXXX";
    if (!mkdtemp(dir)) return nullptr;
    t->dir_ = dir;
    if (!t->build(spec)) {
      ADD_FAILURE() << "the topology could not be built";
      return nullptr;
    }
    return t;
  }

  ~Topology() {
    for (auto& c : children_) c.second.stop();
    if (::testing::Test::HasFailure() && !dir_.empty())
      for (const auto& c : children_)
        if (auto tail = run("tail -n 60 " + dir_ + "/" + c.first + ".err"); tail && !tail->empty())
          std::fprintf(stderr, "--- %s\n%s", c.first.c_str(), tail->c_str());
    for (const auto& ns : made_) sh("ip netns del " + ns);
    if (!dir_.empty()) sh("rm -rf " + dir_);
  }

  const std::string& dir() const { return dir_; }
  const std::string& ns(const std::string& host) const { return hosts_.at(host).ns; }
  // The host's own address (for a router, its public one).
  const std::string& address(const std::string& host) const { return hosts_.at(host).address; }
  // The public address the host is seen from: its router's, or its own.
  const std::string& publicAddress(const std::string& host) const {
    const Host& h = hosts_.at(host);
    return h.router.empty() ? h.address : hosts_.at(h.router).address;
  }

  bool exec(const std::string& host, const std::string& command) {
    return sh("ip netns exec " + ns(host) + " " + command);
  }

  // Opens TCP `port` of the router's public address to the same port of one
  // of its hosts.
  bool forward(const std::string& host, int port) {
    const Host& h = hosts_.at(host);
    const std::string p = std::to_string(port);
    return sh("ip netns exec " + ns(h.router) + " nft add rule ip nat prerouting iifname wan0 " +
              "tcp dport " + p + " dnat to " + h.address + ":" + p);
  }

  // The TCP connection attempts (SYNs) that reached the host since it was
  // made.
  long synsReceived(const std::string& host) {
    std::string out = run("ip netns exec " + ns(host) + " nft list chain inet count input")
                          .value_or("");
    std::smatch m;
    static const std::regex counter(R"(counter packets (\d+))");
    return std::regex_search(out, m, counter) ? std::stol(m[1]) : -1;
  }

  // Starts `argv` inside the host's namespace, with its standard input and
  // output on pipes and its standard error in the log `label`.err. Refused
  // (a child that is not running, and a test failure) when the topology no
  // longer stands apart from the machine.
  Child& start(const std::string& host, const std::string& label, std::vector<std::string> argv) {
    return startIn(ns(host), label, std::move(argv));
  }

  // What the program `label` has logged so far.
  std::string log(const std::string& label) const {
    std::ifstream in(dir_ + "/" + label + ".err");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // How often `text` occurs in what the program `label` logged, once it does
  // at least `times` or `limit` has passed.
  long logged(const std::string& label, const std::string& text, long times,
              std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string all = log(label);
      long n = 0;
      for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
      if (n >= times || std::chrono::steady_clock::now() > deadline) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The process ids of the programs it runs, its hubs and wirefilters among
  // them.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const auto& c : children_)
      if (c.second.running()) out.push_back(c.second.pid());
    return out;
  }

 private:
  struct Host {
    std::string ns;
    std::string address;
    std::string router;  // empty for public hosts and routers
  };

  Topology() = default;

  Child& startIn(const std::string& netns, const std::string& label, std::vector<std::string> argv) {
    Child& slot = children_[label];
    if (!apart()) {
      ADD_FAILURE() << "the topology is not apart from the machine: not starting " << label;
      return slot;
    }
    argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
    slot = Child(argv, dir_ + "/" + label + ".err", true);
    return slot;
  }

  // A tap device `dev` in `netns` on a VDE hub of its own whose control
  // directory is `sock`. The hub stops at the end of its standard input,
  // so a test killed outright leaves no hub behind.
  bool tapOnHub(const std::string& netns, const std::string& dev, const std::string& sock) {
    const std::string label = "vde-" + sock.substr(sock.rfind('/') + 1);
    if (!startIn(netns, label, {"vde_switch", "--hub", "--tap", dev, "--sock", sock}).running())
      return false;
    for (int i = 0; i < 200; ++i) {
      if (sh("test -S " + sock + "/ctl") && sh("ip -n " + netns + " link show dev " + dev))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no VDE hub with tap device " << dev << " in " << netns;
    return false;
  }

  bool steps(const std::vector<std::string>& list) {
    for (const auto& s : list)
      if (!sh(s)) {
        ADD_FAILURE() << "failed: " << s;
        return false;
      }
    return true;
  }

  bool addNamespace(const std::string& name, const std::string& short_) {
    const std::string n = prefix_ + "-" + short_;
    if (!sh("ip netns add " + n)) return false;
    made_.push_back(n);
    hosts_[name].ns = n;
    // Counts the connection attempts that reach it; no IPv6, whose router
    // solicitations would be traffic of their own.
    std::ofstream(dir_ + "/count.nft")
        << "table inet count {\n  chain input { type filter hook input priority -10; "
           "policy accept;\n    tcp flags & (syn | ack) == syn counter\n  }\n}\n";
    return steps({"ip netns exec " + n +
                      " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                      "net.ipv6.conf.default.disable_ipv6=1",
                  "ip -n " + n + " link set lo up",
                  "ip netns exec " + n + " nft -f " + dir_ + "/count.nft"});
  }

  bool build(const TopologySpec& spec) {
    if (!steps({"ip netns exec " + inet_ +
                    " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                    "net.ipv6.conf.default.disable_ipv6=1",
                "ip -n " + inet_ + " link add br0 type bridge",
                "ip -n " + inet_ + " link set br0 up"}))
      return false;
    int port = 0;
    // A veth from the host's namespace into the bridge of `hub`'s namespace,
    // or with a delay, the taps of two hubs joined by a wirefilter.
    auto plug = [&](const std::string& host, const std::string& dev, const std::string& hubNs,
                    const std::string& bridge, const std::string& cidr) {
      const std::string& n = hosts_[host].ns;
      const std::string peer = "p" + std::to_string(++port);
      if (auto d = spec.delayMs.find(host); d != spec.delayMs.end()) {
        const std::string near = dir_ + "/" + peer + "-host", far = dir_ + "/" + peer + "-hub";
        if (!tapOnHub(n, dev, near) || !tapOnHub(hubNs, peer, far) ||
            !startIn(n, "wire-" + peer,
                     {"wirefilter", "--vde-plug", near + ":" + far, "--delay",
                      std::to_string(d->second)})
                 .running())
          return false;
      } else if (!steps({"ip -n " + n + " link add " + dev + " type veth peer name " + peer +
                         " netns " + hubNs})) {
        return false;
      }
      return steps({"ip -n " + hubNs + " link set " + peer + " master " + bridge,
                    "ip -n " + hubNs + " link set " + peer + " up",
                    "ip -n " + n + " addr add " + cidr + " dev " + dev,
                    "ip -n " + n + " link set " + dev + " up"});
    };
    int n = 0;
    for (const auto& h : spec.publicHosts) {
      const std::string addr = "11.0.1." + std::to_string(++n);
      if (!addNamespace(h, "h" + std::to_string(n)) || !plug(h, "eth0", inet_, "br0", addr + "/16"))
        return false;
      hosts_[h].address = addr;
    }
    int r = 0;
    for (const auto& router : spec.routers) {
      ++r;
      const std::string wan = "11.0.2." + std::to_string(r);
      const std::string lan = "10." + std::to_string(r) + ".0.";
      if (!addNamespace(router.name, "r" + std::to_string(r)) ||
          !plug(router.name, "wan0", inet_, "br0", wan + "/16"))
        return false;
      const std::string& rn = hosts_[router.name].ns;
      hosts_[router.name].address = wan;
      if (!steps({"ip -n " + rn + " link add lanbr type bridge",
                  "ip -n " + rn + " addr add " + lan + "1/24 dev lanbr",
                  "ip -n " + rn + " link set lanbr up",
                  "ip netns exec " + rn + " sysctl -qw net.ipv4.ip_forward=1"}))
        return false;
      // No table or chain is called "fwd": nftables takes it for a keyword.
      std::ofstream(dir_ + "/" + router.name + ".nft")
          << "table ip nat {\n"
             "  chain prerouting { type nat hook prerouting priority -100; policy accept; }\n"
             "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
             "    oifname \"wan0\" masquerade"
          << (router.symmetric ? " fully-random" : "")
          << "\n  }\n"
             "}\n"
             "table ip filter {\n"
             "  chain forward { type filter hook forward priority 0; policy drop;\n"
             "    ct state established,related accept\n"
             "    iifname \"lanbr\" oifname \"wan0\" accept\n"
             "    ct status dnat accept\n  }\n"
             "  chain input { type filter hook input priority 0; policy drop;\n"
             "    ct state established,related accept\n"
             "    iifname \"lo\" accept\n    iifname \"lanbr\" accept\n  }\n"
             "}\n";
      if (!sh("ip netns exec " + rn + " nft -f " + dir_ + "/" + router.name + ".nft")) return false;
      int k = 1;
      for (const auto& h : router.hosts) {
        const std::string addr = lan + std::to_string(++k);
        if (!addNamespace(h, "r" + std::to_string(r) + "h" + std::to_string(k)) ||
            !plug(h, "eth0", rn, "lanbr", addr + "/24") ||
            !steps({"ip -n " + hosts_[h].ns + " route add default via " + lan + "1"}))
          return false;
        hosts_[h].address = addr;
        hosts_[h].router = router.name;
      }
    }
    return true;
  }

  // No port of the bridge in the root namespace, and no route of any
  // namespace that leads through a device of another than its own.
  bool apart() {
    if (!run("ip -o link show master br0").value_or("").empty()) return false;
    for (const auto& ns : made_) {
      std::string routes = run("ip -n " + ns + " -o route show").value_or("");
      std::istringstream in(routes);
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        static const std::regex via(R"(via (\S+))");
        if (std::regex_search(line, m, via) && !std::string(m[1]).starts_with("10.")) return false;
      }
    }
    return true;
  }

  std::string prefix_, inet_, dir_;
  std::vector<std::string> made_;
  std::map<std::string, Host> hosts_;
  std::map<std::string, Child> children_;
};

}  // namespace ravo::netns
