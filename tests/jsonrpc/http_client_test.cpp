// The JSON-RPC client over HTTP against the scripted endpoint: statuses,
// bodies and heads that real chain nodes do not send on purpose, cancellation,
// replies that do not fit the call, TLS with a test certificate, and log lines
// that must not show the URL's secrets. Every HTTP object is closed again at
// the end of each test (the fixture checks the trackers).
#include "jsonrpc/http_client.h"

#include <gtest/gtest.h>

#include <string>

#include "dravent/apps/http/http_support.h"
#include "dravent/loop_support.h"
#include "dravent/streams/tls_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "jsonrpc/endpoint_support.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Json;
using testing::ScriptedEndpoint;

std::string row(int status, const std::string& reason, const std::string& body) {
  return R"({"status":)" + std::to_string(status) + R"(,"reason":")" + reason + R"(","body":)" +
         encodeJsonRpc(body) + "}";
}
std::string table(const std::vector<std::string>& rows, const std::string& tls = "") {
  std::string t = "{" + (tls.empty() ? "" : "\"tls\":" + tls + ",") + "\"replies\":[";
  for (size_t i = 0; i < rows.size(); ++i) t += (i ? "," : "") + rows[i];
  return t + "]}";
}
std::string result(int id, const std::string& value = R"("0x539")") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + value + "}";
}

// "Name: message" of the error a finished future holds, or "ok".
template <class F>
std::string outcome(const F& fut) {
  pollFor(fut);
  if (fut.cancelled()) return "cancelled";
  if (!fut.failed()) return "ok";
  return std::string(errorName(fut.error())) + ": " + errorMsg(fut.error());
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

class RpcHttpClientTest : public testing::HttpClientTest {
 protected:
  void SetUp() override {
    RAVO_REQUIRE(testing::endpointAvailable(), "node or tests/interop/eth is not installed");
  }
  // A connected client; closed by the test's end.
  RpcHttpClientRef client(const std::string& url, int64_t maxBody = kRpcMaxBodySize,
                          HttpClientFlags flags = {}, GetJsonRpcRequestHeaders headers = {},
                          Duration headersTimeout = seconds(120)) {
    auto c = newRpcHttpClient(maxBody, false, std::move(headers), flags, headersTimeout);
    waitFor(c->connect(url));
    clients_.push_back(c);
    return c;
  }
  void TearDown() override {
    for (auto& c : clients_) waitFor(c->close());
    clients_.clear();
    if (testing::endpointAvailable()) testing::HttpClientTest::TearDown();
  }

 private:
  std::vector<RpcHttpClientRef> clients_;
};

TEST_F(RpcHttpClientTest, Statuses) {
  struct Row {
    int status;
    std::string reason;
    std::string outcome;
  };
  const Row rows[] = {
      {200, "OK", "ok"},
      {299, "Fine", "ok"},
      {204, "No Content", "JsonRpcError: unknown character"},
      {199, "Early", "ErrorResponse: Early"},
      {300, "Multiple Choices", "ErrorResponse: Multiple Choices"},
      {302, "Found", "ErrorResponse: Found"},
      {404, "Not Found", "ErrorResponse: Not Found"},
  };
  std::vector<std::string> replies;
  for (size_t i = 0; i < std::size(rows); ++i)
    replies.push_back(row(rows[i].status, rows[i].reason, result(static_cast<int>(i) + 1)));
  ScriptedEndpoint endpoint(table(replies));
  auto c = client(endpoint.url());
  for (const auto& r : rows) {
    auto f = c->call("eth_chainId", {});
    EXPECT_EQ(outcome(f), r.outcome) << r.status;
    if (f.completed()) {
      EXPECT_EQ(f.value().text, R"("0x539")");
    }
    if (f.failed()) {
      try {
        std::rethrow_exception(f.error());
      } catch (const ErrorResponse& e) {
        EXPECT_EQ(e.status, r.status);
      } catch (const CatchableError&) {
      }
    }
  }
  Json first = endpoint.nextRequest();
  EXPECT_EQ(first["method"].str, "POST");
  EXPECT_EQ(first["body"].str, R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})");
  EXPECT_EQ(testing::headerValues(first, "content-type"),
            std::vector<std::string>{"application/json"});
}

TEST_F(RpcHttpClientTest, BodiesThatDoNotDecode) {
  const std::string reply = result(2, R"("0x0000000000000000000000000000000000000001")");
  ScriptedEndpoint endpoint(table({row(200, "OK", ""), row(200, "OK", reply), row(200, "OK", reply)}));
  auto c = client(endpoint.url(), static_cast<int64_t>(reply.size() - 1));
  EXPECT_EQ(outcome(c->call("a", {})), "JsonRpcError: unknown character");
  // Cut at the limit, not refused: what arrived is read, and cannot decode.
  EXPECT_EQ(outcome(c->call("b", {})), "JsonRpcError: '}' expected");

  auto whole = client(endpoint.url(), static_cast<int64_t>(reply.size()));
  whole->lastId = 2;
  EXPECT_EQ(outcome(whole->call("c", {})), "JsonRpcError: Cannot find message id \"2\"");
}

TEST_F(RpcHttpClientTest, RepliesThatDoNotFitTheCall) {
  ScriptedEndpoint endpoint(table({
      row(200, "OK", result(7)),
      row(200, "OK", "[" + result(2) + "]"),
      row(200, "OK", result(9)),
      row(200, "OK", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"nonce too low"}})"),
      row(200, "OK", "[" + result(5) + "," + result(6) + "]"),
  }));
  auto c = client(endpoint.url());
  testing::LogCapture capture;
  setLogLevel(LogLevel::DEBUG);

  EXPECT_EQ(outcome(c->call("a", {})), "JsonRpcError: Cannot find message id \"7\"");
  EXPECT_EQ(outcome(c->call("b", {})), "InvalidResponse: Invalid response");
  EXPECT_TRUE(anyLineHas(capture.text(), "Invalid POST Response for JSON-RPC"));
  ASSERT_TRUE(c->batchFut && c->batchFut->completed());

  auto batch = RequestBatchTx::ofMany(
      {requestTx("x", {}, RequestId::number(5)), requestTx("y", {}, RequestId::number(6))});
  EXPECT_EQ(outcome(c->callBatch(batch)), "JsonRpcError: Cannot find message id \"9\"");
  EXPECT_TRUE(anyLineHas(capture.text(), "Failed to process POST Response for JSON-RPC"));
  EXPECT_EQ(outcome(c->call("d", {})),
            R"(JsonRpcError: {"code":-32000,"message":"nonce too low"})");
  auto answered = c->callBatch(batch);
  ASSERT_EQ(outcome(answered), "ok");
  ASSERT_EQ(answered.value().many().size(), 2u);
  EXPECT_EQ(answered.value().many()[1].id, RequestId::number(6));
  EXPECT_TRUE(c->awaiting.empty());
  EXPECT_EQ(c->lastId, 3);
}

TEST_F(RpcHttpClientTest, HeadThatNeverComes) {
  ScriptedEndpoint endpoint(table({R"({"noHead":true})"}));
  auto c = client(endpoint.url(), kRpcMaxBodySize, {}, {}, milliseconds(300));
  auto f = c->call("a", {});
  ASSERT_EQ(outcome(f), "RpcPostError: Failed to send POST Request with JSON-RPC: "
                        "Timeout exceeded!");
  try {
    std::rethrow_exception(f.error());
  } catch (const RpcPostError& e) {
    ASSERT_TRUE(e.parent());
    EXPECT_EQ(errorName(e.parent()), std::string("AsyncTimeoutError"));
  }
}

// The head at once, then a byte now and then: the call's one deadline covers
// the body too, and the exchange is closed (the fixture checks the trackers).
TEST_F(RpcHttpClientTest, BodyThatTricklesEndsAtTheCallsDeadline) {
  ScriptedEndpoint endpoint(
      table({R"({"status":200,"reason":"OK","trickleMs":200,"body":)" + encodeJsonRpc(result(1)) +
             "}"}));
  auto c = client(endpoint.url(), kRpcMaxBodySize, {}, {}, milliseconds(300));
  auto f = c->call("a", {});
  EXPECT_EQ(outcome(f),
            "FailedHttpResponse: Failed to read POST Response for JSON-RPC: Timeout exceeded!");
  EXPECT_EQ(endpoint.nextRequest()["body"].str,
            R"({"jsonrpc":"2.0","id":1,"method":"a","params":[]})");
}

// Each method's reply is read up to what it can need; batches and methods
// without a limit of their own up to `maxBodySize`.
TEST_F(RpcHttpClientTest, RepliesAreReadUpToTheMethodsLimit) {
  const std::string reply = result(1, R"("0x0000000000000000000000000000000000000001")");
  ScriptedEndpoint endpoint(table({row(200, "OK", reply), row(200, "OK", result(2, R"("0x1")"))}));
  auto c = client(endpoint.url());
  c->replyLimit = [&](std::string_view method) -> int64_t {
    return method == "small" ? static_cast<int64_t>(reply.size() - 1) : 0;
  };
  EXPECT_EQ(outcome(c->call("small", {})), "JsonRpcError: '}' expected");
  EXPECT_EQ(outcome(c->call("other", {})), "ok");
}

TEST_F(RpcHttpClientTest, CancelledWhileTheHeadIsAwaited) {
  ScriptedEndpoint endpoint(table({R"({"noHead":true})"}));
  auto c = client(endpoint.url());
  testing::LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  auto f = c->call("a", {});
  Json recorded;
  ASSERT_TRUE(testing::eventually([&] {
    recorded = endpoint.nextRequest(std::chrono::seconds(0));
    return recorded.kind == Json::Object;
  }, seconds(30)));
  waitFor(cancelAndWait(f));
  EXPECT_EQ(outcome(f), "cancelled");
  EXPECT_TRUE(anyLineHas(capture.text(), "Cancelled POST Request with JSON-RPC"));
  EXPECT_EQ(stillOpen(HttpClientRequestTrackerName), 0);
  EXPECT_EQ(stillOpen(HttpClientResponseTrackerName), 0);
}

TEST_F(RpcHttpClientTest, AddressesThatCannotBeUsed) {
  auto fresh = newRpcHttpClient();
  testing::LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  EXPECT_EQ(outcome(fresh->call("a", {})), "RpcAddressUnresolvableError: ");
  EXPECT_TRUE(anyLineHas(capture.text(), "Sending JSON-RPC request"));
  EXPECT_EQ(fresh->lastId, 1);

  auto ftp = newRpcHttpClient();
  EXPECT_EQ(outcome(ftp->connect("ftp://127.0.0.1/")),
            "RpcAddressUnresolvableError: URL scheme not supported");
  EXPECT_EQ(outcome(ftp->call("a", {})), "RpcAddressUnresolvableError: URL scheme not supported");
  EXPECT_EQ(outcome(ftp->callBatch(RequestBatchTx::ofMany({}))),
            "RpcAddressUnresolvableError: URL scheme not supported");
  waitFor(fresh->close());
  waitFor(ftp->close());
}

TEST_F(RpcHttpClientTest, HeaderHookPairsGoOutBesideOurs) {
  ScriptedEndpoint endpoint(table({row(200, "OK", result(1))}));
  auto c = client(endpoint.url(), kRpcMaxBodySize, {}, [] {
    return std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"},
                                                            {"X-Key", "k"}};
  });
  EXPECT_EQ(outcome(c->call("a", {})), "ok");
  Json r = endpoint.nextRequest();
  EXPECT_EQ(testing::headerValues(r, "content-type"),
            (std::vector<std::string>{"text/plain", "application/json"}));
  EXPECT_EQ(testing::headerValues(r, "x-key"), std::vector<std::string>{"k"});
}

TEST_F(RpcHttpClientTest, HttpsWithATestCertificate) {
  const auto& m = testing::TlsMaterial::get();
  ScriptedEndpoint endpoint(table({row(200, "OK", result(1))}, R"({"cert":")" +
                                                                 m.path("chain-ec.pem") +
                                                                 R"(","key":")" +
                                                                 m.path("leaf-ec.key") + R"("})"));
  auto trusting = client(endpoint.url("https"), kRpcMaxBodySize,
                         {HttpClientFlag::NoVerifyHost, HttpClientFlag::NoVerifyServerName});
  EXPECT_EQ(outcome(trusting->call("a", {})), "ok");
  auto checking = client(endpoint.url("https"));
  auto refused = checking->call("a", {});
  EXPECT_EQ(outcome(refused).rfind("RpcPostError: Failed to send POST Request with JSON-RPC: ", 0),
            0u)
      << outcome(refused);
}

TEST_F(RpcHttpClientTest, LogLinesHoldNoneOfTheUrlsSecrets) {
  ScriptedEndpoint endpoint(table({row(200, "OK", result(1)), row(200, "OK", "[]")}));
  testing::LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  const std::string url = "http://usersecret:passsecret@127.0.0.1:" +
                          std::to_string(endpoint.port()) + "/pathsecret?querysecret=1";
  auto c = client(url);
  EXPECT_EQ(outcome(c->call("a", {})), "ok");
  EXPECT_EQ(outcome(c->callBatch(RequestBatchTx::ofMany({}))), "ok");
  Json r = endpoint.nextRequest();
  EXPECT_EQ(r["url"].str, "/pathsecret?querysecret=1");

  std::vector<std::string> lines = capture.json();
  for (const auto& l : capture.text()) lines.push_back(l);
  ASSERT_TRUE(anyLineHas(capture.json(), R"("vResultPrivate":{"id":"127.0.0.1:)"));
  for (const char* secret : {"usersecret", "passsecret", "pathsecret", "querysecret"})
    EXPECT_FALSE(anyLineHas(lines, secret)) << secret;
}

}  // namespace
}  // namespace ravo
