/*
 * Runs the node list client against zones held in memory, so each test can check both the result
 * and the exact lookups behind it. The fixture writes and signs a zone, a test may then damage it,
 * and Script serves it to syncTree or to the single-step resolve functions. Three outcomes are
 * kept apart: a bad root gives an error result, a bad entry below the root is dropped, and a
 * resolver that fails makes the whole future fail. The lookup counts also pin a budget of 100
 * names below the root. A test that builds its own TestZone has to call signRoot after setting
 * eroot and lroot, because the root text contains both.
 */
#include "discovery/dnsdisc/client.h"

#include <gtest/gtest.h>

#include <memory>

#include "discovery/dnsdisc/tree_fixture.h"

namespace ravo {
namespace {

using testing::leafText;
using testing::makeZone;
using testing::TestZone;

// A resolver that answers from a zone and records every name asked. Names
// listed in `silent` never answer (their futures are kept), names in `failing`
// fail their futures; any other name missing from the zone answers "".
struct Script {
  Script() = default;
  explicit Script(std::map<std::string, std::string> zone, std::set<std::string> quiet = {},
                  std::set<std::string> broken = {})
      : txt(std::move(zone)), silent(std::move(quiet)), failing(std::move(broken)) {}

  std::map<std::string, std::string> txt;
  std::set<std::string> silent, failing;
  std::vector<std::string> asked;
  std::vector<Future<std::string>> unanswered;

  // The lambda holds a pointer to this Script, so the Script must outlive every synchronisation
  // using it. A name is recorded before anything else, so unanswered and failed lookups count in
  // `asked` too. `silent` and `failing` are consulted before the zone, which lets a test block a
  // name that is also published.
  Resolver resolver() {
    return [this](std::string name) {
      asked.push_back(name);
      if (silent.count(name)) {
        auto f = Future<std::string>::init("silent lookup");
        // The kept future lets a test see later whether the client cancelled the lookup.
        unanswered.push_back(f);
        return f;
      }
      if (failing.count(name)) {
        auto f = Future<std::string>::init("failing lookup");
        f.fail(ValueError("no server for " + name));
        return f;
      }
      auto it = txt.find(name);
      return Future<std::string>::completedWith(it == txt.end() ? std::string() : it->second);
    };
  }
};

// Sorted, so that expectations do not depend on the order in which leaves were resolved.
// Duplicates stay in.
std::vector<uint64_t> leafSeqs(const Tree& tree) {
  std::vector<uint64_t> out;
  for (const auto& n : getNodes(tree)) out.push_back(n.record.seqNum);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DnsClient, FetchesAndVerifiesEveryLeafAndLink) {
  std::vector<std::string> leaves;
  for (uint8_t i = 1; i <= 10; ++i) leaves.push_back(leafText(i));
  std::string link =
      "enrtree://" + testing::base32Key(testing::listKey(9).toPublicKey()) + "@other.example";
  // With the default width of 3, ten leaves need 4 + 2 + 1 = 7 branches. Adding the ten leaves,
  // the single link, which is its own subtree, and the root gives 19 names. The tree keeps only 11
  // entries, as branches are followed but not stored.
  TestZone z = makeZone("nodes.example", leaves, {link});
  Script s{z.txt};
  auto tree = waitFor(syncTree(s.resolver(), z.link()));
  ASSERT_TRUE(tree.isOk()) << tree.error();
  EXPECT_EQ(leafSeqs(tree.value()), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(tree.value().rootEntry.eroot, z.eroot);
  ASSERT_EQ(tree.value().entries.size(), 11u);
  size_t links = 0;
  for (const auto& e : tree.value().entries) {
    EXPECT_NE(e.kind(), SubtreeEntryKind::Branch);
    if (e.kind() == SubtreeEntryKind::Link) {
      ++links;
      EXPECT_EQ(e.linkEntry().domain, "other.example");
    }
  }
  EXPECT_EQ(links, 1u);
  // Every published name once, the root first; nothing under the linked domain.
  EXPECT_EQ(s.asked.size(), z.txt.size());
  EXPECT_EQ(s.asked[0], "nodes.example");
  for (const auto& name : s.asked) EXPECT_FALSE(name.ends_with("other.example")) << name;
}

TEST(DnsClient, RootFailures) {
  TestZone z = makeZone("nodes.example", {leafText(1)});
  TestZone other = z;
  // Only the signing key changes. The link passed to syncTree is still made from `z`, so it names
  // the first key and the new signature must be refused.
  other.key = testing::listKey(0x33);
  other.signRoot();
  TestZone padded = z;
  // Both odd numbers parse, but the signed text is rebuilt from the stored value: 1_000 becomes
  // 1000, and 4294967297 (2^32 + 1) becomes 1. The digest then differs from the one that was
  // signed.
  padded.signRoot("1_000");
  TestZone wrapped = z;
  wrapped.signRoot("4294967297");
  struct Case {
    const char* what;
    std::map<std::string, std::string> txt;
    std::set<std::string> silent;
  } cases[] = {
      {"signed by another key", other.txt, {}},
      {"no answer in time", z.txt, {"nodes.example"}},
      {"empty answer", {}, {}},
      {"a leaf where the root belongs", {{"nodes.example", leafText(2)}}, {}},
      {"seq written as 1_000", padded.txt, {}},
      {"seq past 32 bits", wrapped.txt, {}},
  };
  // All causes collapse into one error text. The single recorded name shows that the root is
  // neither asked again nor followed to its children. `unanswered` is empty except in the timeout
  // case, where the pending lookup must have been cancelled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script s{c.txt, c.silent};
    auto tree = waitFor(syncTree(s.resolver(), z.link(), milliseconds(30)));
    ASSERT_TRUE(tree.isErr());
    EXPECT_EQ(tree.error(), "Failed to resolve root entry");
    EXPECT_EQ(s.asked, std::vector<std::string>{"nodes.example"});
    for (const auto& f : s.unanswered) EXPECT_TRUE(f.cancelled());
  }
  // The reasons behind that one text.
  Script timeout{z.txt, {"nodes.example"}};
  EXPECT_EQ(waitFor(resolveRoot(timeout.resolver(), z.link(), milliseconds(10))).error(),
            "Resolution failure: timeout");
  Script wrongKey{other.txt};
  EXPECT_EQ(waitFor(resolveRoot(wrongKey.resolver(), z.link())).error(),
            "Resolution failure: Could not verify signature");
  Script empty;
  EXPECT_EQ(waitFor(resolveRoot(empty.resolver(), z.link())).error(),
            "Resolution failure: Invalid syntax");
}

// A failed lookup is not the same as an empty or late answer. It is not turned into an error
// result: the resolver's own exception comes out of the future, which is why the future's state is
// inspected here instead of a result.
TEST(DnsClient, AFailingResolverFailsTheSynchronisation) {
  TestZone z = makeZone("nodes.example", {leafText(1), leafText(2)});
  Script root{z.txt, {}, {"nodes.example"}};
  auto f = syncTree(root.resolver(), z.link());
  pollFor(f);
  ASSERT_TRUE(f.failed());
  try {
    std::rethrow_exception(f.error());
  } catch (const ValueError& e) {
    EXPECT_EQ(e.msg(), "no server for nodes.example");
  }
  // Below the root too: it is not caught there either.
  Script below{z.txt, {}, {z.eroot + ".nodes.example"}};
  auto g = syncTree(below.resolver(), z.link());
  pollFor(g);
  EXPECT_TRUE(g.failed());
}

TEST(DnsClient, BadEntriesAreDroppedAndTheRestKept) {
  std::vector<std::string> leaves = {leafText(1), leafText(2), leafText(3)};
  // Three leaves at width 3 sit under one branch, so the two damaged ones are siblings of the good
  // one and must not take it down with them. The empty link list is published as an empty branch,
  // which is dropped as well.
  TestZone z = makeZone("nodes.example", leaves, {}, 3);
  // Leaf 2's name now answers with another (valid) leaf: its digest does not
  // match the name. A missing name answers "".
  z.txt[testing::hashName(leaves[1]) + ".nodes.example"] = leafText(4);
  z.txt.erase(testing::hashName(leaves[2]) + ".nodes.example");
  Script s{z.txt};
  auto tree = waitFor(syncTree(s.resolver(), z.link()));
  ASSERT_TRUE(tree.isOk());
  EXPECT_EQ(leafSeqs(tree.value()), std::vector<uint64_t>{1});

  auto mismatch =
      waitFor(resolveSubtreeEntry(s.resolver(), z.link(), testing::hashName(leaves[1])));
  EXPECT_EQ(mismatch.error(), "Resolution failure: Could not verify subdomain hash");
  // A name that is not base32 at all gets the same error as a digest that differs.
  EXPECT_EQ(parseAndVerifySubtreeEntry(leaves[0], "not a hash").error(),
            "Could not verify subdomain hash");
  // The empty answer is reported as an unknown entry type, not as a hash mismatch, so the text is
  // parsed before its digest is compared.
  auto missing = waitFor(resolveSubtreeEntry(s.resolver(), z.link(), testing::hashName(leaves[2])));
  EXPECT_EQ(missing.error(), "Resolution failure: Unexpected subtree entry type");
  Script silent{z.txt, {z.eroot + ".nodes.example"}};
  auto late = waitFor(resolveSubtreeEntry(silent.resolver(), z.link(), z.eroot, milliseconds(5)));
  EXPECT_EQ(late.error(), "Resolution failure: timeout");
  EXPECT_TRUE(silent.unanswered.at(0).cancelled());
}

// A branch whose one-byte name ("AA", the byte 0) lists itself: the filler
// child is chosen so that the text's digest starts with 0.
std::string selfListingBranch(const std::string& leafName) {
  // Each number gives a new filler and so a new digest. About one digest in 256 starts with a zero
  // byte, so the search ends after a few hundred tries on average. A filler that isValidHash
  // refuses is skipped, because one invalid child makes the whole branch unparsable.
  for (uint32_t i = 0;; ++i) {
    std::string filler = base32::encode(base32::Upper, toBytes("f" + std::to_string(i)));
    if (!isValidHash(filler)) continue;
    std::string text = "enrtree-branch:AA," + leafName + "," + filler;
    // Only as many digest bytes as the name decodes to are compared, so for "AA" one zero byte is
    // enough.
    if (keccak256(byteView(text)).data[0] == 0) return text;
  }
}

TEST(DnsClient, ABranchThatListsItselfSpendsTheBudget) {
  std::string leaf = leafText(5);
  TestZone z{"loop.example", testing::listKey(), {}, "AA", "AA"};
  z.put("AA", selfListingBranch(testing::hashName(leaf)));
  z.put(testing::hashName(leaf), leaf);
  z.signRoot();
  Script s{z.txt};
  auto tree = waitFor(syncTree(s.resolver(), z.link()));
  ASSERT_TRUE(tree.isOk()) << tree.error();
  // One root lookup plus the 100 allowed below it. Reaching the budget ends the walk normally,
  // with whatever was found.
  EXPECT_EQ(s.asked.size(), 101u);
  ASSERT_FALSE(getNodes(tree.value()).empty());
  for (const auto& n : getNodes(tree.value())) EXPECT_EQ(n.record.seqNum, 5u);
  // A name already looked up is asked again when a later branch lists it, so it is the budget and
  // not a memory of visited names that ends this loop.
  EXPECT_GT(std::count(s.asked.begin(), s.asked.end(), "AA.loop.example"), 10);
}

TEST(DnsClient, SameRootNamesMakeOneLookup) {
  std::string leaf = leafText(6);
  TestZone z{"same.example", testing::listKey(), {}, {}, {}};
  // A single entry gets no branch above it, so both root names are the leaf's own name.
  z.eroot = z.lroot = z.subtree({leaf}, 3);
  z.signRoot();
  Script s{z.txt};
  auto tree = waitFor(syncTree(s.resolver(), z.link()));
  ASSERT_TRUE(tree.isOk());
  EXPECT_EQ(s.asked, (std::vector<std::string>{"same.example", z.eroot + ".same.example"}));
  EXPECT_EQ(leafSeqs(tree.value()), std::vector<uint64_t>{6});
}

TEST(DnsClient, EmptyChildNameIsTheDomainWithALeadingDot) {
  std::string leaf = leafText(7);
  TestZone z{"empty.example", testing::listKey(), {}, {}, {}};
  // The lone comma separates two empty children, yet the expected lookups below hold
  // ".empty.example" once: equal names waiting together are asked once, as with equal root names.
  std::string branch = "enrtree-branch:,";
  z.eroot = testing::hashName(branch);
  z.put(z.eroot, branch);
  z.lroot = z.eroot;
  // A zero-byte name matches any digest.
  z.txt[".empty.example"] = leaf;
  z.signRoot();
  Script s{z.txt};
  auto tree = waitFor(syncTree(s.resolver(), z.link()));
  ASSERT_TRUE(tree.isOk());
  EXPECT_EQ(leafSeqs(tree.value()), std::vector<uint64_t>{7});
  EXPECT_EQ(s.asked, (std::vector<std::string>{"empty.example", z.eroot + ".empty.example",
                                               ".empty.example"}));
}

TEST(DnsClient, AListPastTheBudgetComesBackIncomplete) {
  std::vector<std::string> leaves;
  for (int i = 0; i < 150; ++i) leaves.push_back(leafText(static_cast<uint8_t>(i + 1)));
  TestZone z{"big.example", testing::listKey(), {}, {}, {}};
  // All 150 leaves hang under one branch. That branch takes one of the 100 lookups, which leaves
  // 99 for leaves, and the root makes 101 names asked in total.
  z.eroot = z.lroot = z.subtree(leaves, 150);
  z.signRoot();
  Script s{z.txt};
  auto tree = waitFor(syncTree(s.resolver(), z.link()));
  ASSERT_TRUE(tree.isOk());
  EXPECT_EQ(getNodes(tree.value()).size(), 99u);
  EXPECT_EQ(s.asked.size(), 101u);
}

TEST(DnsClient, CancellingCancelsTheLookupInFlight) {
  TestZone z = makeZone("slow.example", {leafText(1), leafText(2)});
  for (const std::string& name : {std::string("slow.example"), z.eroot + ".slow.example"}) {
    SCOPED_TRACE(name);
    Script s{z.txt, {name}};
    auto f = syncTree(s.resolver(), z.link());
    // Gives the client up to 50 short turns to reach the silent name. In the second round the root
    // must be answered and checked first, and cancelling earlier would not test the lookup below
    // it.
    for (int i = 0; i < 50 && s.unanswered.empty(); ++i) waitFor(sleepAsync(milliseconds(1)));
    ASSERT_EQ(s.unanswered.size(), 1u);
    EXPECT_FALSE(f.finished());
    waitFor(cancelAndWait(f));
    EXPECT_TRUE(f.cancelled());
    EXPECT_TRUE(s.unanswered[0].cancelled());
  }
}

}  // namespace
}  // namespace ravo
