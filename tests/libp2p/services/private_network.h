// `PrivateNetwork`: a network namespace of the test's own, which the test's
// thread enters while it lives, so that every socket the test's switches make
// is inside it: loopback up (127.0.0.0/8 for the hosts), and 13.0.0.0/8 routed
// into loopback, where nothing takes it, so that a dial there stays half-open
// until the dialler gives up and no packet leaves the machine. Only the
// thread that made it is inside; the rest of the process keeps its network.
// Hosts that must look public are given addresses of their own on loopback.
//
// Needs root; where `ip netns add` is refused, `skip` says so and the test
// skips (under CI it fails). Belongs to the test's thread, which it takes
// back to its own namespace when it goes.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "netns/names.h"

namespace ravo::testing {

// Where nothing answers inside the namespace.
inline constexpr const char* kUnansweringNet = "13.0.0.0/8";

class PrivateNetwork {
 public:
  // Entered on success; otherwise `skip` holds the reason.
  explicit PrivateNetwork(std::string& skip) {
    static int serial = 0;
    name_ = "ravo-hp-" + netnsTag() + "-" + std::to_string(++serial);
    if (!sh("ip netns add " + name_)) {
      skip = "network namespaces are not permitted here (ip netns add failed)";
      return;
    }
    made_ = true;
    if (!sh("ip -n " + name_ + " link set lo up") ||
        !sh("ip -n " + name_ + " route add " + kUnansweringNet + " dev lo src 127.0.0.1")) {
      skip = "the namespace's loopback could not be set up";
      return;
    }
    own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int inside = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = own_ >= 0 && inside >= 0 && ::setns(inside, CLONE_NEWNET) == 0;
    if (inside >= 0) ::close(inside);
    if (!entered_) skip = "the namespace could not be entered";
  }
  ~PrivateNetwork() {
    if (entered_) ::setns(own_, CLONE_NEWNET);
    if (own_ >= 0) ::close(own_);
    if (made_) sh("ip netns del " + name_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool entered() const { return entered_; }

  // Gives loopback one more address, for a host that must look public.
  bool addHost(const std::string& ip) {
    return sh("ip -n " + name_ + " addr add " + ip + "/32 dev lo");
  }

  // The namespace's TCP sockets that sent a SYN and have had no answer.
  static long halfOpen() {
    std::ifstream tcp("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the header
    long n = 0;
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "02") ++n;  // SYN_SENT
    }
    return n;
  }

 private:
  static bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string name_;
  bool made_ = false;
  bool entered_ = false;
  int own_ = -1;
};

}  // namespace ravo::testing
