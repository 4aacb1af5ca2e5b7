/*
 * Writes a witness as JSON in two forms and reads the first of them back. In the byte form each
 * member is an array of integers holding the value's little-endian bytes; the bigint form uses
 * decimal strings under camel-case keys and has no reader here. Both writers and the reader apply
 * message_id_range_check. The reader refuses field elements of r or more, where
 * deserialize_witness reduces them.
 */
#include "rln/src/protocol/json_forms.h"

#include <algorithm>

namespace ravo::rln {

namespace {

// The order matters: it gives the positions in the array form of a witness, and
// rln_witness_from_json picks the path (3) and the path index (4) by number.
constexpr const char* kFields[] = {"identity_secret", "user_message_limit", "message_id", "path_elements",
                                   "identity_path_index", "x", "external_nullifier"};

// Sorting by key makes the output independent of the order in which callers list the members:
// "external_nullifier" comes first and "x" last.
JsonNode sortedObject(std::vector<std::pair<std::string, JsonNode>> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return JsonNode::object(std::move(members));
}

JsonNode byteArray(std::span<const uint8_t> bytes) {
  JsonNode a = JsonNode::array();
  for (uint8_t b : bytes) a.push(JsonNode::unsignedInteger(b));
  return a;
}

// A string and not a JSON number, because a reader that holds numbers as doubles would round
// anything above 2^53.
JsonNode decimal(const Fr& v) {
  return JsonNode::string(toString(v.value()));
}

ProtocolError jsonError(std::string text) {
  return {ProtocolError::JsonError, std::move(text)};
}

const char* kindName(const JsonNode& n) {
  switch (n.kind()) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Bool:
      return "boolean";
    case JsonNode::Kind::Number:
      return "number";
    case JsonNode::Kind::String:
      return "string";
    case JsonNode::Kind::Array:
      return "array";
    case JsonNode::Kind::Object:
      return "object";
  }
  return "";
}

// The array of bytes under `key`, each an integer 0 to 255.
ProtocolResult<Bytes> bytesOf(const JsonNode& n, const std::string& key) {
  if (!n.isArray())
    return err(jsonError("invalid type at \"" + key + "\": " + kindName(n) + ", expected an array of bytes"));
  Bytes out;
  out.reserve(n.items().size());
  for (size_t i = 0; i < n.items().size(); ++i) {
    const JsonNode& e = n.items()[i];
    // 256 marks an entry as refused until it has parsed. Texts of more than three characters are
    // never parsed, so std::stoul cannot overflow; 256 to 999 do parse and fail the test below.
    unsigned v = 256;
    if (e.isInteger() && !e.text().empty() && e.text()[0] != '-' && e.text().size() <= 3) v = std::stoul(e.text());
    if (v > 255)
      return err(jsonError("invalid value at \"" + key + "\"[" + std::to_string(i) + "]: " + e.toJson() +
                           ", expected an integer from 0 to 255"));
    out.push_back(static_cast<uint8_t>(v));
  }
  return ok(std::move(out));
}

ProtocolResult<Fr> canonical(std::span<const uint8_t> b, const std::string& where) {
  // Only the first 32 bytes are read, and the caller must have made sure they exist: subspan does
  // not check.
  auto v = Fr::fromCanonical(UInt256::fromBytesLE(b.subspan(0, 32)));
  if (!v) return err(jsonError("invalid value at " + where + ": r or more, expected a field element below r"));
  return ok(*v);
}

ProtocolResult<Fr> scalarOf(const JsonNode& n, const std::string& key) {
  auto b = bytesOf(n, key);
  if (b.isErr()) return err(b.error());
  // A longer array passes and its bytes from the 33rd on are ignored.
  if (b.value().size() < 32)
    return err(jsonError("invalid length at \"" + key + "\": " + std::to_string(b.value().size()) +
                         " bytes, expected at least 32"));
  return canonical(b.value(), "\"" + key + "\"");
}

ProtocolResult<std::vector<Fr>> vectorOf(const JsonNode& n, const std::string& key) {
  auto read = bytesOf(n, key);
  if (read.isErr()) return err(read.error());
  const Bytes& b = read.value();
  if (b.size() < 8)
    return err(jsonError("invalid length at \"" + key + "\": " + std::to_string(b.size()) +
                         " bytes, expected at least the 8-byte count"));
  uint64_t count = 0;
  for (int i = 7; i >= 0; --i) count = (count << 8) | b[i];
  // The size test above keeps b.size() - 8 from wrapping, and dividing avoids an overflow of 32 *
  // count. With 72 bytes, (72 - 8) / 32 = 2, so a count of 3 is refused before the reserve.
  if (count > (b.size() - 8) / 32)
    return err(jsonError("invalid length at \"" + key + "\": a count of " + std::to_string(count) +
                         " elements in " + std::to_string(b.size()) + " bytes"));
  std::vector<Fr> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    auto v = canonical(std::span(b).subspan(8 + 32 * i, 32), "\"" + key + "\"[" + std::to_string(i) + "]");
    if (v.isErr()) return err(v.error());
    out.push_back(v.value());
  }
  return ok(std::move(out));
}

}  // namespace

ProtocolResult<JsonNode> rln_witness_to_json(const RLNWitnessInput& w) {
  auto check = message_id_range_check(w.message_id, w.user_message_limit);
  if (check.isErr()) return err(check.error());
  Bytes path;
  // The path starts with the 8-byte count that vectorOf expects, so 20 elements become one flat
  // array of 8 + 640 = 648 integers.
  for (int i = 0; i < 8; ++i) path.push_back(static_cast<uint8_t>(uint64_t(w.path_elements.size()) >> (8 * i)));
  for (const auto& e : w.path_elements) {
    auto b = e.toBytesLE();
    path.insert(path.end(), b.begin(), b.end());
  }
  auto scalar = [](const Fr& v) { return byteArray(v.toBytesLE()); };
  return ok(sortedObject({{"identity_secret", scalar(w.identity_secret)},
                          {"user_message_limit", scalar(w.user_message_limit)},
                          {"message_id", scalar(w.message_id)},
                          {"path_elements", byteArray(path)},
                          {"identity_path_index", byteArray(w.identity_path_index)},
                          {"x", scalar(w.x)},
                          {"external_nullifier", scalar(w.external_nullifier)}}));
}

ProtocolResult<JsonNode> rln_witness_to_bigint_json(const RLNWitnessInput& w) {
  auto check = message_id_range_check(w.message_id, w.user_message_limit);
  if (check.isErr()) return err(check.error());
  JsonNode path = JsonNode::array(), index = JsonNode::array();
  for (const auto& e : w.path_elements) path.push(decimal(e));
  for (uint8_t b : w.identity_path_index) index.push(JsonNode::string(std::to_string(b)));
  return ok(sortedObject({{"identitySecret", decimal(w.identity_secret)},
                          {"userMessageLimit", decimal(w.user_message_limit)},
                          {"messageId", decimal(w.message_id)},
                          {"pathElements", std::move(path)},
                          {"identityPathIndex", std::move(index)},
                          {"x", decimal(w.x)},
                          {"externalNullifier", decimal(w.external_nullifier)}}));
}

ProtocolResult<RLNWitnessInput> rln_witness_from_json(const JsonNode& json) {
  const JsonNode* fields[7];
  // An object is read by key, and keys outside kFields are not looked at; an array must have
  // exactly seven items. The pointers gathered here point into `json`.
  if (json.isObject()) {
    for (int i = 0; i < 7; ++i) {
      fields[i] = json.find(kFields[i]);
      if (!fields[i])
        return err(jsonError(std::string("missing key \"") + kFields[i] +
                             "\", expected field identifier of struct RLNWitnessInput"));
    }
  } else if (json.isArray() && json.items().size() == 7) {
    for (int i = 0; i < 7; ++i) fields[i] = &json.items()[i];
  } else {
    return err(jsonError(std::string("invalid type: ") + kindName(json) +
                         (json.isArray() ? " of " + std::to_string(json.items().size()) + " elements" : "") +
                         ", expected struct RLNWitnessInput"));
  }
  RLNWitnessInput w;
  // Runs parallel to kFields. The null entries are the two vector members, which the loop skips
  // and the code after it reads.
  Fr* scalars[] = {&w.identity_secret, &w.user_message_limit, &w.message_id, nullptr, nullptr, &w.x,
                   &w.external_nullifier};
  for (int i : {0, 1, 2, 5, 6}) {
    auto v = scalarOf(*fields[i], kFields[i]);
    if (v.isErr()) return err(v.error());
    *scalars[i] = v.value();
  }
  auto path = vectorOf(*fields[3], kFields[3]);
  if (path.isErr()) return err(path.error());
  w.path_elements = std::move(path.value());
  auto index = bytesOf(*fields[4], kFields[4]);
  if (index.isErr()) return err(index.error());
  w.identity_path_index = std::move(index.value());
  // Comes last, so a malformed path is reported ahead of a message id above the limit;
  // deserialize_witness tests them the other way round.
  auto check = message_id_range_check(w.message_id, w.user_message_limit);
  if (check.isErr()) return err(check.error());
  return ok(std::move(w));
}

}  // namespace ravo::rln
