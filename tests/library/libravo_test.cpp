#include "library/libravo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Answer {
  int calls = 0;
  int code = -1;
  std::string text;
  static void cb(int code, const char* msg, size_t len, void* ud) {
    auto* a = static_cast<Answer*>(ud);
    ++a->calls;
    a->code = code;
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
  for (int c : codes) EXPECT_EQ(c, RESULT_NO_CALLBACK);
}

TEST(Libravo, CallsOnANullContextAnswerOnTheCallersThread) {
  Answer a;
  EXPECT_EQ(ravo_get_my_peerid(nullptr, &Answer::cb, &a), RESULT_ERROR);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.text, "libravo error: context is null");
  // The message is read before the context is needed.
  Answer m;
  EXPECT_EQ(ravo_relay_publish(nullptr, "t", "{", 0, &Answer::cb, &m), RESULT_ERROR);
  EXPECT_EQ(m.calls, 1);
  EXPECT_EQ(m.text.rfind("Error parsing json message: ", 0), 0u) << m.text;
  ravo_set_event_callback(nullptr, &Answer::cb, &a);
  libravoYemMain();
  libravoYemMain();
  libravoYemDestroyGlobals();
}

}  // namespace
