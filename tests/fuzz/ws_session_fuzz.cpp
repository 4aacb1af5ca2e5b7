// Hostile bytes into a session: the first byte picks a server or client
// session, with or without permessage-deflate (and its parameters), and the
// rest is what the peer sends. Receiving must end, Closed, with an error or
// with the end of the input, and never hold more than its limits allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/ws_fuzz_support.h"
#include "websocket/deflate.h"
#include "websocket/http/httpcommon.h"
#include "websocket/session.h"

using namespace ravo;

namespace {

class FixedRandom : public RandomSource {
 public:
  void generate(uint8_t* out, size_t n) override {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0x5A + i);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const bool masked = mode & 1;
  const bool deflate = mode & 2;

  auto stream = fuzz::inputStream(data + 1, size - 1);

  std::vector<ExtRef> exts;
  if (deflate) {
    std::vector<ExtParam> params;
    if (mode & 4) params.push_back({"server_no_context_takeover", ""});
    if (mode & 8) params.push_back({"client_no_context_takeover", ""});
    if (mode & 16) params.push_back({"server_max_window_bits", "9"});
    auto made = deflateFactory(0, 1 << 20).factory(!masked, params);
    if (made.isErr()) std::abort();
    exts.push_back(made.value());
  }
  auto session = newWSSession(stream, masked, 4096, makeRc<FixedRandom>(), exts);
  for (int i = 0; i < 1000 && session->readyState == ReadyState::Open; ++i) {
    auto msg = session->recvMsg(1 << 16);
    pollFor(msg);
    if (msg.completed() && msg.value().size() > (1 << 16)) std::abort();
    if (msg.failed()) {
      if (session->readyState != ReadyState::Closed) std::abort();
      break;
    }
  }
  waitFor(session->close());
  waitFor(closeWait(stream));
  if (session->readyState != ReadyState::Closed) std::abort();
  return 0;
}
