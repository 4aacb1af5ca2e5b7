/*
 * Builds, signs, parses, verifies and prints node records. Building flows from the pair helpers
 * through makeEnrAux, which adds the identity pairs, to makeEnrRaw, which signs and encodes;
 * update skips makeEnrAux because an existing record already holds those pairs. Parsing narrows
 * from URI to base64 to bytes, and only Record::fromBytes checks the content. A Record carries its
 * pairs and its encoding side by side, so whatever changes one must replace the other too.
 */
#include "discovery/eth/p2p/discoveryv5/enr.h"

#include <algorithm>
#include <cctype>

#include "discovery/eth/rlp.h"
#include "discovery/eth/rlp/default_writer.h"
#include "foundation/base64.h"
#include "foundation/errors.h"

namespace ravo {

namespace {

bool isPredefined(std::string_view key) {
  return std::find(std::begin(PreDefinedKeys), std::end(PreDefinedKeys), key) !=
         std::end(PreDefinedKeys);
}

// The signed content of received bytes is the list of the record's elements
// after the signature, exactly as received (even where the signer's encoding
// of a value differs from ours). Those elements lie together in the input, so
// the list is hashed in place: its prefix, then them.
Hash32 signedContentHash(ByteView bytes, size_t start, size_t end) {
  // For example, 120 bytes of elements get the two-byte list prefix f8 78, and the hash then
  // covers 122 bytes. The signature's own bytes lie before start and stay out of it.
  RlpHead head;
  size_t n = encodePrefix(head, end - start, rlpListBase);
  Keccak256Context ctx;
  ctx.update(ByteView(head.data(), n));
  ctx.update(bytes.subspan(start, end - start));
  return ctx.finish();
}

}  // namespace

bool hasPredefinedKey(const std::vector<FieldPair>& pairs) {
  return std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return isPredefined(p.key); });
}

// The first search is linear, so it finds an equal key even when the pairs are not sorted, as in a
// parsed record. Replacing in place keeps the pair's position.
void insert(std::vector<FieldPair>& pairs, FieldPair pair) {
  auto same = std::find_if(pairs.begin(), pairs.end(),
                           [&](const FieldPair& p) { return p.key == pair.key; });
  if (same != pairs.end()) {
    *same = std::move(pair);
    return;
  }
  // With sorted keys id, secp256k1, udp, a new "ip" lands before secp256k1, the first key not less
  // than it.
  auto at = std::lower_bound(pairs.begin(), pairs.end(), pair.key,
                             [](const FieldPair& p, const std::string& k) { return p.key < k; });
  pairs.insert(at, std::move(pair));
}

void insert(std::vector<FieldPair>& pairs, const std::vector<FieldPair>& more) {
  // Pairs go in one by one, so when a key occurs twice in more, the later value wins.
  for (const auto& p : more) insert(pairs, p);
}

void insertAddress(std::vector<FieldPair>& pairs, std::optional<IpAddress> ip,
                   std::optional<uint16_t> tcpPort, std::optional<uint16_t> udpPort) {
  // An IPv6 address goes under its own key, so an "ip" pair already present stays, and the reverse
  // holds too. The ports use the same "tcp" and "udp" keys for both families.
  if (ip) {
    if (ip->family == AddressFamily::IPv6)
      insert(pairs, {"ip6", Field::ofBytes(Bytes(ip->address_v6.begin(), ip->address_v6.end()))});
    else
      insert(pairs, {"ip", Field::ofBytes(Bytes(ip->address_v4.begin(), ip->address_v4.end()))});
  }
  if (tcpPort) insert(pairs, {"tcp", Field::ofNum(*tcpPort)});
  if (udpPort) insert(pairs, {"udp", Field::ofNum(*udpPort)});
}

EnrResult<Bytes> makeEnrRaw(uint64_t seqNum, const EthPrivateKey& key,
                            const std::vector<FieldPair>& pairs) {
  // The count is of list items: one for the sequence number and two for each pair. Four pairs give
  // 9 signed items, and 10 in the record, where the signature comes first.
  RlpWriter content = initRlpList(2 * pairs.size() + 1);
  appendContent(content, seqNum, pairs);
  EthSignatureNR sig = signNR(key, ByteView(content.finish()));
  RlpWriter w = initRlpList(2 * pairs.size() + 2);
  w.writeBlob(ByteView(sig.toRaw()));
  // The same seqNum and pairs, in the same order, must be written here as were signed above, or
  // the signature would not match the record.
  appendContent(w, seqNum, pairs);
  Bytes raw = w.take();
  // The limit applies to the finished encoding, signature and list prefix included, so it can only
  // be tested here.
  if (raw.size() > maxEnrSize) return err(std::string("Record exceeds maximum size"));
  return ok(std::move(raw));
}

EnrResult<Record> makeEnrAux(uint64_t seqNum, std::string_view scheme, const EthPrivateKey& key,
                             std::vector<FieldPair> pairs) {
  EthPublicKey pub = key.toPublicKey();
  auto compressed = pub.toRawCompressed();
  // Both inserts replace a pair of the same key, so the record names the key that signs it,
  // whatever the caller passed.
  insert(pairs, {"id", Field::ofString(std::string(scheme))});
  insert(pairs, {"secp256k1", Field::ofBytes(Bytes(compressed.begin(), compressed.end()))});
  auto raw = makeEnrRaw(seqNum, key, pairs);
  if (raw.isErr()) return err(std::move(raw.error()));
  return ok(Record{seqNum, std::move(pairs), std::move(raw.value()), pub});
}

EnrResult<Record> Record::init(uint64_t seqNum, const EthPrivateKey& key,
                               std::optional<IpAddress> ip, std::optional<uint16_t> tcpPort,
                               std::optional<uint16_t> udpPort,
                               const std::vector<FieldPair>& extraFields) {
  // Checked before anything is inserted, because insert would otherwise let an extra pair silently
  // replace an address or port set from the arguments.
  RAVO_ASSERT(!hasPredefinedKey(extraFields), "Predefined key in custom pairs");
  std::vector<FieldPair> pairs;
  insertAddress(pairs, ip, tcpPort, udpPort);
  insert(pairs, extraFields);
  return makeEnrAux(seqNum, "v4", key, std::move(pairs));
}

EnrResult<Record> Record::fromBytes(ByteView bytes) {
  // Tested before any decoding, so oversized input costs no parsing or signature work.
  if (bytes.size() > maxEnrSize) return err(std::string("Record exceeds maximum size"));
  Rlp r(bytes);
  if (!r.isList()) return err(std::string("Record does not contain valid RLP list"));
  Record rec;
  Bytes sigBytes;
  std::optional<std::string> scheme;
  std::optional<Bytes> keyBytes;
  size_t contentStart = 0, contentEnd = 0;
  try {
    size_t items = r.listLen();
    // Signature and sequence number make two items and each pair adds two, so a valid count is
    // even. The minimum of 4 admits one pair; the checks after the loop still demand both "id" and
    // "secp256k1".
    if (items < 4 || items % 2 != 0) return err(std::string("Wrong RLP list length"));
    // Taken while the reader is still at the outer list, before enterList moves it to the first
    // element.
    contentEnd = r.item().end;
    r.enterList();
    sigBytes = r.read<Bytes>();
    // The reader now stands just past the signature, which is where the signed content begins.
    contentStart = r.position();
    rec.seqNum = r.read<uint64_t>();
    // Ten items give (10 - 2) / 2 = 4 passes, each reading one key and one value.
    for (size_t i = 0; i < (items - 2) / 2; ++i) {
      auto key = r.read<std::string>();
      // Lookups return the first match, so a second pair with the same key would be signed yet
      // never seen by them.
      if (rec.find(key) != nullptr) return err(std::string("Duplicate key in ENR"));
      Field f;
      // Known keys are read with a fixed type, so the typed getters later find the kind they
      // expect. Other keys keep whatever shape they arrive in, blob or list.
      if (key == "id") {
        f = Field::ofString(r.read<std::string>());
        scheme = f.str;
      } else if (key == "secp256k1") {
        f = Field::ofBytes(r.read<Bytes>());
        keyBytes = f.bytes;
      } else if (key == "tcp" || key == "udp" || key == "tcp6" || key == "udp6") {
        f = Field::ofNum(r.read<uint16_t>());
      } else if (r.isBlob()) {
        f = Field::ofBytes(r.read<Bytes>());
      } else {
        // rawElement leaves the reader where it is, so skipElem is needed to reach the next key.
        // The list is kept encoded, and appendContent can write it back unchanged.
        ByteView raw = r.rawElement();
        f = Field::ofList(Bytes(raw.begin(), raw.end()));
        r.skipElem();
      }
      rec.pairs.push_back({std::move(key), std::move(f)});
    }
  } catch (const RlpError&) {
    // Reads that throw on malformed or wrongly typed elements all end here, so callers see an
    // error text and no exception.
    return err(std::string("Invalid RLP list"));
  }
  if (!scheme || scheme->empty()) return err(std::string("No id k:v pair in the ENR"));
  if (*scheme != "v4") return err(std::string("Unknown Identity Scheme"));
  if (!keyBytes) return err(std::string("No secp256k1 k:v pair in the ENR"));
  // The public key comes from the record itself: a good signature proves that the holder of that
  // key signed it, not who the holder is.
  auto pub = EthPublicKey::fromRaw(*keyBytes);
  if (pub.isErr()) return err(std::move(pub.error()));
  auto sig = EthSignatureNR::fromRaw(sigBytes);
  if (sig.isErr()) return err(std::move(sig.error()));
  if (!verify(sig.value(), signedContentHash(bytes, contentStart, contentEnd), pub.value()))
    return err(std::string("Signature verfication failed"));
  // The received bytes are kept rather than re-encoded, so the signature stays valid for them and
  // passing the record on changes nothing.
  rec.raw.assign(bytes.begin(), bytes.end());
  rec.publicKey = pub.value();
  return ok(std::move(rec));
}

EnrResult<Record> Record::fromBase64(std::string_view text) {
  auto bytes = base64::decode(text, base64::Url);
  if (bytes.isErr()) return err(std::string("Base64 decoding error"));
  return fromBytes(bytes.value());
}

EnrResult<Record> Record::fromURI(std::string_view text) {
  constexpr std::string_view prefix = "enr:";
  if (!text.starts_with(prefix)) return err(std::string("Invalid URI prefix"));
  return fromBase64(text.substr(prefix.size()));
}

namespace {
// Assigns only after a successful parse, which is what leaves the caller's record as it was on
// failure.
bool fill(Record& record, EnrResult<Record> parsed) {
  if (parsed.isErr()) return false;
  record = std::move(parsed.value());
  return true;
}
}  // namespace

bool fromBytes(Record& record, ByteView bytes) {
  return fill(record, Record::fromBytes(bytes));
}

bool fromBase64(Record& record, std::string_view text) {
  return fill(record, Record::fromBase64(text));
}

bool fromURI(Record& record, std::string_view text) {
  return fill(record, Record::fromURI(text));
}

std::string toBase64(const Record& record) {
  return base64::encode(record.raw, base64::Url);
}

std::string toURI(const Record& record) {
  return "enr:" + toBase64(record);
}

EnrResult<void> update(Record& record, const EthPrivateKey& key, std::optional<IpAddress> ip,
                       std::optional<uint16_t> tcpPort, std::optional<uint16_t> udpPort,
                       const std::vector<FieldPair>& extraFields,
                       const std::vector<std::string>& dropKeys) {
  RAVO_ASSERT(!hasPredefinedKey(extraFields), "Predefined key in custom pairs");
  RAVO_ASSERT(std::none_of(dropKeys.begin(), dropKeys.end(), isPredefined),
              "Predefined key in custom pairs");
  auto current = record.getPublicKey();
  // The key must match because neither "secp256k1" nor publicKey is rewritten below; signing with
  // another key would give a record that fails its own verification.
  if (!current || !(*current == key.toPublicKey()))
    return err(std::string("Public key does not correspond with given private key"));
  // All edits go to a copy, so an error further down leaves the record as it was.
  std::vector<FieldPair> pairs = record.pairs;
  // Dropping comes before inserting, so a key named in both dropKeys and extraFields ends up
  // present with its new value.
  std::erase_if(pairs, [&](const FieldPair& p) {
    return std::find(dropKeys.begin(), dropKeys.end(), p.key) != dropKeys.end();
  });
  insertAddress(pairs, ip, tcpPort, udpPort);
  insert(pairs, extraFields);
  // Adding 1 to the maximum would wrap to 0, and the record would look older than the one it
  // replaces.
  if (record.seqNum == UINT64_MAX) return err(std::string("Maximum sequence number reached"));
  auto raw = makeEnrRaw(record.seqNum + 1, key, pairs);
  if (raw.isErr()) return err(std::move(raw.error()));
  // Nothing can return an error from here on, so number, pairs and encoding change together.
  record.seqNum += 1;
  record.pairs = std::move(pairs);
  record.raw = std::move(raw.value());
  return ok();
}

namespace {
std::string upperHex(ByteView bytes) {
  std::string h = toHex(bytes);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

// "ip" and "ip6" as addresses when they have their lengths.
std::string valueText(const Record& record, const FieldPair& pair) {
  // Stays empty when the value has another length or is not a byte field, which selects the
  // "(Invalid) " form at the end.
  std::optional<IpAddress> ip;
  if (pair.key == "ip") {
    if (auto v4 = record.tryGet<std::array<uint8_t, 4>>("ip"))
      ip = IpAddress{AddressFamily::IPv4, *v4, {}};
  } else if (pair.key == "ip6") {
    if (auto v6 = record.tryGet<std::array<uint8_t, 16>>("ip6"))
      ip = IpAddress{AddressFamily::IPv6, {}, *v6};
  } else {
    return toString(pair.value);
  }
  return ip ? toString(*ip) : "(Invalid) " + toString(pair.value);
}
}  // namespace

std::string toString(const Field& field) {
  switch (field.kind) {
    case FieldKind::kString:
      return "\"" + field.str + "\"";
    case FieldKind::kNum:
      return std::to_string(field.num);
    case FieldKind::kBytes:
      return "0x" + upperHex(field.bytes);
    case FieldKind::kList:
      return "(Raw RLP list) 0x" + upperHex(field.bytes);
  }
  // Reached only if kind holds a value outside the four enumerators.
  return "";
}

std::string toString(const Record& record) {
  std::string out = "(" + std::to_string(record.seqNum);
  for (const auto& pair : record.pairs) out += ", " + pair.key + ": " + valueText(record, pair);
  return out + ")";
}

const FieldPair* Record::find(std::string_view key) const {
  for (const auto& p : pairs)
    if (p.key == key) return &p;
  return nullptr;
}

std::optional<EthPublicKey> Record::getPublicKey() const {
  auto bytes = get<Bytes>("secp256k1");
  const FieldPair* p = find("secp256k1");
  // A good result from get means the key exists, so p is not null when it is read. The kind test
  // is still needed because get<Bytes> accepts a list's encoding as well.
  if (bytes.isErr() || p->value.kind != FieldKind::kBytes) return std::nullopt;
  auto key = EthPublicKey::fromRaw(bytes.value());
  if (key.isErr()) return std::nullopt;
  return key.value();
}

PredefinedFields fromRecord(const Record& record) {
  auto id = record.get<std::string>("id");
  // Fails for a default-constructed Record, or if "id" is not a text field.
  RAVO_ASSERT(id.isOk(), "Record must always have id field");
  PredefinedFields f;
  f.id = id.value();
  // These reads turn a missing key, another kind and another length alike into an empty optional.
  f.secp256k1 = record.tryGet<std::array<uint8_t, 33>>("secp256k1");
  f.ip = record.tryGet<std::array<uint8_t, 4>>("ip");
  f.ip6 = record.tryGet<std::array<uint8_t, 16>>("ip6");
  f.tcp = record.tryGet<uint16_t>("tcp");
  f.udp = record.tryGet<uint16_t>("udp");
  f.tcp6 = record.tryGet<uint16_t>("tcp6");
  f.udp6 = record.tryGet<uint16_t>("udp6");
  return f;
}

}  // namespace ravo
