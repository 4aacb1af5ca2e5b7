// Helpers shared by the key and identity tests.
#pragma once

#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "json_lite.h"
#include "libp2p/crypto/rng.h"
#include "test_support.h"

namespace ravo::testing {

inline Bytes hex(std::string_view text) {
  return hexToSeqByte(text);
}

inline Json loadJson(const std::string& rel) {
  return Json::parse(readFile(testdataPath(rel)));
}

// A generator whose output depends only on `label`, so failures reproduce.
inline HmacDrbgRef testRng(std::string_view label = "") {
  static constexpr br_prng_seeder fixed = [](const br_prng_class** ctx) {
    static constexpr char kSeed[] = "ravo key tests";
    (*ctx)->update(ctx, kSeed, sizeof kSeed);
    return 1;
  };
  auto rng = newRng(fixed).value();
  (*rng->prng())->update(rng->prng(), label.data(), label.size());
  return rng;
}

}  // namespace ravo::testing
