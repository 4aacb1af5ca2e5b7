/*
 * Turns typed calls into JSON-RPC requests and their replies back into typed values. A method
 * function encodes its arguments with positional, then hands the client, the method name and the
 * parameters to callFor, which awaits the reply and decodes it. ethReplyLimit stands apart: it
 * maps a method name to a byte bound that an HTTP client can apply to replies.
 */
#include "web3/eth_api.h"

namespace ravo {

namespace {

// Each argument alone, in its JSON form, in order.
template <class... Args>
RequestParamsTx positional(const Args&... args) {
  // The braced list keeps the arguments in call order, and an empty pack gives an empty parameter
  // list.
  return RequestParamsTx::ofPositional(std::vector<RawJson>{RawJson{encodeJsonRpc(args)}...});
}

// The one shape of every method: send, then read the result as R.
template <class R>
Future<R> callFor(RpcClientRef client, std::string name, RequestParamsTx params) {
  // The parameters are taken by value so that the coroutine owns them, and the client stays
  // referenced, while it is suspended here.
  RawJson result = co_await client->call(name, std::move(params));
  co_return decodeWeb3<R>(result.text);
}

}  // namespace

Future<UInt256> eth_chainId(RpcClientRef client) {
  return callFor<UInt256>(std::move(client), "eth_chainId", positional());
}

Future<Quantity> eth_gasPrice(RpcClientRef client) {
  return callFor<Quantity>(std::move(client), "eth_gasPrice", positional());
}

Future<Quantity> eth_getTransactionCount(RpcClientRef client, EthAddress account,
                                         std::string blockId) {
  return callFor<Quantity>(std::move(client), "eth_getTransactionCount",
                           positional(account, blockId));
}

Future<EthBytes> eth_call(RpcClientRef client, TransactionArgs args, std::string blockId) {
  return callFor<EthBytes>(std::move(client), "eth_call", positional(args, blockId));
}

Future<Hash32> eth_sendTransaction(RpcClientRef client, TransactionArgs args) {
  return callFor<Hash32>(std::move(client), "eth_sendTransaction", positional(args));
}

Future<Hash32> eth_sendRawTransaction(RpcClientRef client, EthBytes signedTx) {
  return callFor<Hash32>(std::move(client), "eth_sendRawTransaction", positional(signedTx));
}

Future<std::optional<ReceiptObject>> eth_getTransactionReceipt(RpcClientRef client, Hash32 hash) {
  // The optional result lets a JSON null read as no receipt; Web3::receiptTask polls on that.
  return callFor<std::optional<ReceiptObject>>(std::move(client), "eth_getTransactionReceipt",
                                               positional(hash));
}

// The limits are 65,536 bytes for single values, 1 MiB for call results and 4 MiB for receipts. A
// method added above needs an entry here too, or it gets 0.
int64_t ethReplyLimit(std::string_view method) {
  constexpr int64_t KiB = 1024;
  if (method == "eth_chainId" || method == "eth_gasPrice" || method == "eth_getTransactionCount" ||
      method == "eth_sendTransaction" || method == "eth_sendRawTransaction")
    return 64 * KiB;
  if (method == "eth_call") return 1024 * KiB;
  if (method == "eth_getTransactionReceipt") return 4096 * KiB;
  return 0;
}

}  // namespace ravo
