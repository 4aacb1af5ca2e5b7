/*
 * Checks the parsing and verification of the texts that make up a node list, without any lookups.
 * Tables of small variations on valid texts pin which error each mistake gives, and a published
 * example is checked from its root down to its leaves. Signature tests rest on one rule: parsing a
 * root keeps only its values, and hashableContent writes the signed text anew from them. A root
 * can therefore parse well and still fail verification.
 */
#include "discovery/dnsdisc/tree.h"

#include <gtest/gtest.h>

#include "discovery/dnsdisc/client.h"
#include "discovery/dnsdisc/tree_fixture.h"
#include "json_lite.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Json;

// Parsed on first use and kept for the whole run, so references into it stay valid across tests.
const Json& example() {
  static Json j =
      Json::parse(testing::readFile(testing::testdataPath("dnsdisc/eip1459_example.json")));
  return j;
}

// 26 base32 characters carry 16 bytes, the length of name the fixture's hashName produces.
const std::string kHash = "JWXYDBPXYWG6FX3GMDIBFA6CJ4";
// Well formed at 65 bytes. The tests pair it with many different root texts that still parse, so
// parseRootEntry checks its form and not whether it matches.
const std::string kSig =
    "o908WmNp7LibOfPsr4btQwatZJ5URBr2ZAuxvK4UWHlsB9sUOTJQaGAlLPVAhM__XJesCHxLISo94z5Z2a463gA";

// `tail` brings its own leading space, which lets a case break the spacing or order of the last
// fields.
std::string root(const std::string& e, const std::string& l, const std::string& tail) {
  return "enrtree-root:v1 e=" + e + " l=" + l + tail;
}

TEST(DnsTreeEntries, RootGrammar) {
  // One byte short of a full signature but valid base64, so only the length can be at fault.
  std::string sig64 = base64::encode(Bytes(64, 1), base64::Url);
  // "Invalid syntax" means the fixed layout did not match, while the other two errors mean that it
  // did and a value inside was bad. A second space before l= counts as part of the e= value and
  // gives "Invalid child", but a second space before sig= breaks the layout. An empty e= is a
  // layout error although an empty name is a valid hash. An underscore must stand between digits,
  // and 9223372036854775808 is one past the signed 64-bit range. The "+" case keeps the
  // signature's length, so only the character is wrong for the URL alphabet.
  struct Case {
    std::string in;
    std::string error;  // empty: parses
  } cases[] = {
      {root(kHash, kHash, " seq=1 sig=" + kSig), ""},
      {root("J", kHash, " seq=1 sig=" + kSig), "Invalid child"},
      {"enrtree-root:v1 e=" + kHash + "  l=" + kHash + " seq=1 sig=" + kSig, "Invalid child"},
      {root(kHash, kHash + "x", " seq=1 sig=" + kSig), "Invalid child"},
      {"enrtree-root:v1 l=" + kHash + " e=" + kHash + " seq=1 sig=" + kSig, "Invalid syntax"},
      {root(kHash, kHash, " sig=" + kSig + " seq=1"), "Invalid syntax"},
      {root(kHash, kHash, " seq=1"), "Invalid syntax"},
      {root(kHash, kHash, " seq=1 sig="), "Invalid syntax"},
      {root(kHash, kHash, " seq= sig=" + kSig), "Invalid syntax"},
      {root(kHash, kHash, " seq=1  sig=" + kSig), "Invalid syntax"},
      {root(kHash, kHash, " seq=1__0 sig=" + kSig), "Invalid syntax"},
      {root(kHash, kHash, " seq=1_ sig=" + kSig), "Invalid syntax"},
      {root(kHash, kHash, " seq=9223372036854775808 sig=" + kSig), "Invalid syntax"},
      {root("", kHash, " seq=1 sig=" + kSig), "Invalid syntax"},
      {"enrtree-root:v2 e=" + kHash + " l=" + kHash + " seq=1 sig=" + kSig, "Invalid syntax"},
      {" " + root(kHash, kHash, " seq=1 sig=" + kSig), "Invalid syntax"},
      {root(kHash, kHash, " seq=1 sig=" + sig64), "Invalid signature"},
      {root(kHash, kHash, " seq=1 sig=" + kSig + "="), "Invalid signature"},
      {root(kHash, kHash, " seq=1 sig=" + kSig.substr(1) + "+"), "Invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseRootEntry(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.isOk()) << r.error();
    } else {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The number is read as a signed 64-bit integer and its low 32 bits are kept. So 4294967297,
  // which is 2^32 + 1, becomes 1, and -1 becomes 4294967295. The lowest 64-bit value has 32 zero
  // bits at the bottom and gives 0, the highest has 32 ones and gives 4294967295.
  struct Seq {
    std::string text;
    uint32_t seqNo;
  } seqs[] = {{"1_000", 1000},
              {"4294967297", 1},
              {"+7", 7},
              {"-1", 4294967295u},
              {"0001", 1},
              {"4294967295", 4294967295u},
              {"-9223372036854775808", 0},
              {"9223372036854775807", 4294967295u}};
  for (const auto& s : seqs) {
    SCOPED_TRACE(s.text);
    // The two names differ, so a mix-up of e= and l= would show in the rebuilt text.
    auto r = parseRootEntry(
        root(kHash, "C7HRFPF3BLGF3YR4DY5KX3SMBE", " seq=" + s.text + " sig=" + kSig));
    ASSERT_TRUE(r.isOk()) << r.error();
    EXPECT_EQ(r.value().seqNo, s.seqNo);
    EXPECT_EQ(r.value().eroot, kHash);
    EXPECT_EQ(r.value().signature.size(), 65u);
    // The signed text is rebuilt: it shows the number as stored.
    EXPECT_EQ(fromBytes(hashableContent(r.value())),
              root(kHash, "C7HRFPF3BLGF3YR4DY5KX3SMBE", " seq=" + std::to_string(s.seqNo)));
  }
}

TEST(DnsTreeEntries, HashNames) {
  // A name is valid when it is unpadded upper-case base32 of at most 32 whole bytes. 52 characters
  // carry exactly 32 bytes, while 53 and 56 would carry 33 and 35. Lengths of 1, 3 and 6 match no
  // whole number of bytes. There is no lower limit: "AA" is one byte and the empty name is zero
  // bytes, which the client tests make use of.
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {kHash, true},
      {"jwxydbpxywg6fx3gmdibfa6cj4", false},
      {std::string(52, 'A'), true},
      {std::string(53, 'A'), false},
      {std::string(56, 'A'), false},
      {"A", false},
      {"AAA", false},
      {"AAAAAA", false},
      {"AA", true},
      {kHash.substr(0, 25) + "1", false},
      {kHash.substr(0, 24) + "==", false},
      {kHash + " ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidHash(c.in), c.valid) << c.in;
}

TEST(DnsTreeEntries, SubtreeGrammar) {
  std::string leaf = example()["zone"][3]["content"].str;
  auto key33 = EthPublicKey::fromRaw(hexToSeqByte(example()["link_entry_key_compressed"].str));
  // 32 bytes decode well but are one short of a compressed key, so the case reaches the key check
  // and fails there.
  std::string key32 = base32::encode(base32::Upper, Bytes(32, 2));
  std::string tampered = leaf;
  // The choice between two letters guarantees a real change whatever stood there, and both belong
  // to the base64 alphabet.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  // The prefix picks the kind and is matched by case, so "ENR:" and "Enr:" are unknown types, as
  // is a root text. Once the prefix matches, the parser's own reason is put behind "Invalid
  // syntax: ", which is how the doubled text arises. One bad child refuses the whole branch.
  // `kind` is read only for cases that parse.
  struct Case {
    std::string in;
    std::string error;  // empty: parses
    SubtreeEntryKind kind = SubtreeEntryKind::Branch;
  } cases[] = {
      {"enrtree-branch:" + kHash, "", SubtreeEntryKind::Branch},
      {leaf, "", SubtreeEntryKind::Enr},
      {example()["zone"][1]["content"].str, "", SubtreeEntryKind::Link},
      {"enrtree-branch:", "Invalid syntax: Invalid syntax"},
      {"enrtree-branch: " + kHash, "Invalid syntax: Invalid child"},
      {"enrtree-branch:" + kHash + ",x", "Invalid syntax: Invalid child"},
      {"ENR:" + leaf.substr(4), "Unexpected subtree entry type"},
      {"Enr:" + leaf.substr(4), "Unexpected subtree entry type"},
      {"enr:", "Invalid syntax: Invalid syntax"},
      {tampered, "Invalid syntax: Invalid signature"},
      {"enr:" + leaf.substr(4) + "=", "Invalid syntax: Invalid signature"},
      {example()["zone"][0]["content"].str, "Unexpected subtree entry type"},
      {"", "Unexpected subtree entry type"},
      {"enrtree://@nodes.example.org", "Invalid syntax: Invalid syntax"},
      {"enrtree://" + kHash + "@", "Invalid syntax: Invalid syntax"},
      {"enrtree://" + kHash, "Invalid syntax: Invalid syntax"},
      {"enrtree://a@nodes.example.org", "Invalid syntax: Invalid public key"},
      {"enrtree://" + key32 + "@nodes.example.org",
       "Invalid syntax: Invalid public key: keys: raw eth public key should be 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseSubtreeEntry(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.isOk()) << r.error();
      EXPECT_EQ(r.value().kind(), c.kind);
    } else {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), c.error);
    }
  }

  // Empty pieces stay, in order.
  auto b = parseBranchEntry("enrtree-branch:" + kHash + ",," + kHash).value();
  EXPECT_EQ(b.children, (std::vector<std::string>{kHash, "", kHash}));
  // A trailing comma adds an empty last child, so one hash and a comma make two children.
  EXPECT_EQ(parseBranchEntry("enrtree-branch:" + kHash + ",").value().children.size(), 2u);

  // A link keeps what follows the scheme, with any further "@" in the domain.
  std::string keyText = testing::base32Key(key33.value());
  // The split is at the first "@": the key stands before it and everything after it is the domain.
  auto link = parseLinkEntry("enrtree://" + keyText + "@a@nodes.example.org").value();
  EXPECT_EQ(link.str, keyText + "@a@nodes.example.org");
  EXPECT_EQ(link.domain, "a@nodes.example.org");
  EXPECT_EQ(link.pubKey, key33.value());
  // Called directly, the link parser gives its reason without the prefix that parseSubtreeEntry
  // adds.
  EXPECT_EQ(parseLinkEntry("enrtree://" + key32 + "@x").error(),
            "Invalid public key: keys: raw eth public key should be 64 bytes");
}

TEST(DnsTreeEntries, PublishedExample) {
  const Json& zone = example()["zone"];
  auto rootEntry = parseRootEntry(zone[0]["content"].str);
  ASSERT_TRUE(rootEntry.isOk()) << rootEntry.error();
  EXPECT_EQ(rootEntry.value().eroot, example()["root"]["enr_root"].str);
  EXPECT_EQ(rootEntry.value().lroot, example()["root"]["link_root"].str);
  EXPECT_EQ(fromBytes(hashableContent(rootEntry.value())), example()["root"]["signed_text"].str);
  EXPECT_EQ(toHex(rootEntry.value().signature), example()["root"]["sig_hex"].str);

  // Also the index into the example's own list of leaves, so that list has to follow the order of
  // the zone.
  size_t leaves = 0;
  // Starts at 1 because record 0 is the root, which is not named by its hash.
  for (size_t i = 1; i < zone.size(); ++i) {
    SCOPED_TRACE(zone[i]["name"].str);
    const std::string& text = zone[i]["content"].str;
    EXPECT_TRUE(isValidHash(zone[i]["name"].str));
    EXPECT_EQ(testing::hashName(text), zone[i]["name"].str);
    auto entry = parseAndVerifySubtreeEntry(text, zone[i]["name"].str);
    ASSERT_TRUE(entry.isOk()) << entry.error();
    if (entry.value().kind() == SubtreeEntryKind::Enr) {
      EXPECT_EQ(entry.value().enrEntry().record.seqNum,
                static_cast<uint64_t>(example()["leaves"][leaves]["seq"].integer()));
      ++leaves;
    }
  }
  EXPECT_EQ(leaves, 3u);

  // The key printed in the document signed the root; the URL's key did not.
  auto printed =
      EthPublicKey::fromRaw(ByteView(hexToSeqByte(example()["url_public_key"].str)).subspan(1));
  ASSERT_TRUE(printed.isOk());
  EXPECT_TRUE(verifySignature(rootEntry.value(), printed.value()));
  auto url = parseLinkEntry(example()["url"].str);
  ASSERT_TRUE(url.isOk()) << url.error();
  EXPECT_EQ(url.value().domain, "nodes.example.org");
  EXPECT_FALSE(verifySignature(rootEntry.value(), url.value().pubKey));
  EXPECT_EQ(parseAndVerifyRoot(zone[0]["content"].str, url.value()).error(),
            "Could not verify signature");
}

TEST(DnsTreeEntries, RootSignaturesOverTheWrittenText) {
  auto key = testing::listKey();
  // The publisher signs what it wrote; a number not in its shortest decimal
  // form is rebuilt differently and fails.
  for (const std::string seq : {"1_000", "4294967297", "+5", "007"}) {
    SCOPED_TRACE(seq);
    // The fixture signs the number as written. For "007" the signature covers seq=007, but
    // verification hashes seq=7.
    auto r = parseRootEntry(testing::rootText(kHash, kHash, seq, key));
    ASSERT_TRUE(r.isOk()) << r.error();
    EXPECT_FALSE(verifySignature(r.value(), key.toPublicKey()));
  }
  auto good = parseRootEntry(testing::rootText(kHash, kHash, "1000", key)).value();
  EXPECT_TRUE(verifySignature(good, key.toPublicKey()));
  EXPECT_FALSE(verifySignature(good, testing::listKey(0x11).toPublicKey()));
  // The recovery byte is not read.
  good.signature[64] ^= 1;
  // The key is given and not recovered from the signature, so the first 64 of the 65 bytes are
  // enough.
  EXPECT_TRUE(verifySignature(good, key.toPublicKey()));
}

TEST(DnsTreeEntries, GetNodesKeepsTheLeavesInOrder) {
  Tree empty;
  EXPECT_TRUE(getNodes(empty).empty());
  // The leaves go in against their zone order, record 5 before record 3, with a link in front. The
  // nodes must come out in the order of `entries`, with the link left out.
  Tree t;
  t.entries.push_back(parseSubtreeEntry(example()["zone"][1]["content"].str).value());
  t.entries.push_back(parseSubtreeEntry(example()["zone"][5]["content"].str).value());
  t.entries.push_back(parseSubtreeEntry(example()["zone"][3]["content"].str).value());
  auto nodes = getNodes(t);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].record.seqNum, 0u);
  EXPECT_EQ(nodes[1].record.seqNum, 1u);
  Tree onlyLinks;
  onlyLinks.entries.push_back(t.entries[0]);
  EXPECT_TRUE(getNodes(onlyLinks).empty());
}

// Asking an entry for a kind it does not hold ends the process instead of returning an error, so
// callers must check kind() first. EXPECT_DEATH runs the call in a child process and matches its
// error output.
TEST(DnsTreeEntriesDeathTest, ReadingAnotherKindIsADefect) {
  auto link = parseSubtreeEntry(example()["zone"][1]["content"].str).value();
  EXPECT_DEATH((void)link.enrEntry(), "not an enr entry");
}

}  // namespace
}  // namespace ravo
