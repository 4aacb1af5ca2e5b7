/*
 * Exercises the C interface as a host would, through opaque context pointers and callbacks with a
 * user pointer. The first tests pass null callbacks or a null context and expect an immediate code
 * or answer, with no node involved. The last one creates a node against a scripted Ethereum
 * endpoint that barely responds, and checks that stop and destroy still end the creation and that
 * it is answered once.
 */
#include "library/libravo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "dravent/port_support.h"
#include "jsonrpc/endpoint_support.h"
#include "test_support.h"

namespace {

// Collects answers without a lock, so it fits calls that answer on the caller's own thread before
// they return.
struct Answer {
  int calls = 0;
  int code = -1;
  std::string text;
  static void cb(int code, const char* msg, size_t len, void* ud) {
    auto* a = static_cast<Answer*>(ud);
    ++a->calls;
    a->code = code;
    // The text is taken by its length, and a null message becomes an empty string whatever length
    // comes with it.
    a->text.assign(msg ? msg : "", msg ? len : 0);
  }
};

TEST(Libravo, NewWithoutACallbackPrintsItsLineAndGivesNull) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(ravo_new("{}", nullptr, nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: missing callback in ravo_new\n");
}

TEST(Libravo, EveryRequestFunctionRefusesANullCallback) {
  // Nothing is sent, so no context is needed.
  int codes[] = {
      ravo_start(nullptr, nullptr, nullptr),
      ravo_stop(nullptr, nullptr, nullptr),
      ravo_destroy(nullptr, nullptr, nullptr),
      ravo_version(nullptr, nullptr, nullptr),
      ravo_relay_publish(nullptr, "t", "{", 0, nullptr, nullptr),
      ravo_relay_subscribe(nullptr, "t", nullptr, nullptr),
      ravo_store_query(nullptr, "{}", "", 0, nullptr, nullptr),
      ravo_lightpush_publish(nullptr, "t", "{", nullptr, nullptr),
      ravo_ping_peer(nullptr, "", 0, nullptr, nullptr),
      ravo_peer_exchange_request(nullptr, 1, nullptr, nullptr),
  };
  // The code comes back as the return value because there is no callback to carry an error text.
  for (int c : codes) EXPECT_EQ(c, RESULT_NO_CALLBACK);
}

TEST(Libravo, CallsOnANullContextAnswerOnTheCallersThread) {
  Answer a;
  // The count is read straight after the call, so an answer that came later from another thread
  // would fail.
  EXPECT_EQ(ravo_get_my_peerid(nullptr, &Answer::cb, &a), RESULT_ERROR);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.text, "libravo error: context is null");
  // The message is read before the context is needed.
  Answer m;
  // "{" is incomplete JSON. Just the prefix is compared, as the rest is the parser's wording.
  EXPECT_EQ(ravo_relay_publish(nullptr, "t", "{", 0, &Answer::cb, &m), RESULT_ERROR);
  EXPECT_EQ(m.calls, 1);
  EXPECT_EQ(m.text.rfind("Error parsing json message: ", 0), 0u) << m.text;
  // This call gives no result to check; it must simply return on a null context. The repeated
  // initialisation below must be harmless as well.
  ravo_set_event_callback(nullptr, &Answer::cb, &a);
  libravoYemMain();
  libravoYemMain();
  libravoYemDestroyGlobals();
}

// Answers from any thread, with a wait for the first.
struct Awaited {
  // Guards the fields below, which the callback may write on another thread while the test waits.
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  int code = -1;
  std::string text;
  static void cb(int code, const char* msg, size_t len, void* ud) {
    auto* a = static_cast<Awaited*>(ud);
    std::lock_guard l(a->m);
    ++a->calls;
    a->code = code;
    a->text.assign(msg ? msg : "", msg ? len : 0);
    a->cv.notify_all();
  }
  int count() {
    std::lock_guard l(m);
    return calls;
  }
  bool wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return calls > 0; });
  }
};

// Builds the node configuration with a free TCP port and the given endpoint as its sole Ethereum
// client, so creation depends on that endpoint's answers.
std::string slowRlnConfig(const std::string& url) {
  return R"({"relay":true,"nat":"none","listenAddress":"127.0.0.1","tcpPort":)" +
         std::to_string(ravo::testing::freePort()) +
         R"(,"rlnRelay":true,"rlnRelayDynamic":true,)"
         R"("rlnRelayChainId":59141,"ethClientUrls":[")" +
         url +
         R"("],"rlnRelayEthContractAddress":"0x0000000000000000000000000000000000000001",)"
         R"("rlnRelayUserMessageLimit":2,"rlnEpochSizeSec":600})";
}

// An Ethereum endpoint that sends each answer's head at once and then one
// body byte every 20 s holds a creation on its first call. A stop ends that
// creation, answered as cancelled, and destruction then returns; so does a
// destruction without the stop.
TEST(Libravo, StopAndDestroyEndACreationHeldByASlowEthereumEndpoint) {
  RAVO_REQUIRE(ravo::testing::endpointAvailable(), "tests/interop/eth is not installed");
  // 0xe705 is 59141, the chain id in the configuration, so the answer would be accepted if it ever
  // arrived whole. At 20 s a byte it doesn't within the test.
  ravo::testing::ScriptedEndpoint endpoint(
      R"({"rpc":{"*":[{"result":"0xe705","trickleMs":20000}]}})");
  for (bool stopFirst : {true, false}) {
    SCOPED_TRACE(stopFirst ? "stop, then destroy" : "destroy alone");
    Awaited created;
    void* ctx = ravo_new(slowRlnConfig(endpoint.url()).c_str(), &Awaited::cb, &created);
    ASSERT_NE(ctx, nullptr);
    // The creation is waiting on the endpoint once its first call arrived
    // (a creation that failed before answers meanwhile).
    ravo::testing::Json asked;
    // Polls for up to 120 s in steps of one second, and stops early when a request arrives or the
    // creation has already answered.
    for (int i = 0; i < 120 && asked.kind != ravo::testing::Json::Object && created.count() == 0; ++i)
      asked = endpoint.nextRequest(std::chrono::seconds(1));
    // A creation that failed early leaves no request here, so its answer text is printed to show
    // the reason.
    ASSERT_NE(asked["body"].str.find("eth_chainId"), std::string::npos)
        << asked["body"].str << " / " << created.text;
    EXPECT_EQ(created.count(), 0);
    if (stopFirst) {
      Awaited stopped;
      ASSERT_EQ(ravo_stop(ctx, &Awaited::cb, &stopped), RESULT_OK);
      // The creation's answer must arrive because of the stop, before any destruction begins.
      ASSERT_TRUE(created.wait());
      EXPECT_EQ(created.text,
                "libravo error: handleRes fireSyncRes error: node creation cancelled by a stop "
                "request");
      ASSERT_TRUE(stopped.wait());
    }
    Awaited destroyed;
    EXPECT_EQ(ravo_destroy(ctx, &Awaited::cb, &destroyed), RESULT_OK);
    // Read without waiting: destruction has answered by the time the call returns.
    EXPECT_EQ(destroyed.code, RESULT_OK);
    // One answer in both rounds. After a stop, destruction must not answer the creation a second
    // time.
    ASSERT_EQ(created.count(), 1);
    if (!stopFirst) {
      EXPECT_EQ(created.text, "libravo error: context destroyed");
    }
  }
}

}  // namespace
