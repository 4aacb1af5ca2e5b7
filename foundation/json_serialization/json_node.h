// `JsonNode`: a JSON document as a value tree, for the texts that are built or
// inspected as a whole rather than read into a record: null, a boolean, a
// number, a string, an array or an object. A number keeps its text as written,
// so an integer beyond 64 bits prints back unchanged, and says whether it is an
// integer; an object keeps its members in insertion order (a name may repeat;
// lookups find the first).
//
// `parse` reads through the JSON lexer under a reader configuration (nesting
// depth 512 by default) and raises the reader's positioned `JsonReaderError`;
// `toJson` prints compactly with the writer's string escapes.
//
// Plain value: copy it freely; it belongs to whoever holds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json_serialization/lexer.h"

namespace ravo {

class JsonNode {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  JsonNode() = default;
  static JsonNode boolean(bool v);
  // A number from its JSON text ("12", "-3.5e2"); the text is not checked.
  static JsonNode number(std::string text);
  static JsonNode integer(int64_t v) { return number(std::to_string(v)); }
  static JsonNode unsignedInteger(uint64_t v) { return number(std::to_string(v)); }
  static JsonNode string(std::string v);
  static JsonNode array(std::vector<JsonNode> items = {});
  static JsonNode object(std::vector<std::pair<std::string, JsonNode>> members = {});

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isObject() const { return kind_ == Kind::Object; }
  bool isString() const { return kind_ == Kind::String; }
  bool isNumber() const { return kind_ == Kind::Number; }
  // A number without fraction or exponent.
  bool isInteger() const;
  bool boolValue() const { return bool_; }
  // The string's value, or the number's text.
  const std::string& text() const { return text_; }

  const std::vector<JsonNode>& items() const { return items_; }
  std::vector<JsonNode>& items() { return items_; }
  const std::vector<std::pair<std::string, JsonNode>>& members() const { return members_; }
  std::vector<std::pair<std::string, JsonNode>>& members() { return members_; }
  // The first member named exactly `key`, or null.
  const JsonNode* find(std::string_view key) const;
  void add(std::string key, JsonNode value) { members_.emplace_back(std::move(key), std::move(value)); }
  void push(JsonNode value) { items_.push_back(std::move(value)); }

  std::string toJson() const;
  static JsonNode parse(std::string_view text, const JsonReaderConf& conf = defaultJsonReaderConf);

  friend bool operator==(const JsonNode&, const JsonNode&) = default;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<JsonNode> items_;
  std::vector<std::pair<std::string, JsonNode>> members_;
};

}  // namespace ravo
