// Helpers of the legacy archive tests: rows and messages with chosen times,
// digests and hashes, and reading the default registry's samples.
#pragma once

#include <sstream>
#include <string>

#include "foundation/metrics_exposition.h"
#include "ravo/ravo_archive/archive_support.h"
#include "ravo/ravo_archive_legacy/driver.h"

namespace ravo::testing {

inline legacy_archive::MessageDigest digestOf(uint8_t first) {
  legacy_archive::MessageDigest d{};
  d[0] = first;
  return d;
}

// The value of a sample line "name{labels} value" of the exposition, or 0.
inline double sampleValue(const std::string& series) {
  std::istringstream in(toText(defaultRegistry()));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  return 0;
}

}  // namespace ravo::testing
