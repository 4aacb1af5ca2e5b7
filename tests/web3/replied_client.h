// A JSON-RPC client for the Ethereum layer's tests: each call is recorded as
// the request text a transport would send and waits in the table, and the
// test answers it with `reply` (the latest call) or a whole reply text, as
// replies arriving over a transport are processed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonrpc/client.h"

namespace ravo::testing {

class RepliedClient : public RpcClient {
 public:
  Future<RawJson> call(std::string_view name, RequestParamsTx params) override {
    RequestId id = getNextId();
    sent.push_back(requestTxEncode(name, params, id));
    return addAwaiting(id);
  }
  Future<void> close() override { return Future<void>::completedVoid(); }
  Future<ResponseBatchRx> callBatch(RequestBatchTx) override { return pendingBatch(); }

  // Answers the call with id `id` (the latest when 0) with this result text.
  void reply(const std::string& result, int64_t id = 0) {
    auto r = processMessage(R"({"jsonrpc":"2.0","id":)" + std::to_string(id ? id : lastId) +
                            R"(,"result":)" + result + "}");
    EXPECT_TRUE(r.isOk()) << r.error();
  }
  std::vector<std::string> sent;
};

}  // namespace ravo::testing
