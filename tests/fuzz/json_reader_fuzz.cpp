// The JSON reader on arbitrary bytes under arbitrary flags must never crash,
// and whatever it accepts it copies to a compact text that reads back to the
// same copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "foundation/json_serialization/reader.h"

namespace {

struct Leaf {
  std::string s;
  int32_t i = 0;
  std::optional<uint8_t> u;
};
RAVO_FIELDS(Leaf, s, i, u)

struct Root {
  std::vector<Leaf> leaves;
  double f = 0;
  bool b = false;
  std::vector<std::vector<int64_t>> grid;
};
RAVO_FIELDS(Root, leaves, f, b, grid)

std::optional<std::string> copyOf(std::string_view text, ravo::JsonReaderFlags flags,
                                  const ravo::JsonReaderConf& conf) {
  try {
    ravo::JsonReader r(ravo::unsafeMemoryInput(text), flags, conf);
    std::string copy = r.parseAsString();
    r.finish();
    return copy;
  } catch (const ravo::SerializationError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto flags =
      ravo::JsonReaderFlags::fromBits(static_cast<uint16_t>((data[0] | data[1] << 8) & 0x1ff));
  ravo::JsonReaderConf conf;
  conf.nestedDepthLimit = 64;  // keeps deep inputs quick; the depth rule is the same
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  if (auto copy = copyOf(text, flags, conf)) {
    auto again = copyOf(*copy, flags, conf);
    if (!again || *again != *copy) std::abort();
  }
  try {
    (void)ravo::decodeJson<Root>(text, flags, conf);
  } catch (const ravo::SerializationError&) {
  }
  return 0;
}
