/*
 * Emits JSON tokens straight to the stream and tracks what may come next. `containerEmpty_`
 * describes only the innermost open container and decides on commas, while `wantName_` alternates
 * inside an object: `writeName` clears it and `endElement` sets it again after the value. Calls
 * out of that order end in `raiseAssert`.
 */
#include "foundation/json_serialization/writer.h"

#include <array>

namespace ravo {

namespace {

// For each byte: 0 when it is written as it is, else the letter of its
// two-byte escape, or 'u' for the six-byte \u00XX form.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  // Marks all control bytes first, then the lines below replace those with a short escape. Bytes
  // from 0x80 up stay 0, so UTF-8 passes through unchanged.
  for (int b = 0; b < 0x20; ++b) t[b] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

void writeJsonString(OutputStream& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.write('"');
  // Start of the bytes not yet written. For a"b the quote flushes a, its escape follows, and b
  // goes out after the loop.
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    char e = kEscapes[static_cast<uint8_t>(*p)];
    if (e == 0) [[likely]]
      continue;
    out.write(run, p - run);
    run = p + 1;
    if (e == 'u') {
      char esc[6] = {'\\',
                     'u',
                     '0',
                     '0',
                     kHex[static_cast<uint8_t>(*p) >> 4],
                     kHex[static_cast<uint8_t>(*p) & 15]};
      out.write(esc, 6);
    } else {
      char esc[2] = {'\\', e};
      out.write(esc, 2);
    }
  }
  out.write(run, end - run);
  out.write('"');
}

void JsonWriterBase::init(OutputStream& stream, bool pretty, bool typeAnnotations) {
  stream_ = &stream;
  pretty_ = pretty;
  typeAnnotations_ = typeAnnotations;
  stack_.clear();
  containerEmpty_ = false;
  wantName_ = false;
}

void JsonWriterBase::indent() {
  stream_->write('\n');
  for (size_t i = 0; i < stack_.size(); ++i) stream_->write("  ", 2);
}

void JsonWriterBase::valueWhereNameIsDue() {
  raiseAssert("JSON writer: a value was begun where a member name is due");
}

void JsonWriterBase::beginObject() {
  // Must come before the flags change, since it places the comma by the state of the enclosing
  // container.
  beginElement();
  stream_->write('{');
  containerEmpty_ = true;
  wantName_ = true;
  stack_.push_back(CollectionKind::Object);
}

void JsonWriterBase::beginRecord(std::string_view typeName) {
  beginObject();
  if (typeAnnotations_) {
    writeName("$type");
    writeStringElement(typeName);
  }
}

void JsonWriterBase::beginArray() {
  beginElement();
  stream_->write('[');
  containerEmpty_ = true;
  stack_.push_back(CollectionKind::Array);
}

void JsonWriterBase::closeContainer(CollectionKind kind, char closer) {
  if (stack_.empty() || stack_.back() != kind)
    raiseAssert(kind == CollectionKind::Object ? "JSON writer: endObject without an open object"
                                               : "JSON writer: endArray without an open array");
  stack_.pop_back();
  if (!containerEmpty_ && pretty_) indent();
  // The flag now speaks for the parent, which holds at least the container just closed; without
  // this, [[],1] would lose its comma. It is read first, so an empty container closes on the same
  // line even when pretty.
  containerEmpty_ = false;
  stream_->write(closer);
  endElement();
}

void JsonWriterBase::endObject() {
  closeContainer(CollectionKind::Object, '}');
}
void JsonWriterBase::endArray() {
  closeContainer(CollectionKind::Array, ']');
}

void JsonWriterBase::writeName(std::string_view name) {
  if (!inObject() || !wantName_)
    raiseAssert("JSON writer: a member name outside an object or where a value is due");
  wantName_ = false;
  if (containerEmpty_)
    containerEmpty_ = false;
  else
    stream_->write(',');
  if (pretty_) indent();
  stream_->write('"');
  stream_->write(name);
  stream_->write(pretty_ ? "\": " : "\":");
}

}  // namespace ravo
