// The seven Ethereum JSON-RPC methods the node calls, typed: each writes its
// arguments as a positional list (each argument alone, in its JSON form),
// sends one request through the given client, and reads the reply's result as
// its type under the Ethereum layer's reader profile. Nothing is cached and
// nothing is logged; a failed call fails the method with the same error, and a
// result that does not read fails it with the reader's error.
//
// The client belongs to the caller's loop and must stay alive (the futures
// hold a reference) until the method's future ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jsonrpc/client.h"
#include "web3/conversions.h"

namespace ravo {

Future<UInt256> eth_chainId(RpcClientRef client);
Future<Quantity> eth_gasPrice(RpcClientRef client);
// The next nonce of the account at the block (callers pass "latest").
Future<Quantity> eth_getTransactionCount(RpcClientRef client, EthAddress account,
                                         std::string blockId);
// The raw return bytes of a read-only call; "0x" gives none.
Future<EthBytes> eth_call(RpcClientRef client, TransactionArgs args, std::string blockId);
Future<Hash32> eth_sendTransaction(RpcClientRef client, TransactionArgs args);
Future<Hash32> eth_sendRawTransaction(RpcClientRef client, EthBytes signedTx);
// No receipt while the transaction is not mined.
Future<std::optional<ReceiptObject>> eth_getTransactionReceipt(RpcClientRef client, Hash32 hash);

// The most bytes a reply to one of these methods can need, with room for an
// error object; 0 for any other method. A quantity or a hash is a few dozen
// bytes; the node's contract calls return at most a Merkle path of words; a
// receipt carries the logs of one transaction.
int64_t ethReplyLimit(std::string_view method);

}  // namespace ravo
