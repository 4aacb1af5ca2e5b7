// The tree's configuration text comes from the node's options: whatever the
// text, reading it ends with a configuration or a `FromConfigError`, never a
// crash, and a temporary directory it drew goes with the configuration.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rln/src/pm_tree_adapter/pm_tree_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string drawn;
  {
    auto c = rln::PmtreeConfig::from_str(text);
    if (c.isErr()) {
      (void)rln::toString(c.error());
      return 0;
    }
    (void)utils::debugText(c.value().store());
    // A path the text does not hold was drawn for it.
    if (text.find(c.value().store().path) == std::string_view::npos) drawn = c.value().store().path;
  }
  struct stat st;
  if (!drawn.empty() && ::lstat(drawn.c_str(), &st) == 0) std::abort();
  return 0;
}
