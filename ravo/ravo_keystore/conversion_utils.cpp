/*
 * Turns keystore memberships into JSON trees, reads the decrypted JSON back, and packs byte
 * sequences into flat buffers and numbers for the prover. Reading starts in decode, which parses
 * the text, checks the top value and hands an object to membershipOf; that fetches the fields
 * through small readers which are told the parent's path. A reader that meets a bad value throws
 * Failure with the path, and decode catches it and returns an error value. Writer and reader share
 * the member names, so a name changed in toJson must change in membershipOf as well.
 */
#include "ravo/ravo_keystore/conversion_utils.h"

#include <charconv>

#include "foundation/serialization.h"

namespace ravo::keystore {

JsonNode toJson(ByteView bytes) {
  JsonNode a = JsonNode::array();
  // Bytes 00 ff become [0,255], the form bytesOf reads back.
  for (uint8_t b : bytes) a.push(JsonNode::integer(b));
  return a;
}

JsonNode toJson(const MembershipContract& c) {
  return JsonNode::object(
      {{"chainId", JsonNode::string(c.chainId)}, {"address", JsonNode::string(c.address)}});
}

JsonNode toJson(const IdentityCredential& c) {
  return JsonNode::object({{"idTrapdoor", toJson(c.idTrapdoor)},
                           {"idNullifier", toJson(c.idNullifier)},
                           {"idSecretHash", toJson(c.idSecretHash)},
                           {"idCommitment", toJson(c.idCommitment)}});
}

JsonNode toJson(const KeystoreMembership& m) {
  return JsonNode::object({{"membershipContract", toJson(m.membershipContract)},
                           {"treeIndex", JsonNode::unsignedInteger(m.treeIndex)},
                           {"identityCredential", toJson(m.identityCredential)},
                           {"userMessageLimit", JsonNode::unsignedInteger(m.userMessageLimit)}});
}

JsonNode toJson(const std::optional<KeystoreMembership>& m) {
  // decode reads this null as success without a membership, so an absent value survives the round
  // trip.
  return m ? toJson(*m) : JsonNode();
}

namespace {

// A reading failure: its message, which names the path of the value.
struct Failure {
  std::string msg;
};

enum class JKind : uint8_t { JNull, JBool, JInt, JFloat, JString, JObject, JArray };
// Indexed by the value of JKind, so both lists must keep the same order.
constexpr const char* kKindNames[] = {"JNull",   "JBool",   "JInt",  "JFloat",
                                      "JString", "JObject", "JArray"};

JKind kindOf(const JsonNode& n) {
  switch (n.kind()) {
    case JsonNode::Kind::Null:
      return JKind::JNull;
    case JsonNode::Kind::Bool:
      return JKind::JBool;
    case JsonNode::Kind::Number:
      // JSON has one number kind; splitting it lets 1.5 be refused where an integer is wanted.
      return n.isInteger() ? JKind::JInt : JKind::JFloat;
    case JsonNode::Kind::String:
      return JKind::JString;
    case JsonNode::Kind::Array:
      return JKind::JArray;
    case JsonNode::Kind::Object:
      return JKind::JObject;
  }
  return JKind::JNull;
}

// Fails unless the value is of one of `accepted` (listed in the names' order).
void expectKind(const JsonNode& n, std::initializer_list<JKind> accepted, const std::string& path) {
  JKind k = kindOf(n);
  for (JKind a : accepted)
    if (a == k) return;
  // The opening brace already counts as one character, so the size test below puts a comma before
  // each name but the first: "{JNull, JObject".
  std::string set = "{";
  for (JKind a : accepted) set += std::string(set.size() > 1 ? ", " : "") + kKindNames[size_t(a)];
  throw Failure{"Incorrect JSON kind. Wanted '" + set + "}' in '" + path + "' but got '" +
                kKindNames[size_t(k)] + "'."};
}

// The member, failing with its path when it is missing; a parent that is not
// an object has none.
const JsonNode& memberOf(const JsonNode& obj, const char* name, const std::string& parent) {
  const JsonNode* n = obj.isObject() ? obj.find(name) : nullptr;
  if (!n) throw Failure{"key not found: " + parent + "." + name};
  return *n;
}

std::string textOf(const JsonNode& obj, const char* name, const std::string& parent) {
  const JsonNode& n = memberOf(obj, name, parent);
  expectKind(n, {JKind::JNull, JKind::JString}, parent + "." + name);
  // A JSON null reads as empty text, whereas a missing member has already failed in memberOf.
  return n.isNull() ? std::string() : n.text();
}

// An integer or a decimal string, in 0 .. 2^64 - 1.
uint64_t unsignedOf(const JsonNode& obj, const char* name, const std::string& parent) {
  const std::string path = parent + "." + name;
  const JsonNode& n = memberOf(obj, name, parent);
  expectKind(n, {JKind::JInt, JKind::JString}, path);
  const std::string& t = n.text();
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it can't use, so without the end test "12a" would read
  // as 12. It takes no minus sign for an unsigned type, so the number -1 fails here too and is
  // reported as out of range below.
  if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) return v;
  if (n.isString()) throw Failure{"invalid unsigned integer at " + path + ": '" + t + "'"};
  throw Failure{"value out of range at " + path};
}

Bytes bytesOf(const JsonNode& obj, const char* name, const std::string& parent) {
  const std::string path = parent + "." + name;
  const JsonNode& n = memberOf(obj, name, parent);
  expectKind(n, {JKind::JArray}, path);
  Bytes out;
  out.reserve(n.items().size());
  for (size_t i = 0; i < n.items().size(); ++i) {
    const JsonNode& e = n.items()[i];
    const std::string at = path + "[" + std::to_string(i) + "]";
    expectKind(e, {JKind::JInt}, at);
    unsigned v = 0;
    const std::string& t = e.text();
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // -1 fails the parse, 256 fails the range test. An empty array passes and gives empty bytes,
    // as the length is not checked here.
    if (ec != std::errc() || end != t.data() + t.size() || v > 255)
      throw Failure{"value out of range at " + at};
    out.push_back(uint8_t(v));
  }
  return out;
}

KeystoreMembership membershipOf(const JsonNode& top) {
  KeystoreMembership m;
  const JsonNode* contract = top.find("membershipContract");
  // Stands in for a missing object, so that the ordinary readers report it: without
  // identityCredential the failure reads "key not found: .identityCredential.idTrapdoor".
  static const JsonNode kNull;
  const JsonNode& c = contract ? *contract : kNull;
  m.membershipContract.chainId = textOf(c, "chainId", ".membershipContract");
  m.membershipContract.address = textOf(c, "address", ".membershipContract");
  // The empty parent gives the path ".treeIndex", in line with the leading dot of the nested
  // paths.
  m.treeIndex = unsignedOf(top, "treeIndex", "");
  const JsonNode* identity = top.find("identityCredential");
  const JsonNode& id = identity ? *identity : kNull;
  m.identityCredential.idTrapdoor = bytesOf(id, "idTrapdoor", ".identityCredential");
  m.identityCredential.idNullifier = bytesOf(id, "idNullifier", ".identityCredential");
  m.identityCredential.idSecretHash = bytesOf(id, "idSecretHash", ".identityCredential");
  m.identityCredential.idCommitment = bytesOf(id, "idCommitment", ".identityCredential");
  m.userMessageLimit = unsignedOf(top, "userMessageLimit", "");
  return m;
}

}  // namespace

Result<std::optional<KeystoreMembership>, AppKeystoreError> decode(ByteView plaintext) {
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  JsonNode top;
  try {
    top = JsonNode::parse(text);
  } catch (const JsonReaderError& e) {
    // Named, not quoted: the text is the decrypted secret.
    return err(
        AppKeystoreError{AppKeystoreErrorKind::JsonCodecError,
                         "error during decoding credentials: " + e.formatMsg("credentials")});
  }
  try {
    // The top value has the empty path. An array here fails with JArray as the kind it got.
    expectKind(top, {JKind::JNull, JKind::JObject}, "");
    if (top.isNull()) return ok(std::optional<KeystoreMembership>());
    return ok(std::optional<KeystoreMembership>(membershipOf(top)));
  } catch (const Failure& f) {
    return err(AppKeystoreError{AppKeystoreErrorKind::OsSpecificError,
                                "error in conversion_utils decode: " + f.msg});
  }
}

Bytes serialize(std::span<const Bytes> seqs) {
  Bytes out;
  // The lengths of the sequences are not written: two of 32 bytes give 8 + 64 = 72 bytes, the
  // first of them 2.
  auto count = toBytesLE(uint64_t(seqs.size()));
  out.insert(out.end(), count.begin(), count.end());
  for (const auto& s : seqs) out.insert(out.end(), s.begin(), s.end());
  return out;
}

UInt256 toUInt256(ByteView bytes) {
  // The clamp keeps subspan within bounds for short input and ignores whatever follows byte 32.
  return UInt256::fromBytesLE(bytes.subspan(0, std::min<size_t>(bytes.size(), 32)));
}

MembershipIndex toMembershipIndex(const UInt256& v) {
  // The words run from the lowest up, so 2^64 + 5 yields 5; the higher words are dropped without
  // an error.
  return v.words[0];
}

}  // namespace ravo::keystore
