// The exported functions. None lets an exception out to the C host: a failure
// answers code 1 with "libravo error: " and its message.
#include "library/libravo.h"

#include <exception>
#include <string>

#include "library/events/json_events.h"
#include "library/events/json_message.h"
#include "library/library_start.h"
#include "library/ravo_thread_requests/requests/debug_node_request.h"
#include "library/ravo_thread_requests/requests/discovery_request.h"
#include "library/ravo_thread_requests/requests/node_lifecycle_request.h"
#include "library/ravo_thread_requests/requests/peer_manager_request.h"
#include "library/ravo_thread_requests/requests/ping_request.h"
#include "library/ravo_thread_requests/requests/protocols/filter_request.h"
#include "library/ravo_thread_requests/requests/protocols/lightpush_request.h"
#include "library/ravo_thread_requests/requests/protocols/relay_request.h"
#include "library/ravo_thread_requests/requests/protocols/store_request.h"
#include "ravo_version.h"

using namespace ravo;
using namespace ravo::library;

namespace {

// Runs `f`, turning an escaping exception into the callback's code 1.
template <class F>
int guarded(ResultCallback cb, void* ud, F&& f) {
  // The value `f` returns is passed on unchanged, so a failure that `f` has already told to the
  // callback is not reported again here.
  try {
    return f();
  } catch (const std::exception& e) {
    // Building the text or calling the callback can throw as well; the inner catch keeps that from
    // reaching the C caller, which then sees only the return code.
    try {
      reply(cb, ud, RESULT_ERROR, std::string("libravo error: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      reply(cb, ud, RESULT_ERROR, "libravo error: unknown exception");
    } catch (...) {
    }
  }
  return RESULT_ERROR;
}

// Hands a built request to the context. RESULT_OK means only that sendRequest accepted it; the
// outcome of the operation itself is left to `cb`, which travels with the request. A refusal is
// told to `cb` here, before returning.
int handleRequest(void* ctx, RequestType type, std::unique_ptr<RequestContent> content,
                  ResultCallback cb, void* ud) {
  if (ctx == nullptr) {
    reply(cb, ud, RESULT_ERROR, "libravo error: context is null");
    return RESULT_ERROR;
  }
  auto sent = static_cast<RavoContext*>(ctx)->sendRequest(type, std::move(content), cb, ud);
  if (sent.isErr()) {
    reply(cb, ud, RESULT_ERROR, "libravo error: " + sent.error());
    return RESULT_ERROR;
  }
  return RESULT_OK;
}

// The common steps of a function that sends a request built by `make`.
template <class Make>
int request(void* ctx, RequestType type, ResultCallback cb, void* ud, Make&& make) {
  initializeLibrary();
  // This comes before `guarded`, which needs a callback to report to. Nothing is built or sent in
  // this case.
  if (cb == nullptr) return RESULT_NO_CALLBACK;
  // `make()` is an argument, so it runs before handleRequest tests `ctx` for null; a `make` that
  // uses the context has to test it itself. It also runs on the caller's thread, while the
  // caller's C strings are still valid, and inside `guarded`, so an exception from it becomes code
  // 1.
  return guarded(cb, ud, [&] { return handleRequest(ctx, type, make(), cb, ud); });
}

// An answer given at once on the caller's thread.
template <class Text>
int answerAtOnce(ResultCallback cb, void* ud, Text&& text) {
  initializeLibrary();
  if (cb == nullptr) return RESULT_NO_CALLBACK;
  return guarded(cb, ud, [&] {
    // The callback has already run by the time the exported function returns. `text` is called
    // inside `guarded`, so a failure while building the answer is reported too.
    reply(cb, ud, RESULT_OK, text());
    return RESULT_OK;
  });
}

// Maps a host's timeout to a Duration: 1500 gives 1500 ms, while 0 and -5 both give ZeroDuration.
// The int64_t parameter takes both the int32_t and the uint32_t timeouts of the exported functions
// without changing their value.
Duration limitMs(int64_t ms) {
  return ms > 0 ? milliseconds(ms) : ZeroDuration;
}

template <class T, class Op, class Fill>
std::unique_ptr<RequestContent> content(Op op, Fill&& fill) {
  // `T` needs an `operation` member that accepts `op`, and its pointer must convert to one to
  // RequestContent. `fill` runs after the operation is set and before ownership moves to the
  // caller.
  auto c = std::make_unique<T>();
  c->operation = op;
  fill(*c);
  return c;
}

template <class T, class Op>
std::unique_ptr<RequestContent> content(Op op) {
  // For operations without arguments: the fill does nothing, so the other members keep their
  // defaults.
  return content<T>(op, [](T&) {});
}

// Reads the message of a publish on the caller's thread: the message, or
// code 1 told to the callback.
std::optional<RavoMessage> readMessage(const char* messageJson, ResultCallback cb, void* ud) {
  // Parsing and base64 decoding fail with different prefixes, so a host can tell malformed JSON
  // from a bad field. An empty result means that the callback has already been told, and the
  // caller should only return RESULT_ERROR.
  auto form = jsonMessageFromText(cText(messageJson));
  if (form.isErr()) {
    reply(cb, ud, RESULT_ERROR, "Error parsing json message: " + form.error());
    return std::nullopt;
  }
  auto msg = toRavoMessage(form.value());
  if (msg.isErr()) {
    reply(cb, ud, RESULT_ERROR, "Problem building the RavoMessage: " + msg.error());
    return std::nullopt;
  }
  // Moves the message out of the local result, sparing a copy of the payload.
  return std::move(msg.value());
}

template <class T, class Op>
int relayTopic(void* ctx, Op op, const char* topic, ResultCallback cb, void* ud) {
  // Serves the relay queries whose only argument is a topic.
  return request(ctx, RequestType::RELAY, cb, ud,
                 [&] { return content<T>(op, [&](T& r) { r.pubsubTopic = cText(topic); }); });
}

// Subscribe and unsubscribe carry the context's message callback.
int relaySubscription(void* ctx, RelayOp op, const char* topic, ResultCallback cb, void* ud) {
  return request(ctx, RequestType::RELAY, cb, ud, [&] {
    return content<RelayRequest>(op, [&](RelayRequest& r) {
      r.pubsubTopic = cText(topic);
      // The handler needs a reference to the context, and this runs before handleRequest refuses a
      // null one. Without the test a null pointer would be dereferenced; with it, the request is
      // built without a handler and then refused.
      if (ctx != nullptr) r.relayHandler = onReceivedMessage(*static_cast<RavoContext*>(ctx));
    });
  });
}

// `fill` copies the call's arguments into the request. It runs before this function returns, so
// callers can capture their parameters by reference.
int peerManager(void* ctx, PeerManagementOp op, ResultCallback cb, void* ud,
                const std::function<void(PeerManagementRequest&)>& fill = {}) {
  return request(ctx, RequestType::PEER_MANAGER, cb, ud, [&] {
    return content<PeerManagementRequest>(op, [&](PeerManagementRequest& r) {
      // Operations without arguments pass no fill, and calling an empty std::function would throw
      // bad_function_call.
      if (fill) fill(r);
    });
  });
}

// Requests that read something from the node and need nothing beyond the operation.
int debugNode(void* ctx, DebugNodeOp op, ResultCallback cb, void* ud) {
  return request(ctx, RequestType::DEBUG, cb, ud, [&] { return content<DebugNodeRequest>(op); });
}

// Works like peerManager, with an optional fill that runs during the call.
int discovery(void* ctx, DiscoveryOp op, ResultCallback cb, void* ud,
              const std::function<void(DiscoveryRequest&)>& fill = {}) {
  return request(ctx, RequestType::DISCOVERY, cb, ud, [&] {
    return content<DiscoveryRequest>(op, [&](DiscoveryRequest& r) {
      if (fill) fill(r);
    });
  });
}

}  // namespace

extern "C" {

void libravoYemMain(void) {
  initializeLibrary();
}

void libravoYemDestroyGlobals(void) {}

// Does not go through `guarded`, because it returns a pointer and accepts a null callback, which
// newNode handles itself. That is why the handlers below test `cb` before replying. A null result
// means that no node was created.
void* ravo_new(const char* configJson, ResultCallback cb, void* ud) {
  try {
    return newNode(configJson, ContextOptions{}, cb, ud);
  } catch (const std::exception& e) {
    if (cb) reply(cb, ud, RESULT_ERROR, std::string("libravo error: ") + e.what());
  } catch (...) {
    if (cb) reply(cb, ud, RESULT_ERROR, "libravo error: unknown exception");
  }
  return nullptr;
}

// Destroys the context directly from the caller's thread rather than by sending it a request, so
// the outcome is known, and the callback has run, before this returns.
int ravo_destroy(void* ctx, ResultCallback cb, void* ud) {
  initializeLibrary();
  if (cb == nullptr) return RESULT_NO_CALLBACK;
  return guarded(cb, ud, [&] {
    if (ctx == nullptr) {
      reply(cb, ud, RESULT_ERROR, "libravo error: context is null");
      return RESULT_ERROR;
    }
    auto destroyed = RavoContext::destroy(static_cast<RavoContext*>(ctx));
    if (destroyed.isErr()) {
      reply(cb, ud, RESULT_ERROR, "libravo error: " + destroyed.error());
      return RESULT_ERROR;
    }
    // Success carries a null text of length 0, unlike the answers sent through `reply`, so a host
    // must look at the code or the length before reading the text.
    cb(RESULT_OK, nullptr, 0, ud);
    return RESULT_OK;
  });
}

// The return code tells whether the request was sent; whether the node started is a matter for the
// callback.
int ravo_start(void* ctx, ResultCallback cb, void* ud) {
  return request(ctx, RequestType::LIFECYCLE, cb, ud,
                 [] { return content<NodeLifecycleRequest>(NodeLifecycleOp::START_NODE); });
}

int ravo_stop(void* ctx, ResultCallback cb, void* ud) {
  return request(ctx, RequestType::LIFECYCLE, cb, ud,
                 [] { return content<NodeLifecycleRequest>(NodeLifecycleOp::STOP_NODE); });
}

int ravo_version(void* ctx, ResultCallback cb, void* ud) {
  (void)ctx;
  // The context is ignored, so the version can be asked for before a node exists.
  return answerAtOnce(cb, ud,
                      [] { return "version / git commit hash: " + std::string(RAVO_GIT_VERSION); });
}

// Has no way to report a failure: a null context is ignored and an exception is dropped. `cb` is
// the event callback itself and is handed on even when null, unlike the result callbacks
// elsewhere, which are refused.
void ravo_set_event_callback(void* ctx, ResultCallback cb, void* ud) {
  initializeLibrary();
  if (ctx == nullptr) return;
  try {
    static_cast<RavoContext*>(ctx)->setEventSink(cb, ud);
  } catch (...) {
  }
}

int ravo_content_topic(void* ctx, const char* applicationName, uint32_t applicationVersion,
                       const char* topicName, const char* encoding, ResultCallback cb, void* ud) {
  (void)ctx;
  return answerAtOnce(cb, ud, [&] {
    // The parts are joined as given, without escaping: "my-app", 2, "chat" and "proto" give
    // "/my-app/2/chat/proto".
    return "/" + cText(applicationName) + "/" + std::to_string(applicationVersion) + "/" +
           cText(topicName) + "/" + cText(encoding);
  });
}

int ravo_pubsub_topic(void* ctx, const char* topicName, ResultCallback cb, void* ud) {
  (void)ctx;
  // The name "rs/0/0" gives "/ravo/2/rs/0/0", the same text that ravo_default_pubsub_topic
  // answers.
  return answerAtOnce(cb, ud, [&] { return "/ravo/2/" + cText(topicName); });
}

int ravo_default_pubsub_topic(void* ctx, ResultCallback cb, void* ud) {
  (void)ctx;
  return answerAtOnce(cb, ud, [] { return std::string("/ravo/2/rs/0/0"); });
}

// Spells out the steps of `request`, because a bad message must end the call before a request is
// built.
int ravo_relay_publish(void* ctx, const char* pubsubTopic, const char* messageJson,
                       int32_t timeoutMs, ResultCallback cb, void* ud) {
  initializeLibrary();
  if (cb == nullptr) return RESULT_NO_CALLBACK;
  return guarded(cb, ud, [&] {
    // Read before the context is looked at, so with a null context and a malformed message the
    // host hears about the message.
    auto msg = readMessage(messageJson, cb, ud);
    if (!msg) return RESULT_ERROR;
    auto c = content<RelayRequest>(RelayOp::PUBLISH, [&](RelayRequest& r) {
      r.pubsubTopic = cText(pubsubTopic);
      // Moves the message into the request; `msg` is not read again after this.
      r.message = std::move(*msg);
      r.timeout = limitMs(timeoutMs);
    });
    return handleRequest(ctx, RequestType::RELAY, std::move(c), cb, ud);
  });
}

// The handler sent along turns messages on this topic into events for the context's event
// callback, while `cb` serves only the request itself.
int ravo_relay_subscribe(void* ctx, const char* pubsubTopic, ResultCallback cb, void* ud) {
  return relaySubscription(ctx, RelayOp::SUBSCRIBE, pubsubTopic, cb, ud);
}

// Takes the same path as subscribing and differs only in the operation.
int ravo_relay_unsubscribe(void* ctx, const char* pubsubTopic, ResultCallback cb, void* ud) {
  return relaySubscription(ctx, RelayOp::UNSUBSCRIBE, pubsubTopic, cb, ud);
}

int ravo_relay_add_protected_shard(void* ctx, int32_t clusterId, int32_t shardId,
                                   const char* publicKey, ResultCallback cb, void* ud) {
  // The ids and the key text are passed on as given; nothing is interpreted on the caller's
  // thread.
  return request(ctx, RequestType::RELAY, cb, ud, [&] {
    return content<RelayRequest>(RelayOp::ADD_PROTECTED_SHARD, [&](RelayRequest& r) {
      r.clusterId = clusterId;
      r.shardId = shardId;
      r.publicKey = cText(publicKey);
    });
  });
}

// The four queries from here on differ only in the operation: connected peers or mesh peers, as a
// number or as a list.
int ravo_relay_get_num_connected_peers(void* ctx, const char* pubsubTopic, ResultCallback cb,
                                       void* ud) {
  return relayTopic<RelayRequest>(ctx, RelayOp::NUM_CONNECTED_PEERS, pubsubTopic, cb, ud);
}

int ravo_relay_get_connected_peers(void* ctx, const char* pubsubTopic, ResultCallback cb,
                                   void* ud) {
  return relayTopic<RelayRequest>(ctx, RelayOp::LIST_CONNECTED_PEERS, pubsubTopic, cb, ud);
}

int ravo_relay_get_num_peers_in_mesh(void* ctx, const char* pubsubTopic, ResultCallback cb,
                                     void* ud) {
  return relayTopic<RelayRequest>(ctx, RelayOp::NUM_MESH_PEERS, pubsubTopic, cb, ud);
}

int ravo_relay_get_peers_in_mesh(void* ctx, const char* pubsubTopic, ResultCallback cb, void* ud) {
  return relayTopic<RelayRequest>(ctx, RelayOp::LIST_MESH_PEERS, pubsubTopic, cb, ud);
}

int ravo_filter_subscribe(void* ctx, const char* pubsubTopic, const char* contentTopics,
                          ResultCallback cb, void* ud) {
  return request(ctx, RequestType::FILTER, cb, ud, [&] {
    return content<FilterRequest>(FilterOp::SUBSCRIBE, [&](FilterRequest& r) {
      r.pubsubTopic = cText(pubsubTopic);
      // The content topics arrive as one text and are passed on unsplit.
      r.contentTopics = cText(contentTopics);
    });
  });
}

int ravo_filter_unsubscribe(void* ctx, const char* pubsubTopic, const char* contentTopics,
                            ResultCallback cb, void* ud) {
  return request(ctx, RequestType::FILTER, cb, ud, [&] {
    return content<FilterRequest>(FilterOp::UNSUBSCRIBE, [&](FilterRequest& r) {
      r.pubsubTopic = cText(pubsubTopic);
      r.contentTopics = cText(contentTopics);
    });
  });
}

int ravo_filter_unsubscribe_all(void* ctx, ResultCallback cb, void* ud) {
  // Carries no topics, since the operation alone says what to remove.
  return request(ctx, RequestType::FILTER, cb, ud,
                 [] { return content<FilterRequest>(FilterOp::UNSUBSCRIBE_ALL); });
}

// Follows the same steps as ravo_relay_publish, message first, but takes no timeout and goes out
// as a LIGHTPUSH request.
int ravo_lightpush_publish(void* ctx, const char* pubsubTopic, const char* messageJson,
                           ResultCallback cb, void* ud) {
  initializeLibrary();
  if (cb == nullptr) return RESULT_NO_CALLBACK;
  return guarded(cb, ud, [&] {
    auto msg = readMessage(messageJson, cb, ud);
    if (!msg) return RESULT_ERROR;
    auto c = content<LightpushRequest>(LightpushOp::PUBLISH, [&](LightpushRequest& r) {
      r.pubsubTopic = cText(pubsubTopic);
      r.message = std::move(*msg);
    });
    return handleRequest(ctx, RequestType::LIGHTPUSH, std::move(c), cb, ud);
  });
}

int ravo_connect(void* ctx, const char* peerMultiAddr, uint32_t timeoutMs, ResultCallback cb,
                 void* ud) {
  return peerManager(ctx, PeerManagementOp::CONNECT_TO, cb, ud, [&](PeerManagementRequest& r) {
    r.peerMultiAddr = cText(peerMultiAddr);
    // A uint32_t timeout widens to int64_t, so even 4294967295 stays positive and is kept as a
    // limit.
    r.dialTimeout = limitMs(timeoutMs);
  });
}

int ravo_disconnect_peer_by_id(void* ctx, const char* peerId, ResultCallback cb, void* ud) {
  return peerManager(ctx, PeerManagementOp::DISCONNECT_PEER_BY_ID, cb, ud,
                     [&](PeerManagementRequest& r) { r.peerId = cText(peerId); });
}

int ravo_disconnect_all_peers(void* ctx, ResultCallback cb, void* ud) {
  return peerManager(ctx, PeerManagementOp::DISCONNECT_ALL_PEERS, cb, ud);
}

// Names the peer by address; ravo_dial_peer_by_id fills `peerId` instead and leaves
// `peerMultiAddr` at its default.
int ravo_dial_peer(void* ctx, const char* peerMultiAddr, const char* protocol, int32_t timeoutMs,
                   ResultCallback cb, void* ud) {
  return peerManager(ctx, PeerManagementOp::DIAL_PEER, cb, ud, [&](PeerManagementRequest& r) {
    r.peerMultiAddr = cText(peerMultiAddr);
    r.protocol = cText(protocol);
    r.dialTimeout = limitMs(timeoutMs);
  });
}

int ravo_dial_peer_by_id(void* ctx, const char* peerId, const char* protocol, int32_t timeoutMs,
                         ResultCallback cb, void* ud) {
  return peerManager(ctx, PeerManagementOp::DIAL_PEER_BY_ID, cb, ud, [&](PeerManagementRequest& r) {
    r.peerId = cText(peerId);
    r.protocol = cText(protocol);
    r.dialTimeout = limitMs(timeoutMs);
  });
}

int ravo_get_peerids_from_peerstore(void* ctx, ResultCallback cb, void* ud) {
  return peerManager(ctx, PeerManagementOp::GET_ALL_PEER_IDS, cb, ud);
}

int ravo_get_connected_peers_info(void* ctx, ResultCallback cb, void* ud) {
  return peerManager(ctx, PeerManagementOp::GET_CONNECTED_PEERS_INFO, cb, ud);
}

int ravo_get_connected_peers(void* ctx, ResultCallback cb, void* ud) {
  return peerManager(ctx, PeerManagementOp::GET_CONNECTED_PEERS, cb, ud);
}

int ravo_get_peerids_by_protocol(void* ctx, const char* protocol, ResultCallback cb, void* ud) {
  return peerManager(ctx, PeerManagementOp::GET_PEER_IDS_BY_PROTOCOL, cb, ud,
                     [&](PeerManagementRequest& r) { r.protocol = cText(protocol); });
}

int ravo_store_query(void* ctx, const char* jsonQuery, const char* peerAddr, int32_t timeoutMs,
                     ResultCallback cb, void* ud) {
  return request(ctx, RequestType::STORE, cb, ud, [&] {
    return content<StoreRequest>(StoreOp::REMOTE_QUERY, [&](StoreRequest& r) {
      // The query is passed on as text, unlike a published message, which is parsed before
      // sending. A malformed query therefore does not affect the return code.
      r.jsonQuery = cText(jsonQuery);
      r.peerAddr = cText(peerAddr);
      r.timeout = limitMs(timeoutMs);
    });
  });
}

// This and the next four functions take no arguments of their own and differ only in the
// operation.
int ravo_listen_addresses(void* ctx, ResultCallback cb, void* ud) {
  return debugNode(ctx, DebugNodeOp::RETRIEVE_LISTENING_ADDRESSES, cb, ud);
}

int ravo_get_my_enr(void* ctx, ResultCallback cb, void* ud) {
  return debugNode(ctx, DebugNodeOp::RETRIEVE_MY_ENR, cb, ud);
}

int ravo_get_my_peerid(void* ctx, ResultCallback cb, void* ud) {
  return debugNode(ctx, DebugNodeOp::RETRIEVE_MY_PEER_ID, cb, ud);
}

int ravo_get_metrics(void* ctx, ResultCallback cb, void* ud) {
  return debugNode(ctx, DebugNodeOp::RETRIEVE_METRICS, cb, ud);
}

int ravo_is_online(void* ctx, ResultCallback cb, void* ud) {
  return debugNode(ctx, DebugNodeOp::RETRIEVE_ONLINE_STATE, cb, ud);
}

int ravo_dns_discovery(void* ctx, const char* enrTreeUrl, const char* nameDnsServer,
                       int32_t timeoutMs, ResultCallback cb, void* ud) {
  return discovery(ctx, DiscoveryOp::GET_BOOTSTRAP_NODES, cb, ud, [&](DiscoveryRequest& r) {
    // The tree URL and the name server go on as plain texts, and `timeoutMs` follows the rule of
    // limitMs.
    r.enrTreeUrl = cText(enrTreeUrl);
    r.nameDnsServer = cText(nameDnsServer);
    r.timeout = limitMs(timeoutMs);
  });
}

int ravo_discv5_update_bootnodes(void* ctx, const char* nodes, ResultCallback cb, void* ud) {
  // `nodes` is one text, passed on without being parsed here.
  return discovery(ctx, DiscoveryOp::UPDATE_DISCV5_BOOTSTRAP_NODES, cb, ud,
                   [&](DiscoveryRequest& r) { r.nodes = cText(nodes); });
}

int ravo_start_discv5(void* ctx, ResultCallback cb, void* ud) {
  return discovery(ctx, DiscoveryOp::START_DISCV5, cb, ud);
}

int ravo_stop_discv5(void* ctx, ResultCallback cb, void* ud) {
  return discovery(ctx, DiscoveryOp::STOP_DISCV5, cb, ud);
}

int ravo_peer_exchange_request(void* ctx, uint64_t numPeers, ResultCallback cb, void* ud) {
  // The count is copied unchanged, 0 included.
  return discovery(ctx, DiscoveryOp::PEER_EXCHANGE, cb, ud,
                   [&](DiscoveryRequest& r) { r.numPeers = numPeers; });
}

int ravo_ping_peer(void* ctx, const char* peerAddr, uint32_t timeoutMs, ResultCallback cb,
                   void* ud) {
  return request(ctx, RequestType::PING, cb, ud, [&] {
    // Built by hand rather than through `content`, which would set an `operation`; a ping is
    // identified by its request type alone.
    auto c = std::make_unique<PingRequest>();
    c->peerAddr = cText(peerAddr);
    c->timeout = limitMs(timeoutMs);
    return std::unique_ptr<RequestContent>(std::move(c));
  });
}

}  // extern "C"
