// protoc as a black-box reader and writer of our records, from the schemas in
// tests/interop/records that were written from the records' field tables.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "test_support.h"

namespace ravo::testing {

inline bool haveProtoc() {
  return std::system("command -v protoc >/dev/null 2>&1") == 0;
}

// protoc's output for `input` with `mode` ("--decode=ravo.X", "--encode=ravo.X",
// "--decode_raw") over `schema`.
inline std::string protoc(const std::string& schema, const std::string& mode,
                          const std::string& input) {
  std::string dir = testdataPath("../interop/records");
  std::string in = ::testing::TempDir() + "protoc_in_" + std::to_string(getpid());
  std::ofstream(in, std::ios::binary) << input;
  // A raw decode takes no schema.
  std::string files = mode == "--decode_raw" ? "" : " -I" + dir + " " + dir + "/" + schema;
  std::string cmd = "protoc " + mode + files + " < " + in + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_TRUE(p && pclose(p) == 0) << cmd << "\n" << out;
  std::remove(in.c_str());
  return out;
}

}  // namespace ravo::testing
