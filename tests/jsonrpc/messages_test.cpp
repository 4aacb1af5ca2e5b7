// The JSON-RPC records byte for byte as the client writes them, the reader
// dialect row by row with its refusal texts, replies and notifications as
// servers send them, and the raw capture checked against python's json module.
#include "jsonrpc/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "python_json.h"

namespace ravo {
namespace {

// Checks the JSON-RPC codec in both directions by comparing text. Records built by hand go through
// encodeJsonRpc and must equal a literal, while input goes through decodeJsonRpc and ends as a
// record or a refusal. The outcome helper folds both endings into one string, so a table row needs
// just an input and a result. The tests share no state and can run in any order; the last one also
// hands its input and the captured text to python and compares what comes back.
RawJson raw(std::string text) {
  return RawJson{std::move(text)};
}

// Fills the record directly so that the id can be left out: nullopt writes no id member, while an
// engaged but empty RequestId() writes "id":null.
RequestTx call(std::string method, RequestParamsTx params, std::optional<RequestId> id) {
  return RequestTx{.jsonrpc = {}, .id = std::move(id), .method = std::move(method),
                   .params = std::move(params)};
}

// The message of the reader's error for `text`, or "accepted".
template <class T>
std::string outcome(std::string_view text) {
  try {
    decodeJsonRpc<T>(text);
    // The decoded value is dropped, so "accepted" says only that the text was read. A test that
    // cares about the value decodes it itself.
    return "accepted";
  } catch (const JsonReaderError& e) {
    return e.msg();
  }
}

TEST(JsonRpcWriter, RequestsAndBatchesByteForByte) {
  RequestTx chainId = requestTx("eth_chainId", {}, RequestId::number(1));
  std::string one = encodeJsonRpc(chainId);
  EXPECT_EQ(one, R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})");
  // The 59 bytes include no line end; the CR LF that a stream socket needs is added outside
  // encodeJsonRpc.
  EXPECT_EQ(one.size(), 59u);

  RequestTx gasPrice = requestTx("eth_gasPrice", {}, RequestId::number(2));
  EXPECT_EQ(encodeJsonRpc(RequestBatchTx::ofMany({chainId, gasPrice})),
            R"([{"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]},)"
            R"({"jsonrpc":"2.0","id":2,"method":"eth_gasPrice","params":[]}])");
  // The batch's kind decides the brackets, not its length: ofMany with one request is still an
  // array, and ofSingle is the bare object.
  EXPECT_EQ(encodeJsonRpc(RequestBatchTx::ofMany({chainId})), "[" + one + "]");
  EXPECT_EQ(encodeJsonRpc(RequestBatchTx::ofSingle(chainId)), one);

  struct Row {
    RequestTx request;
    std::string wire;
  };
  const Row rows[] = {
      {call("m", {}, std::nullopt), R"({"jsonrpc":"2.0","method":"m","params":[]})"},
      {call("m", {}, RequestId()), R"({"jsonrpc":"2.0","id":null,"method":"m","params":[]})"},
      {call("m", {}, RequestId::number(-42)),
       R"({"jsonrpc":"2.0","id":-42,"method":"m","params":[]})"},
      {call("m", {}, RequestId::string("a\"b")),
       R"({"jsonrpc":"2.0","id":"a\"b","method":"m","params":[]})"},
      {call("a\x0f" "b\x1f", {}, RequestId::number(1)),
       R"({"jsonrpc":"2.0","id":1,"method":"a\u000fb\u001f","params":[]})"},
      {call("m\x7f/\xc3\xa9", {}, RequestId::number(1)),
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\x7f/\xc3\xa9\",\"params\":[]}"},
      {call("m", RequestParamsTx::ofNamed({}), RequestId::number(1)),
       R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})"},
      {call("m", RequestParamsTx::ofNamed({{"a", raw(R"("0x10")")}, {"b", raw("16")}}),
            RequestId::number(1)),
       R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":"0x10","b":16}})"},
      {call("m", RequestParamsTx::ofPositional({raw(R"("0x1")"), raw("[1,{}]")}),
            RequestId::number(1)),
       R"({"jsonrpc":"2.0","id":1,"method":"m","params":["0x1",[1,{}]]})"},
  };
  for (const auto& row : rows) EXPECT_EQ(encodeJsonRpc(row.request), row.wire);
}

TEST(JsonRpcWriter, ErrorObjects) {
  // Absent data leaves the whole member out rather than writing null.
  EXPECT_EQ(encodeJsonRpc(ResponseError{.code = -1, .message = "x", .data = std::nullopt}),
            R"({"code":-1,"message":"x"})");
  EXPECT_EQ(encodeJsonRpc(ResponseError{.code = 3, .message = "q\"\n", .data = raw("[1]")}),
            R"({"code":3,"message":"q\"\n","data":[1]})");
}

TEST(JsonRpcReader, Dialect) {
  // The nesting limit is tested at its edge: 512 open brackets are read, and one more is refused.
  const std::string depth512 = std::string(512, '[') + std::string(512, ']');
  const std::string depth513 = std::string(513, '[') + std::string(513, ']');
  struct Row {
    std::string input;
    std::string result;
  };
  // The first rows are accepted though strict JSON forbids them: trailing commas, comments, a bare
  // fraction and a plus sign. The digit limits sit at their edges, so 128 integer digits pass and
  // 129 fail.
  const Row rows[] = {
      {"[1,2,]", "accepted"},
      {"{\"a\":1,}", "accepted"},
      {"/* c */ [1, // d\n 2]", "accepted"},
      {"[.5]", "accepted"},
      {"[+1]", "accepted"},
      {"[01]", "leading zero is not allowed in integer"},
      {"[1.]", "fraction number should have at least one fractional digit"},
      {"[" + std::string(128, '1') + "]", "accepted"},
      {"[" + std::string(129, '1') + "]", "max number of integer digits reached"},
      {"[0." + std::string(129, '1') + "]", "max number of fraction digits reached"},
      {"[1e" + std::string(33, '1') + "]", "max number of exponent digits reached"},
      {depth512, "accepted"},
      {depth513,
       "max depth of nested structure reached, please set `nestedDepthLimit` to override"},
      {R"(["\x41"])", R"(please set `escapeHex` flag to allow \xHH escape mode)"},
      {R"(["\q"])", "unsupported escape char, set `relaxedEscape` flag to override"},
      {R"(["\ud83d"])", "unicode surrogates must be followed by another unicode character"},
      {std::string("[\"a\x01") + "\"]", "control character x00-x1F must be escaped"},
      {"[1,,2]", "json value expected, got comma"},
      {"[,1]", "first array/table element missing"},
      {"{\"a\":1", "'}' expected"},
      {"[1", "']' expected"},
      {"[\"ab", "unexpected end of file"},
      {"\"ab", "unexpected end of file"},
      {"\"a\x01\"", "control character x00-x1F must be escaped"},
      {"[1] 2", "trailing characters after the JSON value"},
  };
  // RawJson puts no demand on the shape of the value, so each refusal here comes from the reader's
  // syntax rules and not from a record's.
  for (const auto& row : rows) EXPECT_EQ(outcome<RawJson>(row.input), row.result) << row.input;

  // An integer member beyond 64 bits, and the escapes that give bytes.
  EXPECT_EQ(outcome<ResponseRx>(R"({"id":18446744073709551616})"), "uint64 overflow detected");
  // The explicit length 4 keeps the leading NUL; built as a C string, the expected value would be
  // empty.
  EXPECT_EQ(decodeJsonRpc<std::string>(R"("\0\v\/\'")"), std::string("\0\v/'", 4));
  // The two halves join into one code point: 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, which takes
  // four bytes in UTF-8.
  EXPECT_EQ(decodeJsonRpc<std::string>(R"("\ud83d\ude00")"), "\xf0\x9f\x98\x80");
}

TEST(JsonRpcReader, Replies) {
  // Decodes through the batch type, so these cases also cover a lone object being read as the
  // single form.
  auto single = [](std::string_view text) { return decodeJsonRpc<ResponseBatchRx>(text).single(); };

  ResponseRx nullResult = single(R"({"jsonrpc":"2.0","id":1,"result":null})");
  EXPECT_TRUE(nullResult.jsonrpc.has_value());
  EXPECT_EQ(nullResult.id, RequestId::number(1));
  // A null result is kept as the text null, while a missing result leaves the text empty, so a
  // caller can tell the two apart.
  EXPECT_EQ(nullResult.result.text, "null");
  EXPECT_FALSE(nullResult.error.has_value());
  EXPECT_TRUE(single(R"({"jsonrpc":"2.0","id":1})").result.empty());

  // The reader keeps both result and error and does not choose between them. The missing jsonrpc
  // member is no refusal either.
  ResponseRx both = single(R"({"id":2,"result":7,"error":{"code":1,"message":"e"}})");
  EXPECT_EQ(both.result.text, "7");
  ASSERT_TRUE(both.error.has_value());
  EXPECT_EQ(both.error->message, "e");
  // In a reply, an id of null reads the same as no id at all.
  EXPECT_FALSE(single(R"({"jsonrpc":"2.0","id":null,"result":1})").id.has_value());
  EXPECT_EQ(single(R"({"id":"abc"})").id, RequestId::string("abc"));

  // The unknown member is skipped with everything nested in it. The captured result is written
  // anew rather than sliced from the input: spaces, the comment and the trailing comma are gone.
  ResponseRx skipped = single(R"({"extra":{"a":[1,2]},"id":4,"result":{ "a" : [1, 2], /*c*/ }})");
  EXPECT_EQ(skipped.id, RequestId::number(4));
  EXPECT_EQ(skipped.result.text, R"({"a":[1,2]})");

  struct Row {
    std::string input;
    std::string error;
  };
  // An id must be written as an integer, so 1e3 is refused although its value is whole. The
  // version message quotes the offending value as JSON, with "1.0" in quotes and 2 without, while
  // the id and batch messages name its kind. "[5]" passes as an array and fails at its element.
  const Row rows[] = {
      {R"({"id":1.5})", "invalid integer value"},
      {R"({"id":1e3})", "invalid integer value"},
      {R"({"id":01})", "leading zero is not allowed in integer"},
      {R"({"id":true})", "Invalid RequestId, must be Number, String, or Null, got=Bool"},
      {R"({"id":[1]})", "Invalid RequestId, must be Number, String, or Null, got=Array"},
      {R"({"jsonrpc":"1.0"})", R"(Invalid JSON-RPC version, want="2.0" got="1.0")"},
      {R"({"jsonrpc":2})", R"(Invalid JSON-RPC version, want="2.0" got=2)"},
      {"5", "ResponseBatch must be either array or object, got=Number"},
      {"null", "ResponseBatch must be either array or object, got=Null"},
      {"[5]", "'{' expected"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(outcome<ResponseBatchRx>(row.input), row.error) << row.input;
  EXPECT_EQ(decodeJsonRpc<ResponseBatchRx>(R"({"jsonrpc":"2\u002e0","id":1})").single().id,
            RequestId::number(1));

  // The id is 2^63, one past the largest int64. The try block is written out because the test
  // looks at isNegative, which outcome would not return.
  try {
    decodeJsonRpc<ResponseBatchRx>(R"({"id":9223372036854775808})");
    ADD_FAILURE() << "an id past int64 was read";
  } catch (const IntOverflowError& e) {
    EXPECT_FALSE(e.isNegative);
  }
  // This is exactly -2^63, whose magnitude has no positive int64; reading the digits as a positive
  // int64 and then negating would fail here.
  EXPECT_EQ(single(R"({"id":-9223372036854775808})").id,
            RequestId::number(std::numeric_limits<int64_t>::min()));

  ResponseBatchRx empty = decodeJsonRpc<ResponseBatchRx>("[]");
  // An empty array is a batch with no replies, not an error.
  EXPECT_EQ(empty.kind(), ReBatchKind::rbkMany);
  EXPECT_TRUE(empty.many().empty());
}

TEST(JsonRpcReader, ErrorObjectsAndNotifications) {
  // Members may come in any order, and the unknown x is skipped. Unlike a reply's result, data
  // given as null reads as absent.
  ResponseError e = decodeJsonRpc<ResponseError>(R"({"message":"m","code":-7,"data":null,"x":1})");
  EXPECT_EQ(e, (ResponseError{.code = -7, .message = "m", .data = std::nullopt}));
  EXPECT_EQ(decodeJsonRpc<ResponseError>(R"({"code":1,"message":"m","data":{ "k" : 1 }})").data,
            raw(R"({"k":1})"));

  RequestRx named = decodeJsonRpc<RequestRx>(
      R"({"jsonrpc":"2.0","method":"eth_subscription",)"
      R"("params":{"subscription":"0x1","result":{"n":1},"gone":null}})");
  EXPECT_TRUE(named.jsonrpc.has_value());
  EXPECT_EQ(named.id.kind(), RequestIdKind::riNull);
  EXPECT_EQ(named.method, "eth_subscription");
  // Named params keep their order, and the one whose value is null is left out.
  EXPECT_EQ(named.params.named(),
            (std::vector<ParamDescNamed>{{"subscription", raw(R"("0x1")")},
                                         {"result", raw(R"({"n":1})")}}));

  RequestRx positional = decodeJsonRpc<RequestRx>(R"({"params":[null,"s",2],"id":null})");
  // Positional params keep their null, since dropping it would move "s" from index 1 to index 0.
  EXPECT_EQ(positional.params.positional(),
            (std::vector<ParamDescRx>{{JsonValueKind::Null, raw("null")},
                                      {JsonValueKind::String, raw(R"("s")")},
                                      {JsonValueKind::Number, raw("2")}}));
  EXPECT_EQ(outcome<RequestRx>(R"({"params":5})"),
            "RequestParam must be either array or object, got=Number");
}

TEST(JsonRpcRecords, RequestIdIdentity) {
  RequestIdHash hash;
  EXPECT_NE(RequestId::number(1), RequestId::string("1"));
  EXPECT_NE(RequestId(), RequestId::string("null"));
  // The null id and the string "null" share a hash and a printed form, so neither may stand in for
  // equality when ids are told apart.
  EXPECT_EQ(hash(RequestId()), hash(RequestId::string("null")));
  EXPECT_EQ(toString(RequestId()), toString(RequestId::string("null")));
  EXPECT_EQ(toString(RequestId::number(-3)), "-3");
  EXPECT_EQ(RequestId(), RequestId());

  std::unordered_set<RequestId, RequestIdHash> ids{RequestId::number(1), RequestId::string("1"),
                                                   RequestId(), RequestId::string("null")};
  // All four ids survive although two of them collide in the hash, because the set falls back on
  // equality.
  EXPECT_EQ(ids.size(), 4u);
}

// A long string is taken in blocks: a byte that ends the plain run is found
// wherever it falls in a block and at the block's edges.
TEST(JsonRpcReader, LongStringsStopAtTheirFirstSpecialByte) {
  const struct {
    std::string special;
    std::string result;
  } rows[] = {
      {"\\n", "accepted"},
      {"\\\"", "accepted"},
      {"\xc3\xa9", "accepted"},
      {"\x01", "control character x00-x1F must be escaped"},
      {"\x1f", "control character x00-x1F must be escaped"},
      {"\"", "trailing characters after the JSON value"},
  };
  for (const auto& row : rows) {
    // The plain bytes always add up to 40, so only the special byte moves: at 3 gives three a's,
    // the special and 37 b's. In the quote row the string closes early, and even at 40 the final
    // quote is left over as a trailing character.
    for (size_t at = 0; at <= 40; ++at) {
      const std::string text =
          "\"" + std::string(at, 'a') + row.special + std::string(40 - at, 'b') + "\"";
      EXPECT_EQ(outcome<RawJson>(text), row.result) << text;
      if (row.result == "accepted") {
        // The capture must return these escapes and UTF-8 bytes exactly as spelled in the input.
        EXPECT_EQ(decodeJsonRpc<RawJson>(text).text, text);
      }
    }
  }
}

// Each capture is compact and means to python's json module what the input
// means.
TEST(JsonRpcReader, CaptureAgreesWithPython) {
  // The inputs avoid comments and trailing commas, which python's json refuses, and hold no real
  // line break, since they are joined one to a line below.
  const std::vector<std::string> inputs = {
      R"({ "a" : [1, 2], "b\t" : "x\u0001\"\\\/" })",
      R"(["\u00e9\u4e2d\ud83d\ude00", "caf\u00e9 \b\f\n\r\t"])",
      R"([-0, 12345678901234567890123456789, -1.5e-300, 2E+10, 0.000001])",
      "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac\"",
      std::string(200, '[') + "{\"k\":[null,true,false]}" + std::string(200, ']'),
  };
  std::string originals, captures;
  for (const auto& in : inputs) {
    std::string captured = decodeJsonRpc<RawJson>(in).text;
    // Capturing a capture must change nothing, so captured text can be read and stored again
    // without drifting.
    EXPECT_EQ(decodeJsonRpc<RawJson>(captured).text, captured) << "not stable: " << in;
    originals += in + "\n";
    captures += captured + "\n";
  }
  EXPECT_EQ(decodeJsonRpc<RawJson>(inputs[0]).text, R"({"a":[1,2],"b\t":"x\u0001\"\\/"})");
  std::string fromOriginals = testing::throughPython(originals);
  // If python gave nothing for both texts, the comparison below would pass on two empty strings.
  ASSERT_FALSE(fromOriginals.empty());
  EXPECT_EQ(testing::throughPython(captures), fromOriginals);
}

}  // namespace
}  // namespace ravo
