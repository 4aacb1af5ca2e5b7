// DNS node-list entries are TXT texts served by whoever answers the node's
// lookups. No parser may crash on them, and what the root parser accepts must
// print back as a root that parses to the same fields.
//
// The first line of the input is also used as a hash name for the check of a
// subtree entry against its name, with the rest as the entry's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "discovery/dnsdisc/client.h"
#include "foundation/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  if (auto root = ravo::parseRootEntry(text); root.isOk()) {
    const auto& r = root.value();
    if (!ravo::isValidHash(r.eroot) || !ravo::isValidHash(r.lroot) || r.signature.size() != 65)
      std::abort();
    std::string printed = ravo::fromBytes(ravo::hashableContent(r)) +
                          " sig=" + ravo::base64::encode(r.signature, ravo::base64::Url);
    auto again = ravo::parseRootEntry(printed);
    if (again.isErr() || again.value().eroot != r.eroot || again.value().lroot != r.lroot ||
        again.value().seqNo != r.seqNo || again.value().signature != r.signature)
      std::abort();
    (void)ravo::verifySignature(
        r, ravo::EthPrivateKey::fromRaw(ravo::Bytes(32, 3)).value().toPublicKey());
  }
  if (auto entry = ravo::parseSubtreeEntry(text); entry.isOk()) {
    if (entry.value().kind() == ravo::SubtreeEntryKind::Branch)
      for (const auto& child : entry.value().branchEntry().children)
        if (!ravo::isValidHash(child)) std::abort();
  }
  (void)ravo::parseLinkEntry(text);

  size_t nl = text.find('\n');
  if (nl != std::string::npos) {
    std::string name = text.substr(0, nl);
    auto checked = ravo::parseAndVerifySubtreeEntry(std::string_view(text).substr(nl + 1), name);
    if (checked.isOk() && !ravo::isValidHash(name)) std::abort();
  }
  return 0;
}
