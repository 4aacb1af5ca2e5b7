// A keystore file's text is read at start-up: whatever it holds, loading and
// selecting a credential end with a membership or an `AppKeystoreError`, never
// a crash, and never write to the file (small derivation ceilings keep each
// run quick).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ravo/ravo_keystore/keystore.h"

namespace {

// One file in a directory of this process, removed when it exits.
const std::string& keystorePath() {
  static const std::string path = [] {
    static std::string dir = "/tmp/keystore-fuzz-XXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    std::atexit([] {
      ::unlink((dir + "/keystore.json").c_str());
      ::rmdir(dir.c_str());
    });
    return dir + "/keystore.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::keystore;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::ofstream(keystorePath(), std::ios::binary | std::ios::trunc) << text;
  KeystoreMembership query;
  query.membershipContract = {"1337", "0x0123456789abcdef0123456789abcdef01234567"};
  query.treeIndex = 4;
  auto m =
      getMembershipCredentials(keystorePath(), "pw", query, RLNAppInfo, {uint64_t(1) << 16, 64});
  if (m.isErr()) (void)toString(m.error());
  std::ostringstream after;
  after << std::ifstream(keystorePath(), std::ios::binary).rdbuf();
  if (after.str() != text) std::abort();
  return 0;
}
