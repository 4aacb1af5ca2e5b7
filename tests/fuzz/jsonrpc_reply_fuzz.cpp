// The JSON-RPC client's readers on arbitrary bytes: the reply decoder with its
// raw captures, the notification decoder, and a client processing the text
// with calls waiting. None may crash; every capture re-reads to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jsonrpc/client.h"

namespace {

void expectStable(const ravo::RawJson& v) {
  // An empty capture holds no text to decode, so it is passed over; any other must decode to an
  // equal capture.
  if (v.empty()) return;
  if (ravo::decodeJsonRpc<ravo::RawJson>(v.text) != v) std::abort();
}

void checkReply(const ravo::ResponseRx& r) {
  expectStable(r.result);
  // Both the error and its data are optional, so each is tested before the data is reached.
  if (r.error && r.error->data) expectStable(*r.error->data);
}

class NoTransport : public ravo::RpcClient {
 public:
  ravo::Future<ravo::RawJson> call(std::string_view, ravo::RequestParamsTx) override {
    // Nothing is sent: the future waits under a fresh id until processMessage is given text that
    // settles it.
    return addAwaiting(getNextId());
  }
  ravo::Future<void> close() override { return ravo::Future<void>::completedVoid(); }
  ravo::Future<ravo::ResponseBatchRx> callBatch(ravo::RequestBatchTx) override {
    return pendingBatch();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto batch = ravo::decodeJsonRpc<ravo::ResponseBatchRx>(text);
    if (batch.kind() == ravo::ReBatchKind::rbkSingle) {
      checkReply(batch.single());
    } else {
      for (const auto& r : batch.many()) checkReply(r);
    }
  } catch (const ravo::SerializationError&) {
  }
  // A separate try block, so text rejected as a reply is still tried as a notification.
  try {
    auto note = ravo::decodeJsonRpc<ravo::RequestRx>(text);
    if (note.params.kind() == ravo::RequestParamKind::rpNamed) {
      for (const auto& p : note.params.named()) expectStable(p.value);
    } else {
      for (const auto& p : note.params.positional()) expectStable(p.param);
    }
  } catch (const ravo::SerializationError&) {
  }
  auto client = ravo::makeRc<NoTransport>();
  auto a = client->call("a", {});
  auto b = client->call("b", {});
  (void)client->processMessage(text);
  // Each call must be either waiting or finished, not both or neither. If the text settles just
  // one, 1 + 1 + 0 = 2; an entry dropped with its future unfinished would give 1, a finished one
  // left in the table 3.
  if (client->awaiting.size() + a.finished() + b.finished() != 2) std::abort();
  return 0;
}
