/*
 * Compares the legacy message digest with an independent SHA-256, the system's `sha256sum` run
 * through a shell.
 */
#include "ravo/ravo_archive_legacy/common.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace ravo::testing {
namespace {

// coreutils' digest of the bytes, as 64 hex digits.
std::string sha256sum(const std::string& bytes) {
  // Inside single quotes the shell leaves the bytes alone, so they may contain no single quote
  // themselves.
  std::string cmd = "printf '%s' '" + bytes + "' | sha256sum";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[65] = {};
  // 64 characters are just the hex digits, without the file name printed after them; a failed
  // `popen` yields an empty string, which equals no digest.
  size_t n = p ? std::fread(buf, 1, 64, p) : 0;
  if (p) pclose(p);
  return std::string(buf, n);
}

std::string digestHex(const RavoMessage& m) {
  auto d = legacy_archive::computeDigest(m);
  return toHex(ByteView(d.data(), d.size()));
}

TEST(LegacyDigest, IsTheSha256OfTheContentTopicAndThePayload) {
  EXPECT_EQ(digestHex(RavoMessage{}), sha256sum(""));
  RavoMessage m;
  m.contentTopic = "/app/1/chat/proto";
  m.payload = Bytes{'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(digestHex(m), sha256sum("/app/1/chat/protohello"));
  // Nothing else enters it.
  RavoMessage other = m;
  other.timestamp = 99;
  other.meta = {1};
  other.version = 3;
  EXPECT_EQ(digestHex(other), digestHex(m));
  other.payload.push_back('!');
  EXPECT_NE(digestHex(other), digestHex(m));
}

}  // namespace
}  // namespace ravo::testing
