// The streaming JSON writer: every JSON text that the system writes from typed
// values (log records, REST bodies, JSON-RPC requests) goes through it, straight
// into an `OutputStream`, without a document tree. It keeps only the stack of
// open containers and emits separators, names and values as the caller goes.
//
// `writeValue` writes one value of any supported kind with one call:
//   texts            "..." with the escaping of `writeJsonString`
//   const char*      a C text, or null when the pointer is null
//   booleans         true / false
//   integers         decimal digits, never quoted
//   floats           shortest text that reads back to the same value, "1.0" for 1;
//                    nan and infinities, which JSON cannot express, are written as null
//   named enums      the declared name as a text (foundation/enums.h)
//   ranges, arrays   [...] of their elements (bytes are numbers: [1,2,255])
//   pointers         null, or the value they point to (raw, unique, shared, Rc)
//   records          {...} of their fields from RAVO_FIELDS (foundation/fields.h)
//   tuples, pairs    {"Field0":...,"Field1":...}
//   Result / Opt     {"oResultPrivate":true,"vResultPrivate":...},
//                    {"oResultPrivate":false,"eResultPrivate":...}, {"oResultPrivate":false}
//   std::optional    {"val":...,"has":...}, unless the flavor has option support:
//                    then an empty option is left out as a member or field and
//                    written as null elsewhere, and a present one is its value.
//
// Per-type serializers: a subsystem that gives a type its own JSON form declares
// `void writeJsonValue(BasicJsonWriter<Flavor>& w, const T& v)` where
// argument-dependent lookup finds it (beside T, or beside its own `Flavor`,
// which confines the form to the writers of that flavor). Such a serializer
// writes exactly one value: through the writer's operations, or by
// `beginElement`, raw text on `stream()`, `endElement`.
//
// A writer belongs to its owner's thread and holds no resources; the owner keeps
// the stream alive and takes the bytes out of it. Misuse of the token order
// (a value where a name is due, a name outside an object, closing the wrong
// container) is a defect.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/enums.h"
#include "foundation/fields.h"
#include "foundation/rc.h"
#include "foundation/results.h"
#include "foundation/streams.h"

namespace ravo {

enum class CollectionKind : uint8_t { Array = 0, Object = 1 };

// The writers of subsystems without serializers of their own.
struct DefaultJsonFlavor {
  static constexpr bool optionSupport = false;
};

// Writes `s` as a JSON string: quote, escaped bytes, quote. Bytes are not
// checked or re-encoded as UTF-8.
void writeJsonString(OutputStream& out, std::string_view s);

// The token layer, shared by every flavor.
class JsonWriterBase {
 public:
  JsonWriterBase() = default;
  explicit JsonWriterBase(OutputStream& stream, bool pretty = false, bool typeAnnotations = false) {
    init(stream, pretty, typeAnnotations);
  }

  void init(OutputStream& stream, bool pretty = false, bool typeAnnotations = false);

  OutputStream& stream() const noexcept { return *stream_; }
  bool pretty() const noexcept { return pretty_; }
  bool typeAnnotations() const noexcept { return typeAnnotations_; }
  bool inArray() const noexcept {
    return !stack_.empty() && stack_.back() == CollectionKind::Array;
  }
  bool inObject() const noexcept {
    return !stack_.empty() && stack_.back() == CollectionKind::Object;
  }

  // Starts one value at the current position: the separator inside arrays.
  void beginElement() {
    if (wantName_) [[unlikely]]
      valueWhereNameIsDue();
    if (inArray()) {
      if (containerEmpty_)
        containerEmpty_ = false;
      else
        stream_->write(',');
      if (pretty_) indent();
    }
  }
  // Ends one value: inside an object the next thing due is a name.
  void endElement() noexcept { wantName_ = inObject(); }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // One member name (written as given, never escaped), its separator and ":".
  void writeName(std::string_view name);

 protected:
  // `beginObject`, then the "$type" member when annotations are on.
  void beginRecord(std::string_view typeName);
  void writeStringElement(std::string_view s) {
    beginElement();
    writeJsonString(*stream_, s);
    endElement();
  }
  void writeRawElement(std::string_view text) {
    beginElement();
    stream_->write(text);
    endElement();
  }

 private:
  void indent();
  [[noreturn]] static void valueWhereNameIsDue();
  void closeContainer(CollectionKind kind, char closer);

  OutputStream* stream_ = nullptr;
  bool typeAnnotations_ = false;
  bool pretty_ = false;
  std::vector<CollectionKind> stack_;  // open containers, outermost first
  bool containerEmpty_ = false;        // the innermost container has no element yet
  bool wantName_ = false;              // a member name is due next
};

namespace json_detail {
template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};

template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsOwningPointer : std::false_type {};
template <class T, class D>
struct IsOwningPointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsOwningPointer<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsOwningPointer<Rc<T>> : std::true_type {};

template <class T>
concept TupleLike = requires {
  std::tuple_size<T>::value;
}
&&!std::ranges::range<T>;

template <class T>
concept TextLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

template <class>
inline constexpr bool kUnsupported = false;
}  // namespace json_detail

template <class Flavor = DefaultJsonFlavor>
class BasicJsonWriter : public JsonWriterBase {
 public:
  using JsonWriterBase::JsonWriterBase;
  static constexpr bool optionSupport = Flavor::optionSupport;

  // Writes one complete value wherever a value may stand.
  template <class T>
  void writeValue(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (requires { writeJsonValue(*this, v); }) {
      writeJsonValue(*this, v);
    } else if constexpr (json_detail::TextLike<U>) {
      writeStringElement(v);
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
      if (v == nullptr)
        writeRawElement("null");
      else
        writeStringElement(std::string_view(v));
    } else if constexpr (std::is_array_v<U> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
      // Up to the terminator, never past the array.
      writeStringElement(std::string_view(v, std::find(v, v + std::extent_v<U>, '\0') - v));
    } else if constexpr (std::is_same_v<U, bool>) {
      writeRawElement(v ? "true" : "false");
    } else if constexpr (std::is_same_v<U, char>) {
      static_assert(json_detail::kUnsupported<U>, "a char has no JSON form; write a text");
    } else if constexpr (std::is_integral_v<U>) {
      beginElement();
      writeText(stream(), v);
      endElement();
    } else if constexpr (std::is_floating_point_v<U>) {
      writeFloat(v);
    } else if constexpr (NamedEnum<U>) {
      writeStringElement(enumName(v));
    } else if constexpr (json_detail::IsResult<U>::value) {
      writeResult(v);
    } else if constexpr (json_detail::IsStdOptional<U>::value) {
      if constexpr (optionSupport) {
        if (v.has_value())
          writeValue(*v);
        else
          writeRawElement("null");
      } else {
        beginObject();
        writeName("val");
        if (v.has_value())
          writeValue(*v);
        else
          writeValue(typename U::value_type{});
        writeName("has");
        writeValue(v.has_value());
        endObject();
      }
    } else if constexpr (std::is_pointer_v<U> || json_detail::IsOwningPointer<U>::value) {
      if (v == nullptr)
        writeRawElement("null");
      else
        writeValue(*v);
    } else if constexpr (HasFields<U>) {
      writeRecordValue(v);
    } else if constexpr (json_detail::TupleLike<U>) {
      writeTuple(v);
    } else if constexpr (std::ranges::range<const U>) {
      writeArray(v);
    } else {
      static_assert(json_detail::kUnsupported<U>, "no JSON form for this type");
    }
  }

  // `writeName`, then `writeValue`; with option support an empty option is left
  // out together with its name.
  template <class T>
  void writeMember(std::string_view name, const T& v) {
    if constexpr (optionSupport && json_detail::IsStdOptional<std::remove_cvref_t<T>>::value) {
      if (!v.has_value()) return;
    }
    writeName(name);
    writeValue(v);
  }

  // A record as an object of its fields, in declaration order.
  template <class T>
  requires HasFields<T>
  void writeRecordValue(const T& record) {
    beginRecord(recordTypeName<T>());
    forEachField(record, [this](std::string_view name, const auto& field) {
      this->writeMember(name, field);
    });
    endObject();
  }

  template <class R>
  void writeArray(const R& range) {
    writeIterable(range);
  }
  template <class R>
  void writeIterable(const R& range) {
    beginArray();
    for (const auto& e : range) writeValue(e);
    endArray();
  }

 private:
  template <class F>
  void writeFloat(F v) {
    if (v - v != 0) {  // nan or an infinity
      writeRawElement("null");
    } else {
      beginElement();
      writeText(stream(), v);
      endElement();
    }
  }

  template <class T, class E>
  void writeResult(const Result<T, E>& r) {
    beginObject();
    writeName("oResultPrivate");
    writeValue(r.isOk());
    if (r.isOk()) {
      if constexpr (!std::is_void_v<T>) writeMember("vResultPrivate", r.value());
    } else {
      if constexpr (!std::is_void_v<E>) writeMember("eResultPrivate", r.error());
    }
    endObject();
  }

  template <class T>
  void writeTuple(const T& t) {
    beginObject();
    [&]<size_t... I>(std::index_sequence<I...>) {
      (writeMember("Field" + std::to_string(I), std::get<I>(t)), ...);
    }
    (std::make_index_sequence<std::tuple_size_v<T>>{});
    endObject();
  }
};

using JsonWriter = BasicJsonWriter<>;

// The compact JSON text of one value.
template <class Flavor = DefaultJsonFlavor, class T>
std::string toJson(const T& v) {
  auto out = memoryOutput();
  BasicJsonWriter<Flavor> w(out);
  w.writeValue(v);
  return out.getOutput();
}

}  // namespace ravo
