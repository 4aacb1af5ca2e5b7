// `Web3`: the node's handle on an Ethereum endpoint. It owns the JSON-RPC
// client chosen from the endpoint URL ("http"/"https" or "ws"/"wss", compared
// exactly), the account transactions are sent for, an optional private key
// with which they are signed locally, and the nonce handed out last.
//
// Nonces: while none is known, concurrent `nextNonce` calls share one
// transaction-count query; the first caller gets the count and each later one
// the next number, so no two transactions get the same nonce. A nonce taken
// by a failed transaction is not given back.
//
// The private key is held in a buffer wiped when the object goes, and never
// reaches a log record or an error text (this layer logs nothing).
//
// Belongs to the loop of the thread that made it; shared (Rc) by its creator
// and the hooks it installs on its provider. `close` closes the provider.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "dravent/apps/http/httpclient.h"
#include "discovery/eth/common/keys.h"
#include "jsonrpc/client.h"
#include "web3/conversions.h"

namespace ravo {

class Web3;

// A subscription's state; nothing in the node makes one, so notifications end
// at the table lookup.
class Subscription : public RcObject {
 public:
  std::string id;
  std::function<void(const RawJson&)> eventHandler;
  std::function<void()> errorHandler;
  std::vector<RawJson> pendingEvents;
  bool historicalEventsProcessed = false;
  bool removed = false;
};

class Web3 : public RcObject {
 public:
  explicit Web3(RpcClientRef provider);
  ~Web3() override;

  // The key transactions are signed with; its bytes are wiped when replaced
  // and when the object goes.
  void setPrivateKey(const EthPrivateKey& key);
  const std::optional<EthPrivateKey>& privateKey() const { return privateKey_; }

  RpcClientRef provider;
  // The endpoint as log records and error texts may name it: no user
  // information, path or query, where hosted endpoints carry their keys.
  std::string endpoint;
  std::unordered_map<std::string, Rc<Subscription>> subscriptions;
  EthAddress defaultAccount;
  std::optional<Quantity> lastKnownNonce;
  std::function<void()> onDisconnect;

  Future<void> close();
  // The next nonce of the key's account: the transaction count at "latest"
  // first, then one more each time. Needs a private key while none is known.
  Future<Quantity> nextNonce();
  // Signed here and sent raw with a key (taking a nonce when the request has
  // none); without one, the endpoint signs and fills what is missing.
  Future<Hash32> send(TransactionArgs tx);
  // A call of the contract: with a key always a gas price (also 0) and a
  // nonce; without, a gas price only when not 0. "value" and "from" always go.
  Future<Hash32> sendData(EthAddress contractAddress, EthAddress from, Bytes data, UInt256 value,
                          uint64_t gas, uint64_t gasPrice, std::optional<UInt256> chainId);
  // Asks every 500 ms until a receipt comes; callers bound the wait.
  Future<ReceiptObject> getMinedTransactionReceipt(Hash32 tx);

  // The hook installed on the provider: subscription notifications are
  // consumed, replies handed on, anything else an error text.
  Result<bool, std::string> processMessage(std::string_view text);

 private:
  static Future<Quantity> nextNonceTask(Rc<Web3> self);
  static Future<Hash32> sendTask(Rc<Web3> self, TransactionArgs tx);
  static Future<Hash32> sendDataTask(Rc<Web3> self, TransactionArgs args);
  static Future<ReceiptObject> receiptTask(Rc<Web3> self, Hash32 tx);
  Result<void, std::string> handleSubscriptionNotification(const RequestParamsRx& params);
  void wipeKey();

  std::optional<EthPrivateKey> privateKey_;
  // The count query that every caller waits on while no nonce is known.
  std::optional<Future<Quantity>> nonceQuery_;
};

using Web3Ref = Rc<Web3>;

// A `Web3` on a provider; installs its notification hook, not a disconnect hook.
Rc<Web3> newWeb3(RpcClientRef provider);
// A `Web3` on a new client for the URL, connected; a provider disconnect
// empties the subscriptions and calls `onDisconnect`. Over HTTP each call has
// the client's deadline and the reply limit of its method (`ethReplyLimit`). "Unknown web3 url
// scheme" before anything is opened for a scheme other than the four.
Future<Rc<Web3>> newWeb3(std::string uri, GetJsonRpcRequestHeaders getHeaders = {},
                         HttpClientFlags httpFlags = {});

// "scheme://host:port" of an endpoint URL, for logs and error texts.
std::string loggedEndpoint(std::string_view url);

// One unsigned 256-bit word of contract-call data, most significant byte first.
std::array<uint8_t, 32> encode(const UInt256& x);

}  // namespace ravo
