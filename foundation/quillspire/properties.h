// Log properties: how one key=value pair of a statement is appended to each
// selected sink of its record, and how values of every kind, structured ones
// included, are rendered there.
//
// Text sink: " key=value", the value rendered by `writeValueImpl` in property
// mode; the fields of records and the elements of sequences nested in records
// are rendered in inner mode. Texts are quoted when they hold a space or "=",
// and quoted and escaped when they hold a control byte, a quote, a backslash or
// a byte above 0x7E; in inner mode they are escaped, never quoted.
// JSON sink: "key":value through the log JSON writer's default rules.
//
// Extension points, found by argument-dependent lookup beside the type:
//   auto logForm(const T&)                       a conversion applied first: to the
//       property's value in both sinks, and at any depth in the text sink (a short
//       text of a peer id, a tuple of a message's short fields, ...);
//   void logText(OutputStream&, const T&, LogTextMode)
//       the type's text-sink rendering at any depth;
//   void logJson(LogJsonWriter&, const T&)       the type's JSON value at any depth
//       (for types whose structure the default rules cannot see).
// A type with a `toString` (foundation/text.h) is written in the text sink as
// that text form, unquoted; its control bytes are escaped so that no value can
// break a record's line.
//
// Everything here writes into the record of the logging thread; nothing is shared.
#pragma once

#include <cstddef>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/enums.h"
#include "foundation/fields.h"
#include "foundation/quillspire/output.h"
#include "foundation/results.h"
#include "foundation/text.h"

namespace ravo {

enum class LogTextMode : uint8_t { Property, Inner };

template <class T>
concept HasLogForm = requires(const T& v) {
  logForm(v);
};
template <class T>
concept HasLogText = requires(OutputStream& out, const T& v, LogTextMode mode) {
  logText(out, v, mode);
};
template <class T>
concept HasLogJson = requires(LogJsonWriter& w, const T& v) {
  logJson(w, v);
};

template <class T>
requires HasLogJson<T>
void writeJsonValue(LogJsonWriter& w, const T& v) {
  logJson(w, v);
}

// True when `s` holds a byte that the text sink escapes.
bool containsEscapedChars(std::string_view s) noexcept;
// True when `s` holds a space or "=".
bool needsQuotes(std::string_view s) noexcept;
// `s` with LF, CR, quote and backslash escaped by a backslash and every other
// byte outside 0x20..0x7E as "\x" and two lowercase hex digits.
void writeEscapedString(OutputStream& out, std::string_view s);
// A text value by the quoting rules of `mode`.
void writeTextValue(OutputStream& out, std::string_view s, LogTextMode mode);
// A type's own text form: unchanged, but for control bytes, escaped as above.
void writeTextForm(OutputStream& out, std::string_view s);
// " ", the name in the level's colour, "=".
void writeFieldName(TextLineRecord& text, std::string_view name);

template <class T>
void writeValueImpl(OutputStream& out, const T& v, LogTextMode mode);

namespace properties_detail {
template <class>
inline constexpr bool kUnsupported = false;

template <NamedEnum E>
void writeEnumName(OutputStream& out, E v) {
  for (const auto& e : enumEntries<E>())
    if (e.value == v) return out.write(e.name);
  writeText(out, static_cast<std::underlying_type_t<E>>(v));
}

inline void writeField(OutputStream& out, bool& first, std::string_view name) {
  if (!first) out.write(", ");
  first = false;
  out.write(name);
  out.write(": ");
}

template <class R>
void writeSequence(OutputStream& out, const R& range, LogTextMode mode) {
  auto it = std::ranges::begin(range);
  auto end = std::ranges::end(range);
  if (it == end) return out.write("[]");
  if (mode == LogTextMode::Property) out.write('"');
  out.write('[');
  for (bool first = true; it != end; ++it, first = false) {
    if (!first) out.write(", ");
    writeValueImpl(out, *it, mode);
  }
  out.write(']');
  if (mode == LogTextMode::Property) out.write('"');
}

template <class Body>
void writeParenthesized(OutputStream& out, LogTextMode mode, Body&& body) {
  if (mode == LogTextMode::Property) out.write('"');
  out.write('(');
  body();
  out.write(')');
  if (mode == LogTextMode::Property) out.write('"');
}

template <class T>
void writeRecord(OutputStream& out, const T& record, LogTextMode mode) {
  writeParenthesized(out, mode, [&] {
    bool first = true;
    forEachField(record, [&](std::string_view name, const auto& field) {
      writeField(out, first, name);
      writeValueImpl(out, field, LogTextMode::Inner);
    });
  });
}

template <class T>
void writeTuple(OutputStream& out, const T& tuple, LogTextMode mode) {
  writeParenthesized(out, mode, [&] {
    bool first = true;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((writeField(out, first, "Field" + std::to_string(I)),
        writeValueImpl(out, std::get<I>(tuple), LogTextMode::Inner)),
       ...);
    }
    (std::make_index_sequence<std::tuple_size_v<T>>{});
  });
}

// "ok(value)", "err(error)", "none()"; the side in inner mode.
template <class T, class E>
void writeResult(OutputStream& out, const Result<T, E>& r) {
  if (r.isOk()) {
    out.write("ok(");
    if constexpr (!std::is_void_v<T>) writeValueImpl(out, r.value(), LogTextMode::Inner);
    out.write(')');
  } else if constexpr (std::is_void_v<E>) {
    out.write("none()");
  } else {
    out.write("err(");
    writeValueImpl(out, r.error(), LogTextMode::Inner);
    out.write(')');
  }
}

}  // namespace properties_detail

// The text-sink rendering of one value, by the first rule that applies.
template <class T>
void writeValueImpl(OutputStream& out, const T& v, LogTextMode mode) {
  using U = std::remove_cvref_t<T>;
  namespace d = properties_detail;
  if constexpr (HasLogForm<U>) {
    writeValueImpl(out, logForm(v), mode);
  } else if constexpr (HasLogText<U>) {
    logText(out, v, mode);
  } else if constexpr (output_detail::TextValue<U>) {
    writeTextValue(out, output_detail::textView(v), mode);
  } else if constexpr (std::is_same_v<U, bool>) {
    out.write(v ? std::string_view("true") : std::string_view("false"));
  } else if constexpr (std::is_same_v<U, char>) {
    static_assert(d::kUnsupported<U>, "a char has no log form; log a text");
  } else if constexpr (std::is_arithmetic_v<U>) {
    writeText(out, v);
  } else if constexpr (NamedEnum<U>) {
    d::writeEnumName(out, v);
  } else if constexpr (json_detail::IsResult<U>::value) {
    d::writeResult(out, v);
  } else if constexpr (json_detail::IsStdOptional<U>::value) {
    if (!v.has_value()) return out.write("none()");
    out.write("some(");
    writeValueImpl(out, *v, LogTextMode::Inner);
    out.write(')');
  } else if constexpr (text_detail::AdlToString<U>) {
    writeTextForm(out, toString(v));
  } else if constexpr (std::ranges::range<const U>) {
    d::writeSequence(out, v, mode);
  } else if constexpr (HasFields<U>) {
    d::writeRecord(out, v, mode);
  } else if constexpr (json_detail::TupleLike<U>) {
    d::writeTuple(out, v, mode);
  } else {
    static_assert(d::kUnsupported<U>, "no log form for this type");
  }
}

// Appends the property to each part of the record that its mask selects, the
// text part first. A registered log form converts the value once, for both.
template <class T>
void setProperty(LogRecord& record, std::string_view name, const T& value) {
  if constexpr (HasLogForm<std::remove_cvref_t<T>>) {
    setProperty(record, name, logForm(value));
  } else {
    if (record.mask & kTextSinkBit) {
      writeFieldName(record.text, name);
      colorOn(record.text, 94);
      writeValueImpl(*record.text.output, value, LogTextMode::Property);
      colorReset(record.text);
    }
    if (record.mask & kJsonSinkBit) record.json.writer->writeMember(name, value);
  }
}

// ---- dynamic scopes ----

// One property of an open dynamic scope; `append` adds it to a record (usually
// through `setProperty`), given the binding itself.
struct LogBinding {
  void (*append)(LogRecord& record, const LogBinding& self);
};

// One open scope of the thread: its bindings, and the next outer frame.
struct LogScopeFrame {
  const LogScopeFrame* next = nullptr;
  size_t count = 0;
  const LogBinding* const* bindings = nullptr;
};

// The address of the calling thread's cell that holds its innermost frame
// (null: no scope is open, which is the case everywhere in the system).
const LogScopeFrame** tlsSlot() noexcept;

// Appends the bindings of every open scope, innermost frame first, each frame's
// in binding order.
void logAllDynamicProperties(LogRecord& record);

}  // namespace ravo
