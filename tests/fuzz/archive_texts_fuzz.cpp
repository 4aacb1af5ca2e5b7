// The archive's two configuration texts, the retention policy and the database
// URL, come from the node's options: whatever the text, the policy parser and
// the three URL functions end with a value or an error text, never a crash or
// a hang, and what they answer holds together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ravo/common/databases/dburl.h"
#include "ravo/ravo_archive/retention_policy/builder.h"

using namespace ravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policy = newRetentionPolicy(text);
  // A policy is only ever made from a text of the accepted form.
  if (policy.isOk() && policy.value().isOk() && text.find(':') == std::string_view::npos)
    std::abort();

  auto valid = validateDbUrl(text);
  if (valid.isOk() && valid.value().size() > text.size()) std::abort();
  auto engine = getDbEngine(text);
  auto path = getDbPath(text);
  if (engine.isOk() != path.isOk()) std::abort();
  if (engine.isOk() && engine.value() + "://" + path.value() != text) std::abort();
  return 0;
}
