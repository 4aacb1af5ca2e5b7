/* libravo: a Ravo messaging node embedded in a host application.
 *
 * A host creates a node context with ravo_new, sends it requests from any of
 * its threads and gets every result, and every event of the node, through C
 * callbacks. Valid C99 and C++.
 *
 * Rules a host must keep:
 * - Results come once per request through the callback given with the call:
 *   on the context's worker thread for requests the worker took, and on the
 *   calling thread for ravo_version, the three topic functions and every
 *   failure before the hand-off (the function then returns RESULT_ERROR).
 *   A callback may run before the call that caused it has returned.
 * - A callback may call into any context, and may block: a worker kept from
 *   taking requests is reported by the "ravo_not_responding" event once the
 *   watchdog's probe has waited 3 s for it. A call from a callback into
 *   another context returns before the request ran there.
 * - The lifecycle requests of a context (creation, ravo_start, ravo_stop,
 *   ravo_destroy) take effect in the order made: a start waits for the
 *   creation or stop before it, a stop or destruction ends a creation or a
 *   start still under way. Other requests run meanwhile.
 * - Events (JSON texts, "eventType" last) come through the event callback set
 *   with ravo_set_event_callback: on the worker thread, and the
 *   "ravo_not_responding" event on the context's watchdog thread, possibly at
 *   the same time as a worker callback.
 * - A text handed to a callback is valid only during that call; it is followed
 *   by a zero byte. A successful ravo_destroy passes NULL and length 0.
 * - Nothing may be called on a context while ravo_destroy runs on it, nor after
 *   it. ravo_destroy called from a callback of its own context is refused.
 * - The log level and format are process-wide: the last node created sets them
 *   for every context of the process.
 * - Loading the library changes two settings of the whole process: SIGPIPE is
 *   ignored (a write to a closed socket then fails instead of ending the
 *   process), and glibc's mmap threshold is fixed at 256 KiB unless the
 *   environment sets MALLOC_MMAP_THRESHOLD_ (so the blocks of large frames
 *   and pages go back to the system once freed).
 * - A NULL text argument counts as the empty text.
 *
 * Answers: a request's callback gets code 0 and its success text, named at
 * each function below ("" is the empty text, length 0), or code 1 and
 * "libravo error: handleRes fireSyncRes error: " followed by what failed on
 * the node. A failure before the hand-off comes on the calling thread, which
 * then returns RESULT_ERROR: "libravo error: " and the reason. A request on
 * a context without a node (its creation failed, or, but for a start or stop,
 * is still under way) answers "node is not initialized"; one still pending at
 * destruction, "libravo error: context destroyed".
 * A `timeoutMs` above 0 bounds the operation; 0 or less means the default
 * named at the function.
 *
 * docs/c-interface.md gives the message JSON, the store query JSON and its
 * answer, the filter's content-topic list, every event with an example, and
 * the configuration keys with their defaults.
 */
#ifndef LIBRAVO_H
#define LIBRAVO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RESULT_OK 0
#define RESULT_ERROR 1
#define RESULT_NO_CALLBACK 2

typedef void (*ResultCallback)(int callerRet, const char* msg, size_t len, void* userData);

/* The library's one-time start. Every function below runs it on its first
 * call, so a host need not call it; a second call does nothing. */
void libravoYemMain(void);
/* Does nothing: the library keeps its process-wide state until the process
 * ends. For hosts that pair every start with a tear-down. */
void libravoYemDestroyGlobals(void);

/* Creates a node context and, on its worker, the node from `configJson`: one
 * JSON object whose keys are the option record's field names (tcpPort,
 * relay, storeMessageDbUrl...; docs/c-interface.md). The node is not started.
 * Returns the context (its creation's outcome comes through cb), or NULL when
 * cb is NULL (after writing "error: missing callback in ravo_new" to standard
 * output) or the context could not be made. A context whose node creation
 * failed must still be destroyed.
 * cb: "" once the node is built; on failure the creation's text, such as
 * "Configuration error: ...", "exception in createRavo when parsing
 * configuration. exc: ..." or "Failed setting up Ravo: ..."; "node creation
 * cancelled by a stop request" when a ravo_stop ended it, "libravo error:
 * context destroyed" when ravo_destroy did. */
void* ravo_new(const char* configJson, ResultCallback cb, void* ud);
/* Ends the context: a creation or start under way is ended, a stop under way
 * runs to its end, the node is stopped (unless a stop did) and freed, every
 * pending request answers "libravo error: context destroyed", and both
 * threads are joined. Answered on the calling thread before it returns:
 * code 0 with NULL and length 0; refused with "libravo error: ravo_destroy
 * called from a callback of its own context" from a callback of its own. */
int ravo_destroy(void* ctx, ResultCallback cb, void* ud);
/* Starts the node: listening, discovery, its protocols, the metrics server.
 * cb: ""; a start of a running node also answers "". Failures: the start's
 * text (for example "Address already in use" within it), "start ended by a
 * stop request" when a later ravo_stop ended it. */
int ravo_start(void* ctx, ResultCallback cb, void* ud);
/* Stops the node; it may be started again. Ends a creation or start still
 * under way (a stop that ended the creation answers "node is not
 * initialized"). cb: "", or the text of what failed while stopping. */
int ravo_stop(void* ctx, ResultCallback cb, void* ud);
/* Answered at once: "version / git commit hash: " and the build's version,
 * for example "version / git commit hash: v0.1.0-1088-g77f55bf". `ctx` is not
 * used and may be NULL. */
int ravo_version(void* ctx, ResultCallback cb, void* ud);
/* Sets the callback (NULL: none; events are then only logged) and its user
 * pointer for every later event of the context: JSON texts of the kinds
 * "message", "relay_topic_health_change", "connection_change" and
 * "ravo_not_responding" (docs/c-interface.md). */
void ravo_set_event_callback(void* ctx, ResultCallback cb, void* ud);

/* Answered at once, with nothing checked: "/" applicationName "/"
 * applicationVersion "/" topicName "/" encoding, for example
 * "/app/1/chat/proto". ravo_pubsub_topic answers "/ravo/2/" and topicName;
 * ravo_default_pubsub_topic "/ravo/2/rs/0/0". `ctx` may be NULL. */
int ravo_content_topic(void* ctx, const char* applicationName, uint32_t applicationVersion,
                       const char* topicName, const char* encoding, ResultCallback cb, void* ud);
int ravo_pubsub_topic(void* ctx, const char* topicName, ResultCallback cb, void* ud);
int ravo_default_pubsub_topic(void* ctx, ResultCallback cb, void* ud);

/* Publishes the message of `messageJson` (the message JSON: payload in
 * base64, contentTopic; docs/c-interface.md) on `pubsubTopic` through relay,
 * stamped with the current time when it has no timestamp, without an RLN
 * proof. timeoutMs > 0 bounds the publish ("publish timed out"); <= 0: none.
 * cb: the message hash, "0x" and 64 hexadecimal digits. Failures:
 * "NoPeersToPublish", "NoTopicSpecified", "DuplicateMessage", "Operation not
 * supported without Ravo Relay enabled."; a message that cannot be read is
 * refused on the calling thread with "Error parsing json message: ..." or
 * "Problem building the RavoMessage: ...". Right after ravo_connect (and
 * ravo_relay_subscribe) a publish may fail with "NoPeersToPublish": a peer's
 * subscription to the topic comes over the relay stream some moments after
 * the connection. A host that must reach a peer waits until
 * ravo_relay_get_num_peers_in_mesh answers more than "0" for the topic (as
 * examples/ravo_node.c --selftest does, asking every 200 ms for at most
 * 15 s), then publishes. */
int ravo_relay_publish(void* ctx, const char* pubsubTopic, const char* messageJson,
                       int32_t timeoutMs, ResultCallback cb, void* ud);
/* Subscribes the node to a relay topic: each message on it becomes a
 * "message" event. ravo_relay_unsubscribe ends that. cb: "" (also for a
 * topic already subscribed, or not subscribed). */
int ravo_relay_subscribe(void* ctx, const char* pubsubTopic, ResultCallback cb, void* ud);
int ravo_relay_unsubscribe(void* ctx, const char* pubsubTopic, ResultCallback cb, void* ud);
/* From now on relay accepts on the shard's topic /ravo/2/rs/<clusterId>/<shardId>
 * only messages signed with `publicKey` (a secp256k1 public key in
 * hexadecimal). cb: "". Failures: "cluster id and shard id must be from 0 to
 * 65535", "Invalid public key", "Invalid format for protected shard expected
 * shard:publickey". */
int ravo_relay_add_protected_shard(void* ctx, int32_t clusterId, int32_t shardId,
                                   const char* publicKey, ResultCallback cb, void* ud);
/* Relay peers of `pubsubTopic` (the empty text: of every topic, each peer
 * once): the connected ones, counted (a decimal text such as "1") or listed
 * (peer ids joined by ",", "" for none), and those in the topic's mesh,
 * likewise. A topic the relay does not know fails with "getNumConnectedPeers
 * - failed retrieving peers in mesh: <topic>: getConnectedPeers - there is no
 * gossipsub peer for the given pubsub topic: <topic>" (and like texts). */
int ravo_relay_get_num_connected_peers(void* ctx, const char* pubsubTopic, ResultCallback cb,
                                       void* ud);
int ravo_relay_get_connected_peers(void* ctx, const char* pubsubTopic, ResultCallback cb, void* ud);
int ravo_relay_get_num_peers_in_mesh(void* ctx, const char* pubsubTopic, ResultCallback cb,
                                     void* ud);
int ravo_relay_get_peers_in_mesh(void* ctx, const char* pubsubTopic, ResultCallback cb, void* ud);

/* Subscribes, at a filter service peer (the filternode of the configuration,
 * else a known peer that serves filter), to `contentTopics` (joined by
 * ",", taken as they are) on `pubsubTopic`; each pushed message becomes a
 * "message" event. ravo_filter_unsubscribe ends the subscription of those
 * topics, ravo_filter_unsubscribe_all every subscription at the peer. Each
 * waits at most 5 s for the service. cb: "". Failures: "FilterRequest
 * ravo.node.ravoFilterClient is nil", "could not find peer with
 * RavoFilterSubscribeCodec when subscribing" (and "... when unsubscribing",
 * "... when unsubscribing all"), "filter subscription timed out" (and
 * "filter un-subscription timed out", "filter un-subscription all timed
 * out"), or the service's own refusal. */
int ravo_filter_subscribe(void* ctx, const char* pubsubTopic, const char* contentTopics,
                          ResultCallback cb, void* ud);
int ravo_filter_unsubscribe(void* ctx, const char* pubsubTopic, const char* contentTopics,
                            ResultCallback cb, void* ud);
int ravo_filter_unsubscribe_all(void* ctx, ResultCallback cb, void* ud);

/* Has a lightpush service peer (the lightpushnode of the configuration, else
 * a known peer that serves lightpush) publish the message of `messageJson`
 * (as for ravo_relay_publish) on `pubsubTopic`, waiting at most 30 s. cb:
 * the message hash, "0x" and 64 hexadecimal digits. Failures: "LightpushRequest
 * ravo.node.ravoLightpushClient is nil", "failed to lightpublish message, no
 * suitable remote peers", "lightpush publish timed out", or the service's own
 * refusal (such as "No peers for topic, skipping publish"). */
int ravo_lightpush_publish(void* ctx, const char* pubsubTopic, const char* messageJson,
                           ResultCallback cb, void* ud);

/* Connects to the peers of `peerMultiAddr`, multiaddresses ending in
 * "/p2p/<peer id>" joined by "," (blanks around each are dropped), all at
 * once, each within timeoutMs (0: 10 s). cb: "" when all were reached, else
 * "failed to connect to: " and the ones that were not (or did not parse),
 * joined by ",". A relay publish may not reach a peer connected so until the
 * topic's mesh has it (see ravo_relay_publish). */
int ravo_connect(void* ctx, const char* peerMultiAddr, uint32_t timeoutMs, ResultCallback cb,
                 void* ud);
/* Closes every connection to the peer (cb: "", also when it was not
 * connected; "peerid: incorrect PeerId string" for a text that is no peer
 * id); ravo_disconnect_all_peers closes them to every peer (cb: ""). */
int ravo_disconnect_peer_by_id(void* ctx, const char* peerId, ResultCallback cb, void* ud);
int ravo_disconnect_all_peers(void* ctx, ResultCallback cb, void* ud);
/* Opens a stream for `protocol` (for example "/ipfs/ping/1.0.0") to the peer
 * of `peerMultiAddr` or, for ravo_dial_peer_by_id, to a known peer by its id,
 * connecting first when needed, and closes it again: the connection stays.
 * timeoutMs > 0 bounds it ("dial timed out"); <= 0: 10 s. cb: "". Failures:
 * "failed dialing peer" (the relay protocol and the node itself are refused
 * too), the address's or id's parse error. */
int ravo_dial_peer(void* ctx, const char* peerMultiAddr, const char* protocol, int32_t timeoutMs,
                   ResultCallback cb, void* ud);
int ravo_dial_peer_by_id(void* ctx, const char* peerId, const char* protocol, int32_t timeoutMs,
                         ResultCallback cb, void* ud);
/* Peer lists, ids joined by "," ("" for none): every peer the node knows,
 * connected or not; ravo_get_connected_peers the connected ones;
 * ravo_get_peerids_by_protocol the connected ones that announced `protocol`
 * exactly. ravo_get_connected_peers_info answers a JSON object, one member
 * per connected peer: {"<peer id>":{"protocols":[...],"addresses":[...]}},
 * "{}" for none. */
int ravo_get_peerids_from_peerstore(void* ctx, ResultCallback cb, void* ud);
int ravo_get_connected_peers_info(void* ctx, ResultCallback cb, void* ud);
int ravo_get_connected_peers(void* ctx, ResultCallback cb, void* ud);
int ravo_get_peerids_by_protocol(void* ctx, const char* protocol, ResultCallback cb, void* ud);

/* Sends the store query of `jsonQuery` (required keys: includeData,
 * paginationForward, requestId; docs/c-interface.md) to the store peer of
 * `peerAddr` (its multiaddresses ending in "/p2p/<peer id>", joined by ",").
 * timeoutMs > 0 bounds it ("store query timed out"); <= 0: only the 10 s dial
 * limit. cb: the answer as one JSON object, {"requestId":...,"statusCode":200,
 * "statusDesc":"OK","messages":[...],"paginationCursor":...}, whose message
 * bytes are arrays of numbers. Failures: "key not found: <key>",
 * "StoreRequest failed parsing store request: ...", "StoreRequest failed to
 * parse peer addr: ...", "StoreRequest failed store query: " and the store
 * error (such as "PEER_DIAL_FAILURE: <peer>: the peer does not support
 * /jiv/ravo/store-query/3.0.0"). */
int ravo_store_query(void* ctx, const char* jsonQuery, const char* peerAddr, int32_t timeoutMs,
                     ResultCallback cb, void* ud);

/* The node itself. ravo_listen_addresses: its announced addresses, each
 * ending in "/p2p/<peer id>", joined by ","; ravo_get_my_enr: its node record,
 * "enr:..."; ravo_get_my_peerid: its peer id, "16U..."; ravo_get_metrics: the
 * process's metrics in the Prometheus text format (all the contexts of the
 * process together); ravo_is_online: "true" or "false" (a connected peer, or
 * else a name resolved through dnsAddrsNameServers). None fails on a created
 * node. */
int ravo_listen_addresses(void* ctx, ResultCallback cb, void* ud);
int ravo_get_my_enr(void* ctx, ResultCallback cb, void* ud);
int ravo_get_my_peerid(void* ctx, ResultCallback cb, void* ud);
int ravo_get_metrics(void* ctx, ResultCallback cb, void* ud);
int ravo_is_online(void* ctx, ResultCallback cb, void* ud);

/* Reads the DNS node list of `enrTreeUrl` ("enrtree://<key>@<domain>")
 * through the name server `nameDnsServer` (an IP address, port 53).
 * timeoutMs > 0 bounds it ("dns discovery timed out"); <= 0: none. cb: the
 * peers' addresses, each ending in "/p2p/<peer id>", joined by "," ("" for
 * none, and for an empty URL). Failures: "invalid name server address",
 * "failed discovering peers from DNS: ...". */
int ravo_dns_discovery(void* ctx, const char* enrTreeUrl, const char* nameDnsServer,
                       int32_t timeoutMs, ResultCallback cb, void* ud);
/* Node Discovery v5, on a node started with discv5Discovery.
 * ravo_discv5_update_bootnodes replaces its bootstrap records with `nodes`, a
 * JSON array of "enr:..." texts (cb: "discovery request processed
 * correctly"; "error in updateDiscv5BootstrapNodes: ..." leaves them as they
 * were); ravo_start_discv5 (cb: "discv5 started correctly"; "already
 * listening") and ravo_stop_discv5 (cb: "discv5 stopped correctly") start and
 * stop it. Without discv5: "discv5 is not running on this node". */
int ravo_discv5_update_bootnodes(void* ctx, const char* nodes, ResultCallback cb, void* ud);
int ravo_start_discv5(void* ctx, ResultCallback cb, void* ud);
int ravo_stop_discv5(void* ctx, ResultCallback cb, void* ud);
/* Asks the peer exchange service (the peerExchangeNode of the configuration,
 * else a known peer that serves it) for up to `numPeers` peers, which the node
 * adds to its peer store. cb: how many came, in decimal. Failures: the
 * service's status, such as "(status_code: SERVICE_UNAVAILABLE, status_desc:
 * some(\"PeerExchangeClient is not mounted\"))". */
int ravo_peer_exchange_request(void* ctx, uint64_t numPeers, ResultCallback cb, void* ud);

/* Pings the peer of `peerAddr` (its multiaddresses ending in
 * "/p2p/<peer id>", joined by "," with no blanks). timeoutMs > 0 bounds the
 * dial and the ping ("ping timed out"); 0: none. cb: the round trip in
 * nanoseconds, in decimal. Failures: "PingRequest failed to parse peer addr:
 * ...", "could not ping peer: ...". */
int ravo_ping_peer(void* ctx, const char* peerAddr, uint32_t timeoutMs, ResultCallback cb,
                   void* ud);

#ifdef __cplusplus
}
#endif

#endif /* LIBRAVO_H */
