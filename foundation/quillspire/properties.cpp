/*
 * Renders names and texts for the text sink and appends the properties of the thread's open scopes
 * to a record. Two byte sets, built at compile time, decide whether a text needs escapes or just
 * quotes, and one copying loop serves both escaping functions, which differ only in the bytes they
 * select. The sole changing state is a thread-local pointer to the innermost scope frame.
 */
#include "foundation/quillspire/properties.h"

#include <cstdint>

namespace ravo {

namespace {

// A 256-bit membership set, one bit per byte value.
struct ByteSet {
  uint64_t words[4] = {};
  // The upper two bits pick the word and the lower six the bit: backslash, 92, is bit 28 of word
  // 1.
  constexpr void set(unsigned b) { words[b >> 6] |= uint64_t{1} << (b & 63); }
  constexpr bool test(uint8_t b) const { return (words[b >> 6] >> (b & 63)) & 1; }
};

constexpr ByteSet kEscapedChars = [] {
  ByteSet s;
  for (unsigned b = 0; b < 0x20; ++b) s.set(b);
  // Takes in all bytes above ASCII, so a two-byte UTF-8 letter C3 A9 is written as "\xc3\xa9".
  for (unsigned b = 0x7F; b < 0x100; ++b) s.set(b);
  s.set('"');
  s.set('\\');
  return s;
}();

constexpr ByteSet kQuoteChars = [] {
  ByteSet s;
  s.set(' ');
  s.set('=');
  return s;
}();

bool containsAny(std::string_view s, const ByteSet& set) noexcept {
  for (char c : s)
    if (set.test(static_cast<uint8_t>(c))) return true;
  return false;
}

void writeEscapedByte(OutputStream& out, uint8_t b) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (b) {
    case '\n':
      return out.write("\\n");
    case '\r':
      return out.write("\\r");
    case '"':
      return out.write("\\\"");
    case '\\':
      return out.write("\\\\");
    default: {
      // A tab, 0x09, becomes "\x09".
      char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
      out.write(esc, 4);
    }
  }
}

// Copies `s`, escaping the bytes that `escaped` selects; runs between them go
// out in one write.
template <class Selector>
void writeEscaping(OutputStream& out, std::string_view s, Selector escaped) {
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    auto b = static_cast<uint8_t>(*p);
    if (!escaped(b)) [[likely]]
      continue;
    // For a"b this writes a, then the escaped quote follows and the run restarts at b, which the
    // last write sends out.
    out.write(run, p - run);
    writeEscapedByte(out, b);
    run = p + 1;
  }
  out.write(run, end - run);
}

// Frames are linked by plain pointers, so each must stay alive while it can be reached from here.
thread_local const LogScopeFrame* tlsInnermostFrame = nullptr;

}  // namespace

bool containsEscapedChars(std::string_view s) noexcept {
  return containsAny(s, kEscapedChars);
}

bool needsQuotes(std::string_view s) noexcept {
  return containsAny(s, kQuoteChars);
}

void writeEscapedString(OutputStream& out, std::string_view s) {
  writeEscaping(out, s, [](uint8_t b) { return kEscapedChars.test(b); });
}

void writeTextValue(OutputStream& out, std::string_view s, LogTextMode mode) {
  if (mode == LogTextMode::Inner) return writeEscapedString(out, s);
  // Tested before needsQuotes, since this branch quotes as well: a text with both a space and a
  // quote must also be escaped.
  if (containsEscapedChars(s)) {
    out.write('"');
    writeEscapedString(out, s);
    out.write('"');
  } else if (needsQuotes(s)) {
    out.write('"');
    out.write(s);
    out.write('"');
  } else {
    out.write(s);
  }
}

void writeTextForm(OutputStream& out, std::string_view s) {
  // Unlike writeEscapedString, this leaves quotes, backslashes and bytes from 0x80 up as they are.
  writeEscaping(out, s, [](uint8_t b) { return b < 0x20 || b == 0x7F; });
}

void writeFieldName(TextLineRecord& text, std::string_view name) {
  text.output->write(' ');
  // Uses the level that initLogRecord stored, so the header must be written before any property.
  colorOn(text, levelColor(text.level));
  text.output->write(name);
  colorReset(text);
  text.output->write('=');
}

const LogScopeFrame** tlsSlot() noexcept {
  // Gives the cell's address, not its value, so that a caller can replace the innermost frame.
  return &tlsInnermostFrame;
}

void logAllDynamicProperties(LogRecord& record) {
  for (const LogScopeFrame* f = *tlsSlot(); f != nullptr; f = f->next)
    for (size_t i = 0; i < f->count; ++i) f->bindings[i]->append(record, *f->bindings[i]);
}

}  // namespace ravo
