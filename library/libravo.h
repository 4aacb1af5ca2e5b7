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
 *   creation or stop before it, a stop or destruction ends a start still under
 *   way. Other requests run meanwhile.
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
 * - A NULL text argument counts as the empty text.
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

void libravoYemMain(void);
void libravoYemDestroyGlobals(void);

/* Returns the context (its creation's outcome comes through cb), or NULL when
 * cb is NULL or the context could not be made. A context whose node creation
 * failed must still be destroyed. */
void* ravo_new(const char* configJson, ResultCallback cb, void* ud);
int ravo_destroy(void* ctx, ResultCallback cb, void* ud);
int ravo_start(void* ctx, ResultCallback cb, void* ud);
int ravo_stop(void* ctx, ResultCallback cb, void* ud);
int ravo_version(void* ctx, ResultCallback cb, void* ud);
void ravo_set_event_callback(void* ctx, ResultCallback cb, void* ud);

int ravo_content_topic(void* ctx, const char* applicationName, uint32_t applicationVersion,
                       const char* topicName, const char* encoding, ResultCallback cb, void* ud);
int ravo_pubsub_topic(void* ctx, const char* topicName, ResultCallback cb, void* ud);
int ravo_default_pubsub_topic(void* ctx, ResultCallback cb, void* ud);

int ravo_relay_publish(void* ctx, const char* pubsubTopic, const char* messageJson,
                       int32_t timeoutMs, ResultCallback cb, void* ud);
int ravo_relay_subscribe(void* ctx, const char* pubsubTopic, ResultCallback cb, void* ud);
int ravo_relay_unsubscribe(void* ctx, const char* pubsubTopic, ResultCallback cb, void* ud);
int ravo_relay_add_protected_shard(void* ctx, int32_t clusterId, int32_t shardId,
                                   const char* publicKey, ResultCallback cb, void* ud);
int ravo_relay_get_num_connected_peers(void* ctx, const char* pubsubTopic, ResultCallback cb,
                                       void* ud);
int ravo_relay_get_connected_peers(void* ctx, const char* pubsubTopic, ResultCallback cb, void* ud);
int ravo_relay_get_num_peers_in_mesh(void* ctx, const char* pubsubTopic, ResultCallback cb,
                                     void* ud);
int ravo_relay_get_peers_in_mesh(void* ctx, const char* pubsubTopic, ResultCallback cb, void* ud);

int ravo_filter_subscribe(void* ctx, const char* pubsubTopic, const char* contentTopics,
                          ResultCallback cb, void* ud);
int ravo_filter_unsubscribe(void* ctx, const char* pubsubTopic, const char* contentTopics,
                            ResultCallback cb, void* ud);
int ravo_filter_unsubscribe_all(void* ctx, ResultCallback cb, void* ud);

int ravo_lightpush_publish(void* ctx, const char* pubsubTopic, const char* messageJson,
                           ResultCallback cb, void* ud);

int ravo_connect(void* ctx, const char* peerMultiAddr, uint32_t timeoutMs, ResultCallback cb,
                 void* ud);
int ravo_disconnect_peer_by_id(void* ctx, const char* peerId, ResultCallback cb, void* ud);
int ravo_disconnect_all_peers(void* ctx, ResultCallback cb, void* ud);
int ravo_dial_peer(void* ctx, const char* peerMultiAddr, const char* protocol, int32_t timeoutMs,
                   ResultCallback cb, void* ud);
int ravo_dial_peer_by_id(void* ctx, const char* peerId, const char* protocol, int32_t timeoutMs,
                         ResultCallback cb, void* ud);
int ravo_get_peerids_from_peerstore(void* ctx, ResultCallback cb, void* ud);
int ravo_get_connected_peers_info(void* ctx, ResultCallback cb, void* ud);
int ravo_get_connected_peers(void* ctx, ResultCallback cb, void* ud);
int ravo_get_peerids_by_protocol(void* ctx, const char* protocol, ResultCallback cb, void* ud);

int ravo_store_query(void* ctx, const char* jsonQuery, const char* peerAddr, int32_t timeoutMs,
                     ResultCallback cb, void* ud);

int ravo_listen_addresses(void* ctx, ResultCallback cb, void* ud);
int ravo_get_my_enr(void* ctx, ResultCallback cb, void* ud);
int ravo_get_my_peerid(void* ctx, ResultCallback cb, void* ud);
int ravo_get_metrics(void* ctx, ResultCallback cb, void* ud);
int ravo_is_online(void* ctx, ResultCallback cb, void* ud);

int ravo_dns_discovery(void* ctx, const char* enrTreeUrl, const char* nameDnsServer,
                       int32_t timeoutMs, ResultCallback cb, void* ud);
int ravo_discv5_update_bootnodes(void* ctx, const char* nodes, ResultCallback cb, void* ud);
int ravo_start_discv5(void* ctx, ResultCallback cb, void* ud);
int ravo_stop_discv5(void* ctx, ResultCallback cb, void* ud);
int ravo_peer_exchange_request(void* ctx, uint64_t numPeers, ResultCallback cb, void* ud);

int ravo_ping_peer(void* ctx, const char* peerAddr, uint32_t timeoutMs, ResultCallback cb,
                   void* ud);

#ifdef __cplusplus
}
#endif

#endif /* LIBRAVO_H */
