// A local Ethereum chain for the tests: anvil from the pinned package
// tests/interop/eth, run directly (not through its node wrapper, so there is
// one process to stop) on 127.0.0.1 with a port of its choosing, the chain id
// given (1337 unless said) and the prague hardfork. Its output goes to a file, read for the bound port;
// the process is stopped by its pid when the object goes. Tests skip
// themselves when the package is not installed.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>

#include "test_support.h"

extern char** environ;

namespace ravo::testing {

inline std::string anvilBinary() {
  return testdataPath("../interop/eth/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil");
}

inline bool anvilAvailable() {
  struct stat st;
  return stat(anvilBinary().c_str(), &st) == 0;
}

class Anvil {
 public:
  explicit Anvil(uint64_t chainId = 1337) {
    log_ = ::testing::TempDir() + "anvil_" + std::to_string(getpid()) + "_" +
           std::to_string(++serial()) + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string bin = anvilBinary();
    std::vector<std::string> args{bin,        "--host",     "127.0.0.1", "--port", "0",
                                  "--chain-id", std::to_string(chainId), "--hardfork", "prague"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::string out = readFile(log_);
      size_t at = out.find("Listening on 127.0.0.1:");
      if (at != std::string::npos) {
        size_t digits = at + std::string("Listening on 127.0.0.1:").size();
        size_t end = out.find_first_not_of("0123456789", digits);
        if (end != std::string::npos) port_ = std::stoi(out.substr(digits, end - digits));
      }
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Anvil() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(log_.c_str());
  }
  Anvil(const Anvil&) = delete;
  Anvil& operator=(const Anvil&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
};

}  // namespace ravo::testing
