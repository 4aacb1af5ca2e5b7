// The entries of an EIP-1459 DNS node list. A list is a Merkle tree of TXT
// records under a domain: a signed root at the domain itself, and branch, leaf
// ("enr:") and link ("enrtree://") entries at subdomains named after the hash
// of their own text. This module parses each kind of entry, checks hash names,
// gives the text the root is signed over and takes the leaf records out of a
// fetched tree; fetching and verifying over DNS is the client's (client.h).
//
// The grammars are matched exactly and case-sensitively, with nothing trimmed:
//
//   enrtree-root:v1 e=<hash> l=<hash> seq=<decimal> sig=<base64url, 65 bytes>
//   enrtree-branch:<hash>,<hash>,...   (empty pieces are kept as empty names)
//   enr:<base64url record>             (the record's signature is verified)
//   enrtree://<base32 public key>@<domain>
//
// A hash name is unpadded upper-case base32 of at most 32 bytes. Parse failures
// are error texts ("Invalid syntax", "Invalid child", "Invalid signature",
// "Invalid public key", "Unexpected subtree entry type"); nothing raises and a
// failed parse leaves nothing behind.
//
// Plain values; usable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "discovery/eth/common/keys.h"
#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "foundation/bytes.h"
#include "foundation/results.h"

namespace ravo {

template <class T>
using DnsDiscResult = Result<T, std::string>;

struct RootEntry {
  std::string eroot;  // subtree of the node records
  std::string lroot;  // subtree of the links to other lists
  uint32_t seqNo = 0;
  Bytes signature;  // 65 bytes: r, s and the recovery byte
};

struct BranchEntry {
  std::vector<std::string> children;  // in their written order
};

struct EnrEntry {
  Record record;  // verified
};

struct LinkEntry {
  std::string str;  // the key text, "@" and the domain
  EthPublicKey pubKey;
  std::string domain;
};

enum class SubtreeEntryKind : uint8_t { Branch = 0, Enr = 1, Link = 2 };

// One entry below the root; reading the record of another kind is a defect.
class SubtreeEntry {
 public:
  SubtreeEntry(BranchEntry e) : entry_(std::move(e)) {}
  SubtreeEntry(EnrEntry e) : entry_(std::move(e)) {}
  SubtreeEntry(LinkEntry e) : entry_(std::move(e)) {}

  SubtreeEntryKind kind() const { return static_cast<SubtreeEntryKind>(entry_.index()); }
  const BranchEntry& branchEntry() const;
  const EnrEntry& enrEntry() const;
  const LinkEntry& linkEntry() const;

 private:
  std::variant<BranchEntry, EnrEntry, LinkEntry> entry_;
};

struct Tree {
  RootEntry rootEntry;
  // The leaf and link entries found under the root, in the order resolved.
  std::vector<SubtreeEntry> entries;
};

DnsDiscResult<RootEntry> parseRootEntry(std::string_view text);
DnsDiscResult<BranchEntry> parseBranchEntry(std::string_view text);
DnsDiscResult<EnrEntry> parseEnrEntry(std::string_view text);
DnsDiscResult<LinkEntry> parseLinkEntry(std::string_view text);
// By prefix; an error E of the chosen parser reads "Invalid syntax: " E.
DnsDiscResult<SubtreeEntry> parseSubtreeEntry(std::string_view text);

bool isValidHash(std::string_view text);
// The decoded bytes of a valid hash name (0 to 32 of them).
Bytes decodeHash(std::string_view text);

// "enrtree-root:v1 e=<eroot> l=<lroot> seq=<seqNo>", rebuilt from the fields.
Bytes hashableContent(const RootEntry& root);

std::vector<EnrEntry> getNodes(const Tree& tree);

}  // namespace ravo
