// A request from a host thread to a node's worker: its kind, the kind's content
// record (copies of the call's arguments, made on the caller's thread) and the
// caller's result callback with its user pointer. Built by an exported
// function, moved once to the worker (through the context's request slot, or
// its inbox for a call from a callback on another context's worker), then
// owned by the worker until its callback has returned.
//
// Delivery (`handleRes`) runs on the worker thread; the records themselves are
// touched by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/enums.h"
#include "foundation/results.h"
#include "library/libravo.h"

namespace ravo::library {

enum class RequestType : uint8_t {
  LIFECYCLE = 0,
  PEER_MANAGER = 1,
  PING = 2,
  RELAY = 3,
  STORE = 4,
  DEBUG = 5,
  DISCOVERY = 6,
  LIGHTPUSH = 7,
  FILTER = 8,
};
RAVO_ENUM_NAMES(RequestType, LIFECYCLE, PEER_MANAGER, PING, RELAY, STORE, DEBUG, DISCOVERY,
                LIGHTPUSH, FILTER)

// The base of every kind's content record.
struct RequestContent {
  virtual ~RequestContent() = default;
};

// What a handler completes with: the answer text or the failure text.
using RequestResult = Result<std::string, std::string>;

struct RavoThreadRequest {
  RavoThreadRequest(RequestType type, std::unique_ptr<RequestContent> content,
                    ResultCallback callback, void* userData);
  ~RavoThreadRequest();
  RavoThreadRequest(const RavoThreadRequest&) = delete;
  RavoThreadRequest& operator=(const RavoThreadRequest&) = delete;

  RequestType reqType;
  std::unique_ptr<RequestContent> reqContent;
  ResultCallback callback;
  void* userData;
  // Set once the callback has been called, so nothing answers twice.
  bool answered = false;
  // The hand-off's ticket: the worker publishes it once it took the request
  // from the slot, and again once the request started.
  uint64_t seq = 0;

  // Records alive in the process, for the tests' check that each is freed once.
  static int64_t live();
};

// Calls the request's callback with the outcome: code 0 and the text cut at its
// first zero byte, or code 1 and "libravo error: handleRes fireSyncRes error: "
// with the failure text whole. Does nothing when the request was answered.
void handleRes(const RequestResult& res, RavoThreadRequest& req);

// Answers code 1 with `text` as it is (no prefix), unless already answered.
void answerError(RavoThreadRequest& req, std::string_view text);

// A C text as a text; NULL is the empty text.
inline std::string cText(const char* s) {
  return s ? std::string(s) : std::string();
}

// `text` split at every `separator`; empty pieces stay, so "" gives one.
inline std::vector<std::string> splitText(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// `texts` joined by `separator`; no texts give the empty text.
inline std::string joinTexts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace ravo::library
