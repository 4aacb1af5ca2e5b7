/*
 * Converts JSON-RPC records to compact JSON text and back. Readers look at the kind of the next
 * token first, then choose a branch or raise an error that names what was found. Objects go
 * through `readMembers` and arrays through `readElements`, which turn the reader's recorded errors
 * into raised ones. Raw values end up in the `RawJson` reader, which copies plain strings directly
 * and has the rest re-serialised. No state is kept between calls apart from the position of the
 * reader or writer passed in.
 */
#include "jsonrpc/messages.h"

#include <array>
#include <cstring>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ravo {

namespace {
// The quotes are part of the constant because it is compared with, and written as, raw JSON text.
constexpr std::string_view kVersionText = "\"2.0\"";

// Bytes that a string's compact form holds as they are: not the quote, the
// backslash or a control byte.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 256; ++b) t[b] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// Steps over whole 16- or 8-byte blocks that hold no quote, backslash or
// control byte, stopping at or before the first such byte: hex results run to
// hundreds of bytes, and a byte at a time was most of the cost of taking them.
const uint8_t* skipPlainWords(const uint8_t* p, const uint8_t* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The unsigned minimum with 0x1f equals the byte only for 0x00 to 0x1f. A signed comparison
    // would also take UTF-8 bytes from 0x80 up for control bytes.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, lastControl), x);
    const __m128i stop = _mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    // Bit n of the mask stands for byte n, so the lowest set bit is the first stopping byte: hits
    // of 0b1000 return p + 3.
    if (const int hits = _mm_movemask_epi8(stop)) return p + __builtin_ctz(hits);
    p += 16;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = kOnes * 0x80;
  // Subtracting 1 sets the top bit of a zero byte, and `~x` drops bytes that had it set already. A
  // borrow can mark a higher byte wrongly, but only when a lower byte really is zero, so the yes
  // or no answer is exact.
  auto hasZeroByte = [](uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  while (end - p >= 8) {
    uint64_t w;
    // Copying avoids an unaligned or wrongly typed read; `p` can have any alignment.
    std::memcpy(&w, p, sizeof w);
    // Below 0x20, or equal to '"' or '\\'.
    const bool control = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
    // XOR with a repeated character turns each equal byte into zero. The break leaves `p` at the
    // start of the word, not at the byte found, so the caller must finish byte by byte.
    if (control || hasZeroByte(w ^ (kOnes * '"')) || hasZeroByte(w ^ (kOnes * '\\'))) break;
    p += 8;
  }
  return p;
}

// Consumes a null and returns true when the next value is one.
bool consumeNull(JsonReader& r) {
  if (r.tokKind() != JsonValueKind::Null) return false;
  r.parseNull();
  return true;
}

// Walks the members of an object, handing each decoded name to `member`,
// positioned on the value, which it must consume.
template <class F>
void readMembers(JsonReader& r, F&& member) {
  // The kind is checked before the walk so that a value of another kind gets the message about a
  // missing object start.
  if (r.tokKind() != JsonValueKind::Object)
    r.raiseUnexpectedValue(errorText(JsonErrorKind::ObjectStartExpected));
  std::string name;
  r.walkObject([&] {
    // One buffer serves all names, so the view given to `member` is good only until the next
    // member; whoever keeps the name must copy it.
    name.clear();
    r.scanString(name, r.conf.stringLengthLimit);
    if (r.isErr()) r.raiseUnexpectedValue(errorText(r.err));
    r.scanColon();
    if (r.isErr()) r.raiseUnexpectedValue(errorText(r.err));
    member(std::string_view(name));
  });
  if (r.isErr()) r.raiseUnexpectedValue(errorText(r.err));
}

// Unlike `readMembers`, this does not check the kind first: callers have already seen an array
// token. `element` must consume exactly one value.
template <class F>
void readElements(JsonReader& r, F&& element) {
  r.walkArray(element);
  if (r.isErr()) r.raiseUnexpectedValue(errorText(r.err));
}
}  // namespace

std::optional<std::string_view> takePlainString(JsonReader& r) {
  if (r.tokKind() != JsonValueKind::String) return std::nullopt;
  // Works directly on the reader's current piece of input. `startAddr` moves only after every
  // check has passed, so each early return leaves the string for the ordinary parser.
  auto& span = r.stream.span();
  const uint8_t* open = span.startAddr;
  if (*open != '"') return std::nullopt;
  const uint8_t* p = skipPlainWords(open + 1, span.endAddr);
  while (p != span.endAddr && kPlainStringByte[*p]) ++p;
  // Excludes both quotes: for "0xab" with `open` at 0, `p` stops at 5 and the length is 4.
  const int64_t length = p - open - 1;
  const int64_t limit = r.conf.stringLengthLimit;
  // Reaching the end of the piece means the closing quote has not been seen yet. A limit of 0
  // means no limit; a string over the limit is left to the ordinary path.
  if (p == span.endAddr || *p != '"' || (limit > 0 && length > limit)) return std::nullopt;
  span.startAddr = p + 1;
  return std::string_view(reinterpret_cast<const char*>(open + 1), static_cast<size_t>(length));
}

void readJsonValue(JsonReader& r, RawJson& v) {
  // A string without escapes or control bytes is already in its compact form:
  // it is copied as it stands instead of being decoded and escaped again. Most
  // results are such strings ("0x..." hex).
  if (auto plain = takePlainString(r)) {
    // `v` may hold an earlier value, and the text is built by appending.
    v.text.clear();
    v.text.reserve(plain->size() + 2);
    v.text += '"';
    v.text += *plain;
    v.text += '"';
    return;
  }
  v.text = r.parseAsString();
}

// Compares the compact text, quotes included, so the number 2.0 is refused although its digits
// match.
void readJsonValue(JsonReader& r, JsonRPC2&) {
  RawJson text;
  readJsonValue(r, text);
  if (text.text != kVersionText)
    r.raiseUnexpectedValue("Invalid JSON-RPC version, want=" + std::string(kVersionText) +
                           " got=" + text.text);
}

void writeJsonValue(JsonRpcWriter& w, JsonRPC2) {
  w.beginElement();
  w.stream().write(kVersionText);
  w.endElement();
}

namespace jsonrpc {

RequestId RequestId::number(int64_t n) {
  RequestId id;
  id.kind_ = RequestIdKind::riNumber;
  id.num_ = n;
  return id;
}

RequestId RequestId::string(std::string s) {
  RequestId id;
  id.kind_ = RequestIdKind::riString;
  id.str_ = std::move(s);
  return id;
}

int64_t RequestId::num() const {
  RAVO_ASSERT(kind_ == RequestIdKind::riNumber, "number of a request id that is not a number");
  return num_;
}

const std::string& RequestId::str() const {
  RAVO_ASSERT(kind_ == RequestIdKind::riString, "text of a request id that is not a text");
  return str_;
}

// The kinds are compared first, so only the field that belongs to the shared kind is read. Two
// null ids reach the final return and are equal.
bool operator==(const RequestId& a, const RequestId& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case RequestIdKind::riNumber:
      return a.num_ == b.num_;
    case RequestIdKind::riString:
      return a.str_ == b.str_;
    case RequestIdKind::riNull:
      break;
  }
  return true;
}

size_t RequestIdHash::operator()(const RequestId& id) const noexcept {
  switch (id.kind()) {
    case RequestIdKind::riNumber:
      return std::hash<int64_t>{}(id.num());
    case RequestIdKind::riString:
      return std::hash<std::string_view>{}(id.str());
    case RequestIdKind::riNull:
      break;
  }
  return std::hash<std::string_view>{}("null");
}

// For display, not for use as a key: the number 1 and the text "1" give the same string.
std::string toString(const RequestId& id) {
  switch (id.kind()) {
    case RequestIdKind::riNumber:
      return std::to_string(id.num());
    case RequestIdKind::riString:
      return id.str();
    case RequestIdKind::riNull:
      break;
  }
  return "null";
}

void readJsonValue(JsonReader& r, RequestId& v) {
  switch (JsonValueKind kind = r.tokKind()) {
    case JsonValueKind::Number:
      v = RequestId::number(r.parseInt());
      return;
    // Reached when an id is read on its own; the `ResponseRx` reader consumes a null id before it
    // gets here.
    case JsonValueKind::Null:
      r.parseNull();
      v = RequestId();
      return;
    case JsonValueKind::String:
      v = RequestId::string(r.parseString());
      return;
    default:
      r.raiseUnexpectedValue("Invalid RequestId, must be Number, String, or Null, got=" +
                             std::string(enumName(kind)));
  }
}

void writeJsonValue(JsonRpcWriter& w, const RequestId& v) {
  switch (v.kind()) {
    case RequestIdKind::riNumber:
      w.writeValue(v.num());
      return;
    case RequestIdKind::riString:
      w.writeValue(v.str());
      return;
    case RequestIdKind::riNull:
      break;
  }
  // The cast gives the null pointer the type `const char*`, which selects that overload; a bare
  // `nullptr` has a type of its own.
  w.writeValue(static_cast<const char*>(nullptr));
}

void logJson(LogJsonWriter& w, const RequestId& v) {
  w.beginObject();
  w.writeMember("kind", v.kind());
  // Each accessor asserts its kind, so a member is written only under the matching check.
  if (v.kind() == RequestIdKind::riNumber) w.writeMember("num", v.num());
  if (v.kind() == RequestIdKind::riString) w.writeMember("str", v.str());
  w.endObject();
}

}  // namespace jsonrpc

void writeJsonValue(JsonRpcWriter& w, const RequestParamsTx& v) {
  // Default-made parameters are positional and empty, so they are written as an empty array and
  // not left out.
  if (v.kind() == RequestParamKind::rpPositional) {
    w.writeArray(v.positional());
    return;
  }
  w.beginObject();
  for (const auto& p : v.named()) w.writeMember(p.name, p.value);
  w.endObject();
}

void readJsonValue(JsonReader& r, RequestParamsRx& v) {
  switch (JsonValueKind kind = r.tokKind()) {
    case JsonValueKind::Array: {
      // Values are collected aside and assigned at the end, so an error halfway leaves `v` as it
      // was.
      std::vector<ParamDescRx> values;
      readElements(r, [&] {
        ParamDescRx& p = values.emplace_back();
        // The kind must be taken before the next line consumes the value.
        p.kind = r.tokKind();
        readJsonValue(r, p.param);
      });
      v = RequestParamsRx::ofPositional(std::move(values));
      return;
    }
    case JsonValueKind::Object: {
      std::vector<ParamDescNamed> values;
      readMembers(r, [&](std::string_view name) {
        // Returns before an entry is added: {"a":1,"b":null} gives just one entry, a.
        if (consumeNull(r)) return;
        ParamDescNamed& p = values.emplace_back();
        p.name = name;
        readJsonValue(r, p.value);
      });
      v = RequestParamsRx::ofNamed(std::move(values));
      return;
    }
    default:
      r.raiseUnexpectedValue("RequestParam must be either array or object, got=" +
                             std::string(enumName(kind)));
  }
}

RequestTx requestTx(std::string_view method, RequestParamsTx params, RequestId id) {
  return RequestTx{.jsonrpc = {}, .id = std::move(id), .method = std::string(method),
                   .params = std::move(params)};
}

void writeJsonValue(JsonRpcWriter& w, const RequestBatchTx& v) {
  if (v.kind() == ReBatchKind::rbkSingle)
    w.writeValue(v.single());
  else
    w.writeArray(v.many());
}

void readJsonValue(JsonReader& r, ResponseRx& v) {
  // Starts from an empty reply, so members absent from this object cannot keep values from an
  // earlier read.
  v = ResponseRx{};
  readMembers(r, [&](std::string_view name) {
    if (name == "jsonrpc") {
      // A null version reads as absent, while any other value must pass the version check or the
      // whole read fails.
      if (consumeNull(r))
        v.jsonrpc.reset();
      else
        readJsonValue(r, v.jsonrpc.emplace());
    } else if (name == "id") {
      if (consumeNull(r))
        v.id.reset();
      else
        readJsonValue(r, v.id.emplace());
    } else if (name == "result") {
      // A null result is a result: only an absent member leaves the text empty.
      readJsonValue(r, v.result);
    } else if (name == "error") {
      // Some replies carry "error":null beside a result; that must read as no error, not as an
      // empty one.
      if (consumeNull(r))
        v.error.reset();
      else
        r.readRecordValue(v.error.emplace());
    } else {
      // `readMembers` requires every value to be consumed, unknown ones too, or the walk would go
      // on from the wrong place.
      r.skipSingleJsValue();
    }
  });
}

void readJsonValue(JsonReader& r, ResponseBatchRx& v) {
  switch (JsonValueKind kind = r.tokKind()) {
    // Keeps the distinction the sender made: a lone object becomes `rbkSingle`, while an array of
    // one stays `rbkMany`.
    case JsonValueKind::Object: {
      ResponseRx single;
      readJsonValue(r, single);
      v = ResponseBatchRx::ofSingle(std::move(single));
      return;
    }
    case JsonValueKind::Array: {
      std::vector<ResponseRx> many;
      // Replies keep the order in which they arrived; nothing is matched to requests here. An
      // empty array gives an empty `rbkMany`.
      readElements(r, [&] { readJsonValue(r, many.emplace_back()); });
      v = ResponseBatchRx::ofMany(std::move(many));
      return;
    }
    default:
      r.raiseUnexpectedValue("ResponseBatch must be either array or object, got=" +
                             std::string(enumName(kind)));
  }
}

}  // namespace ravo
