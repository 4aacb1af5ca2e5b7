/*
 * Keeps a request's record and delivers its one answer through the host's callback. Both ways of
 * answering share the `answered` flag, so whichever comes first wins.
 */
#include "library/ravo_thread_requests/ravo_thread_request.h"

#include <cstring>

namespace ravo::library {

namespace {
std::atomic<int64_t> liveRecords{0};
}

RavoThreadRequest::RavoThreadRequest(RequestType type, std::unique_ptr<RequestContent> content,
                                     ResultCallback callback, void* userData)
    : reqType(type), reqContent(std::move(content)), callback(callback), userData(userData) {
  // Relaxed order is enough: the count guards no other data.
  liveRecords.fetch_add(1, std::memory_order_relaxed);
}

RavoThreadRequest::~RavoThreadRequest() {
  liveRecords.fetch_sub(1, std::memory_order_relaxed);
}

int64_t RavoThreadRequest::live() {
  return liveRecords.load(std::memory_order_relaxed);
}

void handleRes(const RequestResult& res, RavoThreadRequest& req) {
  if (req.answered) return;
  // Set before the callback runs, so an attempt to answer again from inside it does nothing.
  req.answered = true;
  if (res.isOk()) {
    const std::string& text = res.value();
    req.callback(RESULT_OK, text.c_str(), std::strlen(text.c_str()), req.userData);
    return;
  }
  std::string text = "libravo error: handleRes fireSyncRes error: " + res.error();
  req.callback(RESULT_ERROR, text.c_str(), text.size(), req.userData);
}

void answerError(RavoThreadRequest& req, std::string_view text) {
  if (req.answered) return;
  req.answered = true;
  // A view need not end in a zero byte, so the callback gets a copy, which lives only until it
  // returns.
  std::string t(text);
  req.callback(RESULT_ERROR, t.c_str(), t.size(), req.userData);
}

}  // namespace ravo::library
