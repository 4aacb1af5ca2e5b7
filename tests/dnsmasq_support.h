// dnsmasq, an independent DNS server, as a child process of a test: it listens
// on the given loopback addresses at a free port (or at `fixedPort`, for
// callers that always ask port 53) and serves what its arguments say (zone
// records, a configuration file), forwarding nothing. With a query log it
// writes each query it gets to that file, so a test can tell that none came.
// Killed when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dravent/port_support.h"

namespace ravo::testing {

// A loopback address of this test process's own in the net 127.<net>/16.
// The node's resolver asks port 53 only, so each test process, which ctest may
// run beside the others, serves DNS on addresses of its own.
inline std::string processAddress(int net) {
  auto pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(net) + "." + std::to_string((pid >> 8) & 0xff) + "." +
         std::to_string(pid & 0xff);
}

class Dnsmasq {
 public:
  // `addresses`: IPv4 or IPv6 loopback addresses, the first one IPv4.
  // `queryLog`: the file its log, queries included, goes to (none: standard
  // error, without queries).
  Dnsmasq(std::vector<std::string> addresses, std::vector<std::string> args, uint16_t fixedPort = 0,
          std::string queryLog = "")
      : addresses_(std::move(addresses)),
        args_(std::move(args)),
        fixedPort_(fixedPort),
        queryLog_(std::move(queryLog)) {
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) start();
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  bool running() const { return pid_ > 0; }
  uint16_t port = 0;

  // The queries of the log so far ("query[A] name from ..." lines).
  size_t queries() const {
    std::ifstream in(queryLog_);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      n += line.find(" query[") != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  void start() {
    port = fixedPort_ ? fixedPort_ : freeUdpPort(addresses_[0]);
    std::vector<std::string> args = {"dnsmasq",           "-k",
                                     "--no-resolv",       "--no-hosts",
                                     "--bind-interfaces", "--port=" + std::to_string(port),
                                     "--pid-file=",       "--log-facility=" + logTarget()};
    if (!queryLog_.empty()) {
      std::remove(queryLog_.c_str());
      args.push_back("--log-queries");
    }
    for (const auto& a : addresses_) args.push_back("--listen-address=" + a);
    if (geteuid() == 0) {
      args.push_back("--user=root");
      args.push_back("--group=root");
    }
    args.insert(args.end(), args_.begin(), args_.end());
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
    // It reports "started" once its sockets are bound; a port taken meanwhile
    // makes it exit instead, and the next attempt takes another.
    while (rc == 0 && !started && queryLog_.empty() && fgets(line, sizeof line, log))
      started = std::string(line).find("started") != std::string::npos;
    fclose(log);
    for (int i = 0; rc == 0 && !started && !queryLog_.empty() && i < 1000; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        rc = -1;
        break;
      }
      std::ifstream in(queryLog_);
      std::stringstream text;
      text << in.rdbuf();
      started = text.str().find("started") != std::string::npos;
      if (!started) usleep(10'000);
    }
    if (started) {
      pid_ = pid;
    } else if (rc == 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  std::string logTarget() const { return queryLog_.empty() ? "-" : queryLog_; }

  std::vector<std::string> addresses_, args_;
  uint16_t fixedPort_;
  std::string queryLog_;
  pid_t pid_ = -1;
};

}  // namespace ravo::testing
