/*
 * Ties an RPC provider to an optional signing key, a nonce counter and the event subscriptions.
 * Transactions go out through send, which signs locally when a key is set and otherwise leaves
 * signing to the node. Local nonces come from one count query, then from increments of
 * lastKnownNonce. Incoming messages reach processMessage through a provider hook, and subscription
 * events go on to their handler or a queue. Tasks hold a counted reference, so the object outlives
 * their suspensions.
 */
#include "web3/web3.h"

#include <string.h>

#include "dravent/asyncfutures.h"
#include "jsonrpc/http_client.h"
#include "jsonrpc/ws_client.h"
#include "web3/eth_api.h"
#include "web3/transaction_signing.h"

namespace ravo {

Web3::Web3(RpcClientRef provider) : provider(std::move(provider)) {}

Web3::~Web3() {
  wipeKey();
  // The hooks point at this object; the provider may outlive it (its reading
  // task holds it).
  if (provider) {
    provider->onProcessMessage = nullptr;
    provider->onDisconnect = nullptr;
  }
}

void Web3::wipeKey() {
  // Resetting the optional alone would leave the key bytes in memory, and explicit_bzero is a
  // clear that the optimizer may not drop.
  if (privateKey_) explicit_bzero(privateKey_->key.data.data(), privateKey_->key.data.size());
  privateKey_.reset();
}

void Web3::setPrivateKey(const EthPrivateKey& key) {
  wipeKey();
  privateKey_ = key;
}

Rc<Web3> newWeb3(RpcClientRef provider) {
  auto web3 = makeRc<Web3>(provider);
  // The hooks hold the object weakly: the provider is the object's own, and a
  // strong reference back would keep both alive forever. The object's
  // destructor removes them.
  Web3* raw = web3.get();
  provider->onProcessMessage = [raw](RpcClient&, std::string_view text) {
    return raw->processMessage(text);
  };
  return web3;
}

Future<Rc<Web3>> newWeb3(std::string uri, GetJsonRpcRequestHeaders getHeaders,
                         HttpClientFlags httpFlags) {
  const std::string scheme = parseUri(uri).scheme;
  RpcClientRef provider;
  if (scheme == "http" || scheme == "https") {
    auto http = newRpcHttpClient(kRpcMaxBodySize, false, std::move(getHeaders), httpFlags);
    // The size bound by method is set before connecting, and only for HTTP clients.
    http->replyLimit = ethReplyLimit;
    co_await http->connect(uri);
    provider = http;
  } else if (scheme == "ws" || scheme == "wss") {
    auto ws = newRpcWebSocketClient(std::move(getHeaders));
    co_await ws->connect(uri);
    provider = ws;
  } else {
    throw ValueError("Unknown web3 url scheme");
  }
  Rc<Web3> web3 = newWeb3(provider);
  web3->endpoint = loggedEndpoint(uri);
  Web3* raw = web3.get();
  // Only this overload follows disconnects; the one taking a provider leaves that hook alone. The
  // subscriptions are cleared before the user's callback, so any that the callback adds are kept.
  provider->onDisconnect = [raw] {
    raw->subscriptions.clear();
    if (raw->onDisconnect) raw->onDisconnect();
  };
  co_return web3;
}

std::string loggedEndpoint(std::string_view url) {
  const Uri u = parseUri(url);
  std::string host = u.hostname.find(':') != std::string::npos ? "[" + u.hostname + "]" : u.hostname;
  std::string port = u.port;
  if (port.empty()) {
    if (u.scheme == "https" || u.scheme == "wss") port = "443";
    else if (u.scheme == "http" || u.scheme == "ws") port = "80";
  }
  return u.scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

Future<void> Web3::close() {
  return provider->close();
}

Future<Quantity> Web3::nextNonce() {
  return nextNonceTask(Rc<Web3>(this));
}

// Hands out consecutive nonces to concurrent callers with a single query. If three wait while the
// node answers 7, they get 7, 8 and 9, and a later call takes 10 from the short path without
// waiting.
Future<Quantity> Web3::nextNonceTask(Rc<Web3> self) {
  if (self->lastKnownNonce) {
    self->lastKnownNonce->value += 1;
    co_return *self->lastKnownNonce;
  }
  // Callers that arrive while a query is running join it; a second query could return the same
  // count and give out a nonce twice.
  if (!self->nonceQuery_) {
    RAVO_ASSERT(self->privateKey_.has_value(), "nextNonce without a private key");
    EthAddress account = to<EthAddress>(self->privateKey_->toPublicKey());
    self->nonceQuery_ = eth_getTransactionCount(self->provider, account, "latest");
  }
  // Each waiter's own cancellation must not cancel the query the others share.
  Future<Quantity> query = *self->nonceQuery_;
  auto waiting = noCancel(query);
  co_await awaitFinished(waiting);
  // The first waiter to resume clears the query. The comparison keeps a late waiter of a failed
  // query from dropping a newer one that another call has since started.
  if (self->nonceQuery_ && *self->nonceQuery_ == query) self->nonceQuery_.reset();
  // A failure or cancellation reaches the waiters of this query and leaves lastKnownNonce unset,
  // so the next call asks the node again.
  if (!query.completed()) {
    if (query.cancelled()) throw CancelledError();
    std::rethrow_exception(query.error());
  }
  // Waiters resume in the order they came: the first takes the count.
  if (!self->lastKnownNonce) {
    self->lastKnownNonce = query.value();
  } else {
    self->lastKnownNonce->value += 1;
  }
  co_return *self->lastKnownNonce;
}

Future<Hash32> Web3::send(TransactionArgs tx) {
  return sendTask(Rc<Web3>(this), std::move(tx));
}

Future<Hash32> Web3::sendTask(Rc<Web3> self, TransactionArgs tx) {
  if (!self->privateKey_) {
    Hash32 h = co_await eth_sendTransaction(self->provider, std::move(tx));
    co_return h;
  }
  // A nonce given by the caller is used as it is and does not move lastKnownNonce.
  if (!tx.nonce) tx.nonce = co_await self->nextNonce();
  EthBytes raw{encodeTransaction(tx, *self->privateKey_)};
  Hash32 h = co_await eth_sendRawTransaction(self->provider, std::move(raw));
  co_return h;
}

Future<Hash32> Web3::sendData(EthAddress contractAddress, EthAddress from, Bytes data,
                              UInt256 value, uint64_t gas, uint64_t gasPrice,
                              std::optional<UInt256> chainId) {
  TransactionArgs args;
  args.from = from;
  args.to = contractAddress;
  args.gas = Quantity{gas};
  // With a key, even a zero price is set: txType would otherwise choose EIP-1559, and with it
  // present the request is signed as legacy. Without a key, zero means unset and is sent as null.
  if (privateKey_ || gasPrice != 0) args.gasPrice = Quantity{gasPrice};
  args.value = value;
  args.data = EthBytes{std::move(data)};
  args.chainId = chainId;
  return sendDataTask(Rc<Web3>(this), std::move(args));
}

Future<Hash32> Web3::sendDataTask(Rc<Web3> self, TransactionArgs args) {
  // Taken here, so send finds the nonce present and does not draw a second one.
  if (self->privateKey_) args.nonce = co_await self->nextNonce();
  Hash32 h = co_await self->send(std::move(args));
  co_return h;
}

Future<ReceiptObject> Web3::getMinedTransactionReceipt(Hash32 tx) {
  return receiptTask(Rc<Web3>(this), tx);
}

// Asks at once, then again 500 ms after each empty answer. There is no limit on the tries: the
// loop ends with a receipt, a failed call or cancellation.
Future<ReceiptObject> Web3::receiptTask(Rc<Web3> self, Hash32 tx) {
  for (;;) {
    std::optional<ReceiptObject> receipt = co_await eth_getTransactionReceipt(self->provider, tx);
    if (receipt) co_return std::move(*receipt);
    co_await sleepAsync(milliseconds(500));
  }
}

// Gives true for a message without a method, such as a response, and false for one that has a
// method, whether or not it was handled here. Text that does not decode, or a malformed
// subscription notification, gives an error.
Result<bool, std::string> Web3::processMessage(std::string_view text) {
  RequestRx request;
  try {
    request = decodeJson<RequestRx>(text, jsonRpcReaderProfile.flags, jsonRpcReaderProfile.conf);
  } catch (const CatchableError& e) {
    return err(e.msg());
  }
  if (!request.method) return ok(true);
  if (*request.method == "eth_subscription" &&
      request.params.kind() == RequestParamKind::rpNamed) {
    auto handled = handleSubscriptionNotification(request.params);
    if (handled.isErr()) return err(handled.error());
  }
  return ok(false);
}

Result<void, std::string> Web3::handleSubscriptionNotification(const RequestParamsRx& params) {
  // Returns a pointer into `params`, valid only as long as those are, or null when the name is
  // missing.
  auto named = [&](std::string_view name) -> const RawJson* {
    for (const auto& p : params.named())
      if (p.name == name) return &p.value;
    return nullptr;
  };
  const RawJson* idText = named("subscription");
  if (!idText) return err(std::string());
  std::string id;
  try {
    id = decodeJsonRpc<std::string>(idText->text);
  } catch (const JsonReaderError& e) {
    return err(e.msg());
  }
  auto it = subscriptions.find(id);
  // A notification for an unknown or removed subscription is dropped without an error, since
  // events may still arrive after the subscription has ended.
  if (it == subscriptions.end() || it->second->removed) return ok();
  const RawJson* result = named("result");
  if (!result) return err(std::string());
  Subscription& s = *it->second;
  // Until the historical events are done, live ones queue up in arrival order, so that they do not
  // overtake the older ones. Afterwards they go straight to the handler, or are dropped if none is
  // set.
  if (s.historicalEventsProcessed) {
    if (s.eventHandler) s.eventHandler(*result);
  } else {
    s.pendingEvents.push_back(*result);
  }
  return ok();
}

// Gives the full 32-byte big-endian word, zero-padded on the left: 258 ends in the bytes 1 and 2.
std::array<uint8_t, 32> encode(const UInt256& x) {
  return x.toBytesBE();
}

}  // namespace ravo
