/*
 * Turns the text of one TXT record into a typed entry or an error text. parseSubtreeEntry picks a
 * parser by prefix and wraps its result in a SubtreeEntry, while root text goes to parseRootEntry
 * directly. Root and branch parsing both check names with isValidHash, so the names they return
 * can go to decodeHash, which asserts on a bad one. hashableContent rebuilds the signed text from
 * a parsed root, and getNodes filters a resolved tree down to its node records.
 */
#include "discovery/dnsdisc/tree.h"

#include <limits>
#include <optional>

#include "foundation/base64.h"
#include "foundation/errors.h"

namespace ravo {

namespace {

constexpr std::string_view kRootPrefix = "enrtree-root:v1 e=";
constexpr std::string_view kBranchPrefix = "enrtree-branch:";
constexpr std::string_view kEnrPrefix = "enr:";
constexpr std::string_view kLinkPrefix = "enrtree://";
constexpr size_t kMaxHashBytes = 32;

auto error(std::string_view text) {
  return err(std::string(text));
}

// The text up to the first `sep` (at least one character) and what follows it.
std::optional<std::pair<std::string_view, std::string_view>> splitAt(std::string_view text,
                                                                     std::string_view sep) {
  size_t at = text.find(sep);
  // An empty head is refused, but the tail may be empty: callers that need one check it
  // themselves.
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + sep.size())};
}

// A signed decimal with single underscores between digits, read as far as it
// goes; none when there is no digit or the value leaves the signed 64-bit range.
std::optional<int64_t> parseDecimal(std::string_view& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  auto isDigit = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  if (!isDigit(i)) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  while (isDigit(i)) {
    uint64_t d = static_cast<uint64_t>(text[i++] - '0');
    // Tested before multiplying, so the sum never passes the limit. With limit 9223372036854775807
    // and magnitude 922337203685477580, a next digit 7 is accepted, while 8 lowers the quotient to
    // ...579 and is refused.
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
    // An underscore is consumed only when a digit follows: "1_000" reads as 1000, but "1__0" stops
    // after the 1 and leaves "__0" to the caller.
    if (i + 1 < text.size() && text[i] == '_' && isDigit(i + 1)) ++i;
  }
  text.remove_prefix(i);
  // Negating in unsigned arithmetic lets a magnitude of 2^63 become the smallest int64_t without
  // signed overflow.
  return negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
}

}  // namespace

const BranchEntry& SubtreeEntry::branchEntry() const {
  // kind() is the variant's index cast to the enum, so SubtreeEntryKind must keep the order of the
  // variant's alternatives.
  RAVO_ASSERT(kind() == SubtreeEntryKind::Branch, "not a branch entry");
  return std::get<BranchEntry>(entry_);
}

const EnrEntry& SubtreeEntry::enrEntry() const {
  RAVO_ASSERT(kind() == SubtreeEntryKind::Enr, "not an enr entry");
  return std::get<EnrEntry>(entry_);
}

const LinkEntry& SubtreeEntry::linkEntry() const {
  RAVO_ASSERT(kind() == SubtreeEntryKind::Link, "not a link entry");
  return std::get<LinkEntry>(entry_);
}

bool isValidHash(std::string_view text) {
  // The length is bounded first because the decode below writes into a fixed 32-byte buffer.
  if (base32::decodedLength(text.size()) > kMaxHashBytes) return false;
  std::array<uint8_t, kMaxHashBytes> out;
  return base32::decode(base32::Upper, text, out).status == base32::Status::Success;
}

Bytes decodeHash(std::string_view text) {
  std::array<uint8_t, kMaxHashBytes> out;
  auto r = base32::decode(base32::Upper, text, out);
  RAVO_ASSERT(r.status == base32::Status::Success, "decodeHash of an invalid hash name");
  // A short name fills only part of the buffer, so just the r.count decoded bytes are copied.
  return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.count));
}

DnsDiscResult<RootEntry> parseRootEntry(std::string_view text) {
  if (!text.starts_with(kRootPrefix)) return error("Invalid syntax");
  auto e = splitAt(text.substr(kRootPrefix.size()), " l=");
  if (!e) return error("Invalid syntax");
  auto l = splitAt(e->second, " seq=");
  if (!l) return error("Invalid syntax");
  std::string_view rest = l->second;
  auto seq = parseDecimal(rest);
  constexpr std::string_view kSig = " sig=";
  // parseDecimal has moved `rest` to where the number ended, so " sig=" must follow at once:
  // "seq=1x sig=..." fails here.
  if (!seq || !rest.starts_with(kSig) || rest.size() == kSig.size()) return error("Invalid syntax");
  if (!isValidHash(e->first) || !isValidHash(l->first)) return error("Invalid child");
  auto sig = base64::decode(rest.substr(kSig.size()), base64::Url);
  if (sig.isErr() || sig.value().size() != 65) return error("Invalid signature");
  return ok(RootEntry{std::string(e->first), std::string(l->first),
                      static_cast<uint32_t>(static_cast<uint64_t>(*seq)), std::move(sig.value())});
}

DnsDiscResult<BranchEntry> parseBranchEntry(std::string_view text) {
  if (!text.starts_with(kBranchPrefix) || text.size() == kBranchPrefix.size())
    return error("Invalid syntax");
  BranchEntry branch;
  std::string_view rest = text.substr(kBranchPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    // For the last piece `comma` is npos and substr takes all that remains. "A,B" therefore yields
    // A, then B, and stops.
    std::string_view child = rest.substr(0, comma);
    if (!isValidHash(child)) return error("Invalid child");
    branch.children.emplace_back(child);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ok(std::move(branch));
}

DnsDiscResult<EnrEntry> parseEnrEntry(std::string_view text) {
  if (!text.starts_with(kEnrPrefix) || text.size() == kEnrPrefix.size())
    return error("Invalid syntax");
  auto record = Record::fromBase64(text.substr(kEnrPrefix.size()));
  if (record.isErr()) return error("Invalid signature");
  return ok(EnrEntry{std::move(record.value())});
}

DnsDiscResult<LinkEntry> parseLinkEntry(std::string_view text) {
  if (!text.starts_with(kLinkPrefix)) return error("Invalid syntax");
  auto parts = splitAt(text.substr(kLinkPrefix.size()), "@");
  if (!parts || parts->second.empty()) return error("Invalid syntax");
  // The split is at the first "@", so a later one would stay in the domain.
  auto [keyText, domain] = *parts;
  Bytes keyBytes;
  // This decode overload reports bad text by raising, which is turned into an error result here.
  try {
    keyBytes = base32::decode(base32::Upper, keyText);
  } catch (const Base32Error&) {
    return error("Invalid public key");
  }
  auto key = EthPublicKey::fromRaw(keyBytes);
  if (key.isErr()) return err("Invalid public key: " + key.error());
  return ok(
      LinkEntry{std::string(text.substr(kLinkPrefix.size())), key.value(), std::string(domain)});
}

DnsDiscResult<SubtreeEntry> parseSubtreeEntry(std::string_view text) {
  auto wrap = [](auto parsed) -> DnsDiscResult<SubtreeEntry> {
    if (parsed.isErr()) return err("Invalid syntax: " + parsed.error());
    return ok(SubtreeEntry(std::move(parsed.value())));
  };
  if (text.starts_with(kBranchPrefix)) return wrap(parseBranchEntry(text));
  if (text.starts_with(kEnrPrefix)) return wrap(parseEnrEntry(text));
  if (text.starts_with(kLinkPrefix)) return wrap(parseLinkEntry(text));
  return error("Unexpected subtree entry type");
}

Bytes hashableContent(const RootEntry& root) {
  // Ends before " sig=", as a signature cannot cover itself. The literal has to stay equal to
  // kRootPrefix.
  return toBytes("enrtree-root:v1 e=" + root.eroot + " l=" + root.lroot +
                 " seq=" + std::to_string(root.seqNo));
}

std::vector<EnrEntry> getNodes(const Tree& tree) {
  std::vector<EnrEntry> nodes;
  for (const auto& e : tree.entries)
    if (e.kind() == SubtreeEntryKind::Enr) nodes.push_back(e.enrEntry());
  return nodes;
}

}  // namespace ravo
