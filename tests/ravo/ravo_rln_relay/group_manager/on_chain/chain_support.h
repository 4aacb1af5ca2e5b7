// The membership contract on a local chain for the group manager's tests:
// anvil with the preset's chain id, and the fixture script
// (tests/interop/eth/rln_fixture.mjs) that deploys the Poseidon and
// membership contracts, registers identities and writes their keystores into
// a directory of the test's own, removed with the object. Tests skip
// themselves when the packages are not installed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "js_peer.h"
#include "json_lite.h"
#include "jsonrpc/anvil_support.h"
#include "test_support.h"

namespace ravo::testing {

inline constexpr uint64_t kRlnChainId = 59141;

inline bool rlnChainAvailable() {
  return anvilAvailable() &&
         jsPackagesAvailable(testdataPath("../interop/eth"), {"circomlibjs", "ethers", "solc"}) &&
         jsPackagesAvailable(testdataPath("../oracle"), {"@noble/hashes", "@noble/ciphers"});
}

struct FixtureMember {
  std::string seed;
  uint64_t index = 0;
  uint64_t limit = 0;
  std::string idCommitment;  // hex, little-endian
  std::string idSecretHash;  // hex, little-endian
  std::string keystore;      // empty without a password
  std::string password;
  std::string txHash;
};

struct MemberSpec {
  std::string seed;
  uint64_t limit = 1;
  std::optional<std::string> password;
};

class RlnChain {
 public:
  RlnChain() : anvil_(kRlnChainId) {
    dir_ = ::testing::TempDir() + "rln_chain_" + std::to_string(getpid()) + "_" +
           std::to_string(++serial());
    std::filesystem::create_directories(dir_);
  }
  ~RlnChain() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  RlnChain(const RlnChain&) = delete;
  RlnChain& operator=(const RlnChain&) = delete;

  const Anvil& anvil() const { return anvil_; }
  const std::string& dir() const { return dir_; }

  // Deploys (first call) or registers on the deployed contract; false when
  // the script failed. The members registered are appended to `members`. A
  // deploying call with `at` copies the contract's code and storage to that
  // address, which is the contract from then on.
  bool run(const std::vector<MemberSpec>& specs, uint64_t maxRateLimit = 20,
           const std::string& at = "") {
    std::string list;
    for (const auto& s : specs) {
      if (!list.empty()) list += ",";
      list += R"({"seed":)" + jsonText(s.seed) + R"(,"limit":)" + std::to_string(s.limit);
      if (s.password) list += R"(,"password":)" + jsonText(*s.password);
      list += "}";
    }
    std::string config = R"({"rpc":)" + jsonText(anvil_.url()) + R"(,"out":)" + jsonText(dir_) +
                         R"(,"maxRateLimit":)" + std::to_string(maxRateLimit) +
                         (contract.empty() ? "" : R"(,"contract":)" + jsonText(contract)) +
                         (at.empty() ? "" : R"(,"at":)" + jsonText(at)) +
                         R"(,"members":[)" + list + "]}";
    const std::string configPath = dir_ + "/config-" + std::to_string(++runs_) + ".json";
    std::ofstream(configPath) << config;
    // Bounded, so a script that stalls fails the test instead of hanging it.
    std::string cmd =
        "timeout 120 node " + testdataPath("../interop/eth/rln_fixture.mjs") + " " + configPath;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      if (pclose(p) != 0) return false;
    }
    if (out.empty()) return false;
    Json j = Json::parse(out);
    if (contract.empty()) {
      contract = j["contract"].str;
      root = j["root"].str;
    }
    for (const auto& m : j["members"].arr) {
      FixtureMember f;
      f.seed = m["seed"].str;
      f.index = static_cast<uint64_t>(m["index"].num);
      f.limit = static_cast<uint64_t>(m["limit"].num);
      f.idCommitment = m["idCommitment"].str;
      f.idSecretHash = m["idSecretHash"].str;
      f.keystore = m["keystore"].str;
      f.password = m["password"].str;
      f.txHash = m["txHash"].str;
      members.push_back(f);
    }
    return true;
  }

  std::string contract;
  // The root computed off the chain after the deploying run.
  std::string root;
  std::vector<FixtureMember> members;

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  Anvil anvil_;
  std::string dir_;
  int runs_ = 0;
};

}  // namespace ravo::testing
