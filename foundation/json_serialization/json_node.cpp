/*
 * Builds trees of JSON values, reads them from text and writes them back. Each node carries a kind
 * that says which of its fields counts; numbers and strings share `text_`, so the kind alone
 * decides how that text is written. `parse` hands a reader to `readNode`, which calls itself for
 * nested values, and then finishes the reader; `toJson` walks the tree the same way with `print`.
 */
#include "foundation/json_serialization/json_node.h"

#include "foundation/json_serialization/reader.h"
#include "foundation/json_serialization/writer.h"

namespace ravo {

JsonNode JsonNode::boolean(bool v) {
  JsonNode n;
  n.kind_ = Kind::Bool;
  n.bool_ = v;
  return n;
}

// The text must already be a valid JSON number, since `print` writes it out exactly as stored; no
// digits are lost to a numeric type.
JsonNode JsonNode::number(std::string text) {
  JsonNode n;
  n.kind_ = Kind::Number;
  n.text_ = std::move(text);
  return n;
}

JsonNode JsonNode::string(std::string v) {
  JsonNode n;
  n.kind_ = Kind::String;
  n.text_ = std::move(v);
  return n;
}

JsonNode JsonNode::array(std::vector<JsonNode> items) {
  JsonNode n;
  n.kind_ = Kind::Array;
  n.items_ = std::move(items);
  return n;
}

JsonNode JsonNode::object(std::vector<std::pair<std::string, JsonNode>> members) {
  JsonNode n;
  n.kind_ = Kind::Object;
  n.members_ = std::move(members);
  return n;
}

// Judges the spelling, not the value: "100" is an integer, while "1e2" and "100.0" are not.
bool JsonNode::isInteger() const {
  return kind_ == Kind::Number && text_.find_first_of(".eE") == std::string::npos;
}

// Searches in member order, so the first of several equal keys wins. The pointer leads into this
// node and must not outlive it or a change to its members.
const JsonNode* JsonNode::find(std::string_view key) const {
  for (const auto& [k, v] : members_)
    if (k == key) return &v;
  return nullptr;
}

namespace {

void print(const JsonNode& n, OutputStream& out) {
  switch (n.kind()) {
    case JsonNode::Kind::Null:
      out.write("null");
      break;
    case JsonNode::Kind::Bool:
      out.write(n.boolValue() ? "true" : "false");
      break;
    case JsonNode::Kind::Number:
      out.write(n.text());
      break;
    case JsonNode::Kind::String:
      writeJsonString(out, n.text());
      break;
    case JsonNode::Kind::Array:
      out.write('[');
      for (size_t i = 0; i < n.items().size(); ++i) {
        if (i) out.write(',');
        print(n.items()[i], out);
      }
      out.write(']');
      break;
    case JsonNode::Kind::Object:
      out.write('{');
      for (size_t i = 0; i < n.members().size(); ++i) {
        if (i) out.write(',');
        writeJsonString(out, n.members()[i].first);
        out.write(':');
        print(n.members()[i].second, out);
      }
      out.write('}');
      break;
  }
}

JsonNode readNode(JsonReader& r) {
  switch (r.tokKind()) {
    case JsonValueKind::String:
      return JsonNode::string(r.parseString());
    case JsonValueKind::Number: {
      std::string text;
      r.scanNumber(text);
      // The scanning and walking calls leave their errors in the reader, so each is followed by
      // this test before its result is used.
      if (r.isErr()) r.raiseUnexpectedValue(errorText(r.err));
      return JsonNode::number(std::move(text));
    }
    case JsonValueKind::Bool:
      return JsonNode::boolean(r.parseBool());
    case JsonValueKind::Null:
      r.parseNull();
      return {};
    case JsonValueKind::Array: {
      JsonNode n = JsonNode::array();
      r.walkArray([&] { n.push(readNode(r)); });
      if (r.isErr()) r.raiseUnexpectedValue(errorText(r.err));
      return n;
    }
    case JsonValueKind::Object: {
      JsonNode n = JsonNode::object();
      r.walkObject([&] {
        std::string key = r.parseString();
        // The colon has to be consumed before `readNode` may look at the value's first token.
        r.scanColon();
        if (r.isErr()) r.raiseUnexpectedValue(errorText(r.err));
        n.add(std::move(key), readNode(r));
      });
      if (r.isErr()) r.raiseUnexpectedValue(errorText(r.err));
      return n;
    }
  }
  return {};
}

}  // namespace

std::string JsonNode::toJson() const {
  OutputStream out;
  print(*this, out);
  return out.getOutput<std::string>();
}

JsonNode JsonNode::parse(std::string_view text, const JsonReaderConf& conf) {
  JsonReader r(unsafeMemoryInput(text), {}, conf);
  JsonNode n = readNode(r);
  r.finish();
  return n;
}

}  // namespace ravo
