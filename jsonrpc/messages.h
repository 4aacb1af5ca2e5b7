// JSON-RPC 2.0 records and their JSON text: the requests and batches the
// client writes, the replies and reply batches it reads, the error object, the
// request id, and the incoming request that carries subscription notifications.
//
// Writing is compact (no whitespace, members in declaration order, an absent
// optional member left out) through `JsonRpcWriter`. Reading goes through the
// foundation's reader under one dialect, `jsonRpcReaderProfile`, which every
// reader of replies, notifications and results of the client uses: it is
// lenient about what servers really send (trailing commas, comments, ".5",
// "+1", unknown members) and strict about the rest.
//
// `RawJson` carries parameters, results and error data as the compact text of
// one JSON value: written verbatim, captured re-serialised when read.
//
// The variant records (`RequestId`, `RequestParamsTx`, `RequestParamsRx`,
// `RequestBatchTx`, `ResponseBatchRx`) hold only the branch their kind selects;
// touching the other one is a defect.
//
// Plain values owned by whoever holds them; nothing here keeps state or locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/enums.h"
#include "foundation/fields.h"
#include "foundation/json_serialization/reader.h"
#include "foundation/json_serialization/writer.h"
#include "foundation/quillspire/output.h"
#include "foundation/serialization.h"

namespace ravo {

// The writers of the JSON-RPC client: an absent `std::optional` member is left
// out of its object.
struct JsonRpcFlavor {
  static constexpr bool optionSupport = true;
};
using JsonRpcWriter = BasicJsonWriter<JsonRpcFlavor>;

// The reader flags and limits of everything the client reads.
struct JsonReaderProfile {
  JsonReaderFlags flags;
  JsonReaderConf conf;
};
inline constexpr JsonReaderProfile jsonRpcReaderProfile{
    JsonReaderFlags{JsonReaderFlag::allowUnknownFields, JsonReaderFlag::trailingComma,
                    JsonReaderFlag::allowComments, JsonReaderFlag::leadingFraction,
                    JsonReaderFlag::integerPositiveSign},
    JsonReaderConf{.nestedDepthLimit = 512,
                   .arrayElementsLimit = 0,
                   .objectMembersLimit = 0,
                   .integerDigitsMax = 128,
                   .fractionDigitsMax = 128,
                   .exponentDigitsMax = 32,
                   .stringLengthLimit = 0}};

// One value of T from the whole of `text` in the client's dialect; nothing but
// whitespace and comments may follow it. Raises the reader's errors.
template <class T>
T decodeJsonRpc(std::string_view text) {
  return decodeJson<T>(text, jsonRpcReaderProfile.flags, jsonRpcReaderProfile.conf);
}

// The compact JSON text of one value, as the client writes it.
template <class T>
std::string encodeJsonRpc(const T& v) {
  return toJson<JsonRpcFlavor>(v);
}

// The text of exactly one complete JSON value. Empty only where a member was
// absent (a reply without "result").
struct RawJson {
  std::string text;
  bool empty() const noexcept { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};
// Captures the next value re-serialised compactly: whitespace and comments
// dropped, strings re-escaped, numbers as written; the nesting limit applies.
void readJsonValue(JsonReader& r, RawJson& v);
// Positioned on a string without escapes or control bytes (in one piece of the
// input): its content, a view into the input, with the reader moved past it.
// None, and nothing consumed, for any other value.
std::optional<std::string_view> takePlainString(JsonReader& r);
// Copies the text unchanged: the caller guarantees it is one JSON value.
template <class Flavor>
void writeJsonValue(BasicJsonWriter<Flavor>& w, const RawJson& v) {
  w.beginElement();
  w.stream().write(v.text);
  w.endElement();
}

// The version marker, "2.0" on the wire.
struct JsonRPC2 {
  friend bool operator==(JsonRPC2, JsonRPC2) = default;
};
// Refuses anything but the string "2.0" (an escaped spelling of it passes).
void readJsonValue(JsonReader& r, JsonRPC2& v);
void writeJsonValue(JsonRpcWriter& w, JsonRPC2 v);

enum class RequestIdKind : uint8_t { riNull, riNumber, riString };
RAVO_ENUM_NAMES(RequestIdKind, riNull, riNumber, riString)

// The id and its functions live in a namespace of their own: discv5 has a
// request id of the same name in this namespace, and a process that holds both
// must not see two definitions of one class.
namespace jsonrpc {

// A request id: null, a signed 64-bit number or a text. Ids of different kinds
// never match, so the number 1 and the text "1" are different requests.
class RequestId {
 public:
  RequestId() = default;  // the null id
  static RequestId number(int64_t n);
  static RequestId string(std::string s);

  RequestIdKind kind() const noexcept { return kind_; }
  int64_t num() const;             // only for riNumber
  const std::string& str() const;  // only for riString

  friend bool operator==(const RequestId& a, const RequestId& b) noexcept;

 private:
  RequestIdKind kind_ = RequestIdKind::riNull;
  int64_t num_ = 0;
  std::string str_;
};
// Agrees with ==; the text "null" hashes like the null id.
struct RequestIdHash {
  size_t operator()(const RequestId& id) const noexcept;
};
// The decimal number, the text without quotes, or null.
std::string toString(const RequestId& id);
void readJsonValue(JsonReader& r, RequestId& v);
void writeJsonValue(JsonRpcWriter& w, const RequestId& v);
// {"kind":"riNumber","num":1}, {"kind":"riString","str":"a"}, {"kind":"riNull"}.
void logJson(LogJsonWriter& w, const RequestId& v);

}  // namespace jsonrpc
using jsonrpc::RequestId;
using jsonrpc::RequestIdHash;

struct ParamDescNamed {
  std::string name;
  RawJson value;
  friend bool operator==(const ParamDescNamed&, const ParamDescNamed&) = default;
};
RAVO_FIELDS(ParamDescNamed, name, value)

struct ParamDescRx {
  JsonValueKind kind = JsonValueKind::Null;  // of the value as it was read
  RawJson param;
  friend bool operator==(const ParamDescRx&, const ParamDescRx&) = default;
};
RAVO_FIELDS(ParamDescRx, kind, param)

enum class RequestParamKind : uint8_t { rpPositional, rpNamed };
RAVO_ENUM_NAMES(RequestParamKind, rpPositional, rpNamed)

// The parameters of a request, a positional list or named members, each a
// `RawJson`. A fresh value is an empty positional list.
template <class Positional>
class RequestParams {
 public:
  RequestParams() = default;
  static RequestParams ofPositional(std::vector<Positional> values) {
    RequestParams p;
    p.positional_ = std::move(values);
    return p;
  }
  static RequestParams ofNamed(std::vector<ParamDescNamed> values) {
    RequestParams p;
    p.kind_ = RequestParamKind::rpNamed;
    p.named_ = std::move(values);
    return p;
  }

  RequestParamKind kind() const noexcept { return kind_; }
  const std::vector<Positional>& positional() const {
    RAVO_ASSERT(kind_ == RequestParamKind::rpPositional, "positional params of named params");
    return positional_;
  }
  const std::vector<ParamDescNamed>& named() const {
    RAVO_ASSERT(kind_ == RequestParamKind::rpNamed, "named params of positional params");
    return named_;
  }

 private:
  RequestParamKind kind_ = RequestParamKind::rpPositional;
  std::vector<Positional> positional_;
  std::vector<ParamDescNamed> named_;
};
using RequestParamsTx = RequestParams<RawJson>;
using RequestParamsRx = RequestParams<ParamDescRx>;

// Named names are written as given, unescaped: callers pass plain names.
void writeJsonValue(JsonRpcWriter& w, const RequestParamsTx& v);
// An array gives positional params (nulls kept, with their kind), an object
// named params (null members left out).
void readJsonValue(JsonReader& r, RequestParamsRx& v);

struct RequestTx {
  JsonRPC2 jsonrpc;
  std::optional<RequestId> id;  // no "id" member when empty
  std::string method;
  RequestParamsTx params;
};
RAVO_FIELDS(RequestTx, jsonrpc, id, method, params)

// The request of one call: version 2.0, the id present.
RequestTx requestTx(std::string_view method, RequestParamsTx params, RequestId id);

enum class ReBatchKind : uint8_t { rbkSingle, rbkMany };
RAVO_ENUM_NAMES(ReBatchKind, rbkSingle, rbkMany)

// One object (rbkSingle) or an array of them (rbkMany, even of one).
template <class Item>
class Batch {
 public:
  Batch() = default;
  static Batch ofSingle(Item item) {
    Batch b;
    b.single_ = std::move(item);
    return b;
  }
  static Batch ofMany(std::vector<Item> items) {
    Batch b;
    b.kind_ = ReBatchKind::rbkMany;
    b.many_ = std::move(items);
    return b;
  }

  ReBatchKind kind() const noexcept { return kind_; }
  const Item& single() const {
    RAVO_ASSERT(kind_ == ReBatchKind::rbkSingle, "single item of a batch of many");
    return single_;
  }
  Item& single() {
    RAVO_ASSERT(kind_ == ReBatchKind::rbkSingle, "single item of a batch of many");
    return single_;
  }
  const std::vector<Item>& many() const {
    RAVO_ASSERT(kind_ == ReBatchKind::rbkMany, "items of a single-item batch");
    return many_;
  }

 private:
  ReBatchKind kind_ = ReBatchKind::rbkSingle;
  Item single_{};
  std::vector<Item> many_;
};

using RequestBatchTx = Batch<RequestTx>;
void writeJsonValue(JsonRpcWriter& w, const RequestBatchTx& v);

// A request received from the server; only subscription notifications are.
struct RequestRx {
  std::optional<JsonRPC2> jsonrpc;
  RequestId id;
  std::optional<std::string> method;
  RequestParamsRx params;
};
RAVO_FIELDS(RequestRx, jsonrpc, id, method, params)

struct ResponseError {
  int64_t code = 0;
  std::string message;
  std::optional<RawJson> data;
  friend bool operator==(const ResponseError&, const ResponseError&) = default;
};
RAVO_FIELDS(ResponseError, code, message, data)

struct ResponseRx {
  std::optional<JsonRPC2> jsonrpc;
  std::optional<RequestId> id;  // a null id reads as absent
  RawJson result;               // empty when absent; the text null when null
  std::optional<ResponseError> error;
};
RAVO_FIELDS(ResponseRx, jsonrpc, id, result, error)
// Judges nothing: a reply may carry both result and error, or neither.
void readJsonValue(JsonReader& r, ResponseRx& v);

using ResponseBatchRx = Batch<ResponseRx>;
void readJsonValue(JsonReader& r, ResponseBatchRx& v);

}  // namespace ravo
