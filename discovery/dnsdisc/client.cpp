/*
 * Downloads a signed node tree one lookup at a time and verifies each text before using it. The
 * root's signature vouches for two subtree hashes, and every entry below must match the hash that
 * named it, which carries that signature down to the leaves. Bad entries and timeouts come back as
 * error results, while a resolver's own failure passes through as a failed future.
 */
#include "discovery/dnsdisc/client.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_set>

namespace ravo {

namespace {

// The resolver's text, or none when it did not answer in time; a failed lookup
// raises its error here.
Future<std::optional<std::string>> lookup(Resolver resolver, std::string name, Duration timeout) {
  Future<std::string> answer = resolver(std::move(name));
  bool inTime = co_await withTimeout(answer, timeout);
  if (!inTime) co_return std::nullopt;
  // The future has already finished here, so this yields its text or rethrows its error without
  // waiting.
  std::string text = co_await answer;
  co_return text;
}

// The names still to look up: each at most once, and never more than the
// lookups left, since the others would only be dropped at the end.
class PendingNames {
 public:
  void add(const std::string& name, size_t room) {
    // The size test comes first so that a name refused for lack of room is not left in members_,
    // where it would block a later add.
    if (order_.size() < room && members_.insert(name).second) order_.push_back(name);
  }
  bool empty() const { return order_.empty(); }
  std::string take() {
    std::string name = std::move(order_.front());
    order_.pop_front();
    // The set mirrors the queue, not the names already looked up; LookupBudget is what bounds the
    // walk.
    members_.erase(name);
    return name;
  }

 private:
  std::deque<std::string> order_;
  std::unordered_set<std::string> members_;
};

}  // namespace

bool verifySignature(const RootEntry& root, const EthPublicKey& key) {
  auto sig = EthSignatureNR::fromRaw(root.signature);
  // The signed content is rebuilt from the parsed root, unlike a subtree entry's hash, which
  // covers the raw text.
  return sig.isOk() && verify(sig.value(), ByteView(hashableContent(root)), key);
}

DnsDiscResult<RootEntry> parseAndVerifyRoot(std::string_view txt, const LinkEntry& link) {
  auto root = parseRootEntry(txt);
  if (root.isErr()) return root;
  if (!verifySignature(root.value(), link.pubKey))
    return err(std::string("Could not verify signature"));
  return root;
}

DnsDiscResult<SubtreeEntry> parseAndVerifySubtreeEntry(std::string_view txt,
                                                       std::string_view hash) {
  auto entry = parseSubtreeEntry(txt);
  if (entry.isErr()) return entry;
  // A name that is no hash name matches nothing.
  if (!isValidHash(hash)) return err(std::string("Could not verify subdomain hash"));
  Bytes name = decodeHash(hash);
  Hash32 digest = keccak256(byteView(txt));
  // Compares as many digest bytes as the name holds: a 16-byte name is checked against the first
  // 16 of 32. The name must not exceed 32 bytes.
  if (!std::equal(name.begin(), name.end(), digest.data.begin()))
    return err(std::string("Could not verify subdomain hash"));
  return entry;
}

Future<DnsDiscResult<RootEntry>> resolveRoot(Resolver resolver, LinkEntry link,
                                             Duration lookupTimeout) {
  std::optional<std::string> txt = co_await lookup(resolver, link.domain, lookupTimeout);
  if (!txt) co_return err(std::string("Resolution failure: timeout"));
  auto root = parseAndVerifyRoot(*txt, link);
  if (root.isErr()) co_return err("Resolution failure: " + root.error());
  co_return root;
}

Future<DnsDiscResult<SubtreeEntry>> resolveSubtreeEntry(Resolver resolver, LinkEntry link,
                                                        std::string hash, Duration lookupTimeout) {
  std::optional<std::string> txt =
      co_await lookup(resolver, hash + "." + link.domain, lookupTimeout);
  if (!txt) co_return err(std::string("Resolution failure: timeout"));
  auto entry = parseAndVerifySubtreeEntry(*txt, hash);
  if (entry.isErr()) co_return err("Resolution failure: " + entry.error());
  co_return entry;
}

Future<std::vector<SubtreeEntry>> resolveAllEntries(Resolver resolver, LinkEntry link,
                                                    RootEntry root, Duration lookupTimeout) {
  PendingNames pending;
  pending.add(root.eroot, LookupBudget);
  pending.add(root.lroot, LookupBudget);
  std::vector<SubtreeEntry> collected;
  // Taking from the front and adding at the back walks the tree level by level.
  for (int lookups = 0; lookups < LookupBudget && !pending.empty();) {
    std::string hash = pending.take();
    // Counted before the outcome is known, so failed lookups use up the budget too, and the room
    // computed below excludes this one. After the 98th lookup at most two names can wait; further
    // children are dropped.
    ++lookups;
    DnsDiscResult<SubtreeEntry> entry =
        co_await resolveSubtreeEntry(resolver, link, hash, lookupTimeout);
    if (entry.isErr()) continue;
    if (entry.value().kind() == SubtreeEntryKind::Branch) {
      for (const auto& child : entry.value().branchEntry().children)
        pending.add(child, static_cast<size_t>(LookupBudget - lookups));
    } else {
      collected.push_back(std::move(entry.value()));
    }
  }
  co_return collected;
}

Future<DnsDiscResult<Tree>> syncTree(Resolver resolver, LinkEntry link, Duration lookupTimeout) {
  DnsDiscResult<RootEntry> root = co_await resolveRoot(resolver, link, lookupTimeout);
  if (root.isErr()) co_return err(std::string("Failed to resolve root entry"));
  std::vector<SubtreeEntry> entries =
      co_await resolveAllEntries(resolver, link, root.value(), lookupTimeout);
  // resolveAllEntries took the root by value, so the original is still intact and can be moved
  // into the tree.
  co_return ok(Tree{std::move(root.value()), std::move(entries)});
}

}  // namespace ravo
