// What a received text means to the client base: replies matched to their
// calls by id kind and value, the errors it returns for texts that are not
// replies, the owner's hook, the one pending batch, and the debug record of a
// reply in both log sinks.
#include "jsonrpc/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/quillspire/log_test_support.h"

namespace ravo {
namespace {

// A transport that sends nothing: calls only enter the table, as a real
// transport's do just before sending.
class TableClient : public RpcClient {
 public:
  Future<RawJson> call(std::string_view name, RequestParamsTx params) override {
    RequestId id = getNextId();
    sent.push_back(requestTxEncode(name, params, id));
    return addAwaiting(id);
  }
  Future<void> close() override { return Future<void>::completedVoid(); }
  Future<ResponseBatchRx> callBatch(RequestBatchTx batch) override {
    sent.push_back(requestBatchEncode(batch));
    return pendingBatch();
  }
  Future<RawJson> expect(const RequestId& id) { return addAwaiting(id); }

  std::vector<std::string> sent;
};

std::string processed(RpcClient& c, std::string_view text) {
  auto r = c.processMessage(text);
  return r.isOk() ? "ok" : r.error();
}

std::string failure(const Future<RawJson>& f) {
  if (!f.failed()) return "not failed";
  return errorMsg(f.error());
}

TEST(RpcClientBase, IdsAndRequestTexts) {
  auto c = makeRc<TableClient>();
  (void)c->call("eth_chainId", {});
  (void)c->callBatch(RequestBatchTx::ofSingle(requestTx("m", {}, RequestId::string("b"))));
  (void)c->call("eth_gasPrice", RequestParamsTx::ofPositional({RawJson{"\"0x1\""}}));
  EXPECT_EQ(c->sent, (std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})",
                         R"({"jsonrpc":"2.0","id":"b","method":"m","params":[]})",
                         R"({"jsonrpc":"2.0","id":2,"method":"eth_gasPrice","params":["0x1"]})"}));
  EXPECT_EQ(c->lastId, 2);
}

TEST(RpcClientBase, RepliesMatchedById) {
  auto c = makeRc<TableClient>();
  auto f1 = c->call("a", {});
  auto f2 = c->call("b", {});
  auto f3 = c->call("c", {});

  EXPECT_EQ(processed(*c, R"({"jsonrpc":"2.0","id":"3","result":1})"), R"(Cannot find message id "3")");
  EXPECT_EQ(processed(*c, R"({"id":3,"result":1})"), "missing or invalid `jsonrpc`");
  EXPECT_FALSE(f3.finished());

  EXPECT_EQ(processed(*c, R"({"jsonrpc":"2.0","id":3,"result":"0x1"})"), "ok");
  ASSERT_TRUE(f3.completed());
  EXPECT_EQ(f3.value().text, R"("0x1")");
  EXPECT_EQ(processed(*c, R"({"jsonrpc":"2.0","id":3,"result":"0x1"})"),
            R"(Cannot find message id "3")");

  EXPECT_EQ(processed(*c, R"({"jsonrpc":"2.0","id":1,"result":null})"), "ok");
  ASSERT_TRUE(f1.completed());
  EXPECT_EQ(f1.value().text, "null");

  EXPECT_EQ(processed(*c, R"({"jsonrpc":"2.0","id":2})"), "ok");
  EXPECT_EQ(failure(f2), "missing or invalid response result");
  EXPECT_TRUE(c->awaiting.empty());
}

TEST(RpcClientBase, ErrorReplies) {
  auto c = makeRc<TableClient>();
  auto f = c->call("a", {});
  EXPECT_EQ(processed(*c, R"({"jsonrpc":"2.0","id":1,"result":5,)"
                          R"("error":{"message":"bad","code":-32000,"data":{ "x" : 1 }}})"),
            "ok");
  EXPECT_EQ(failure(f), R"({"code":-32000,"message":"bad","data":{"x":1}})");

  struct Row {
    std::string text;
    std::string result;
  };
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
       R"({"code":-32700,"message":"Parse error"})"},
      {R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":"0x1"}})",
       "missing or invalid response id"},
      {"not json", "ResponseBatch must be either array or object, got=Null"},
      {"@", "unknown character"},
      {R"({"jsonrpc":"2.0","id":1,"result":1} x)", "trailing characters after the JSON value"},
      {"5", "ResponseBatch must be either array or object, got=Number"},
      {R"({"jsonrpc":"2.0","id":1})", R"(Cannot find message id "1")"},
      {R"({"jsonrpc":"2.0","id":9223372036854775808})",
       "JSON-RPC reply(1, 23) The value '9223372036854775808' is outside of the allowed range"},
  };
  for (const auto& row : rows) EXPECT_EQ(processed(*c, row.text), row.result) << row.text;
}

TEST(RpcClientBase, OwnersHook) {
  auto c = makeRc<TableClient>();
  auto f = c->call("a", {});
  std::vector<std::string> seen;
  c->onProcessMessage = [&](RpcClient&, std::string_view text) -> Result<bool, std::string> {
    seen.emplace_back(text);
    if (text.find("refuse") != std::string_view::npos) return err(std::string("refused"));
    return ok(false);
  };
  EXPECT_EQ(processed(*c, R"({"jsonrpc":"2.0","id":1,"result":1})"), "ok");
  EXPECT_EQ(processed(*c, R"({"refuse":1})"), "refused");
  EXPECT_FALSE(f.finished());
  EXPECT_EQ(seen.size(), 2u);

  c->onProcessMessage = [](RpcClient&, std::string_view) -> Result<bool, std::string> {
    return ok(true);
  };
  EXPECT_EQ(processed(*c, R"({"jsonrpc":"2.0","id":1,"result":1})"), "ok");
  EXPECT_TRUE(f.completed());
}

TEST(RpcClientBase, OneBatchReply) {
  auto c = makeRc<TableClient>();
  auto batch = RequestBatchTx::ofMany({requestTx("a", {}, RequestId::number(7))});
  auto first = c->callBatch(batch);
  auto second = c->callBatch(batch);
  EXPECT_EQ(first, second);
  EXPECT_EQ(processed(*c, R"([{"jsonrpc":"2.0","id":7,"result":1}])"), "ok");
  ASSERT_TRUE(first.completed());
  ASSERT_EQ(first.value().many().size(), 1u);
  EXPECT_EQ(first.value().many()[0].result.text, "1");

  // A stray batch stays completed until the next call, which waits anew.
  EXPECT_EQ(processed(*c, "[]"), "ok");
  ASSERT_TRUE(c->batchFut && c->batchFut->completed());
  auto third = c->callBatch(batch);
  EXPECT_FALSE(third.finished());
  EXPECT_EQ(c->lastId, 0);
}

TEST(RpcClientBase, CancelledCallConsumesItsReply) {
  auto c = makeRc<TableClient>();
  auto f = c->call("a", {});
  f.cancelAndSchedule();
  EXPECT_EQ(processed(*c, R"({"jsonrpc":"2.0","id":1,"result":1})"), "ok");
  EXPECT_TRUE(f.cancelled());
  EXPECT_TRUE(c->awaiting.empty());
}

TEST(RpcClientBase, ReplyRecordInBothSinks) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  auto c = makeRc<TableClient>();
  (void)c->expect(RequestId::string("s 1"));
  (void)c->call("a", {});
  ASSERT_EQ(processed(*c, R"({"jsonrpc":"2.0","id":"s 1","result":"abc"})"), "ok");
  ASSERT_EQ(processed(*c, R"({"jsonrpc":"2.0","id":1,"result":[]})"), "ok");
  auto text = capture.text();
  auto json = capture.json();
  ASSERT_EQ(text.size(), 2u);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_NE(text[0].find("Received JSON-RPC response"), std::string::npos) << text[0];
  EXPECT_NE(text[0].find("len=5 id=s 1"), std::string::npos) << text[0];
  EXPECT_NE(text[1].find("len=2 id=1"), std::string::npos) << text[1];
  EXPECT_NE(json[0].find(R"("id":{"kind":"riString","str":"s 1"})"), std::string::npos) << json[0];
  EXPECT_NE(json[1].find(R"("len":2,"id":{"kind":"riNumber","num":1})"), std::string::npos)
      << json[1];
  EXPECT_NE(json[1].find(R"("topics":"JSONRPC-CLIENT")"), std::string::npos) << json[1];
}

}  // namespace
}  // namespace ravo
