/* Relay requests on real nodes: publishing between two contexts with the
 * message events on both, the answers of a lone node, protected shards, a node
 * without relay, and mixed calls from many host threads. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "harness.h"

/* Generous: answers come in milliseconds, but a parallel sanitizer run can
 * hold a node's loop for seconds. */
#define LIMIT_MS 30000
/* The scenarios use this topic without subscribing first, so a node must be subscribed to it from
   its start. Its last two parts are the cluster and the shard: protecting cluster 0, shard 0 acts
   on it. */
#define TOPIC "/ravo/2/rs/0/0"
#define WORKER_ERROR "libravo error: handleRes fireSyncRes error: "

/* The generator point: a valid secp256k1 public key nobody signs with. */
static const char kShardKey[] =
    "0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798";

/* Wall clock time, as message timestamps are. The cast comes before the multiplication, so the
   product is 64 bits wide even where time_t is narrower: 1 s and 5 ns give 1000000005. */
static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* Returns 1 only when the answer was RESULT_OK. A wrong answer is already recorded here; the
   result lets the caller check the connection as a step of its own. */
static int connect_to(void* ctx, const char* address) {
  Waiter w;
  int ok;
  CALL_WAIT(w, "connect", ravo_connect(ctx, address, 5000, waiter_cb, &w), LIMIT_MS);
  CHECK_ANSWER(&w, RESULT_OK, "");
  ok = w.code == RESULT_OK;
  waiter_free(&w);
  return ok;
}

/* Publishes and keeps the answer text (a hash, or the failure) in `answer`. */
static int publish(void* ctx, const char* topic, const char* message, char* answer, size_t n) {
  Waiter w;
  int code;
  /* No check of the answer is made here: the caller gets the code and judges it. */
  CALL_WAIT(w, "publish", ravo_relay_publish(ctx, topic, message, 0, waiter_cb, &w), LIMIT_MS);
  /* The text is copied out because waiter_free ends its life. A missing text becomes "", and a
     text longer than the buffer is cut; a hash of 66 characters fits the callers' 128 bytes. */
  snprintf(answer, n, "%s", w.text ? w.text : "");
  code = w.code;
  waiter_free(&w);
  return code;
}

/* True for "0x" and 64 lower-case hex digits, which is 32 bytes; upper-case digits fail. The
   length is tested first, so the loop stays inside the string. The text must not be NULL. */
static int is_hash(const char* t) {
  size_t i;
  if (strlen(t) != 66 || strncmp(t, "0x", 2) != 0) return 0;
  for (i = 2; i < 66; ++i)
    if (!((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f'))) return 0;
  return 1;
}

static void two_nodes(void) {
  EventLog eventsA, eventsB;
  void* a;
  void* b;
  char* addrA;
  char* idA;
  char* idB;
  char hash[128], message[512], needle[160], event[1024];
  /* Taken once, because the same number goes into the message and into the event expected from it. */
  int64_t ts = now_ns();
  Waiter w;
  event_log_init(&eventsA, "A");
  event_log_init(&eventsB, "B");
  a = harness_node("127.0.0.2", "", &eventsA, NULL);
  b = harness_node("127.0.0.3", "", &eventsB, NULL);
  if (!a || !b) return;
  harness_start(a);
  harness_start(b);
  addrA = harness_answer(a, ravo_listen_addresses);
  idA = harness_answer(a, ravo_get_my_peerid);
  idB = harness_answer(b, ravo_get_my_peerid);
  CHECK(connect_to(b, addrA));
  /* B dials A, so it is B's log that must show A's id as joined. The event is compared as a whole
     text, with 1 as the third argument of event_log_wait; fragments further down are searched with
     0. */
  snprintf(event, sizeof event,
           "{\"peerId\":\"%s\",\"peerEvent\":\"Joined\",\"eventType\":\"connection_change\"}", idA);
  CHECK(event_log_wait(&eventsB, event, 1, 1, LIMIT_MS) == 1);
  /* Both ends must have the other in their mesh before anything is published. With no peer a
     publish fails, as the lone node's NoPeersToPublish shows. */
  CHECK(harness_wait_for_mesh(a, TOPIC, "1", LIMIT_MS) && harness_wait_for_mesh(b, TOPIC, "1", LIMIT_MS));

  CALL_WAIT(w, "connected peers", ravo_relay_get_connected_peers(a, TOPIC, waiter_cb, &w),
            LIMIT_MS);
  /* B is the only peer of A, so the list is the bare id with no separator, and the count below is
     "1". */
  CHECK_ANSWER(&w, RESULT_OK, idB);
  waiter_free(&w);
  CALL_WAIT(w, "connected peer count", ravo_relay_get_num_connected_peers(a, TOPIC, waiter_cb, &w),
            LIMIT_MS);
  CHECK_ANSWER(&w, RESULT_OK, "1");
  waiter_free(&w);
  CALL_WAIT(w, "mesh peers", ravo_relay_get_peers_in_mesh(a, TOPIC, waiter_cb, &w), LIMIT_MS);
  CHECK_ANSWER(&w, RESULT_OK, idB);
  waiter_free(&w);

  /* With a timestamp, and a proof that crosses over: the events are exact. */
  snprintf(message, sizeof message,
           "{\"payload\":\"aGk=\",\"contentTopic\":\"/app/1/chat/proto\",\"timestamp\":%lld,"
           "\"proof\":\"AQID\"}",
           (long long)ts);
  /* The answer must be a hash before it is built into the expected event, as everything after this
     depends on it. */
  CHECK(publish(a, TOPIC, message, hash, sizeof hash) == RESULT_OK && is_hash(hash));
  /* The message left out version, ephemeral and meta; the event carries them with their defaults
     0, false and "". The timestamp and proof must come back unchanged. */
  snprintf(event, sizeof event,
           "{\"pubsubTopic\":\"" TOPIC
           "\",\"messageHash\":\"%s\",\"ravoMessage\":{\"payload\":"
           "\"aGk=\",\"contentTopic\":\"/app/1/chat/proto\",\"version\":0,\"timestamp\":%lld,"
           "\"ephemeral\":false,\"meta\":\"\",\"proof\":\"AQID\"},\"eventType\":\"message\"}",
           hash, (long long)ts);
  CHECK(event_log_wait(&eventsB, event, 1, 1, LIMIT_MS) == 1);
  /* The publisher's own handler gets its message too, with the same text as the peer's. */
  CHECK(event_log_wait(&eventsA, event, 1, 1, LIMIT_MS) == 1);

  /* Without one: stamped before it is sent, so the answer is the event's hash. */
  CHECK(publish(b, TOPIC, "{\"payload\":\"eW8=\",\"contentTopic\":\"/app/1/chat/proto\"}", hash,
                sizeof hash) == RESULT_OK &&
        is_hash(hash));
  snprintf(needle, sizeof needle, "\"messageHash\":\"%s\"", hash);
  CHECK(event_log_wait(&eventsA, needle, 0, 1, LIMIT_MS) == 1);
  CHECK(event_log_wait(&eventsB, needle, 0, 1, LIMIT_MS) == 1);
  /* A message delivered without a stamp would show a timestamp of 0. The comma ends the number, so
     only the value 0 itself matches; the first message carries the time of day and cannot match. */
  CHECK(event_log_count(&eventsA, "\"timestamp\":0,", 0) == 0);

  /* A protected shard drops what its key did not sign. */
  CALL_WAIT(w, "protect shard 0", ravo_relay_add_protected_shard(b, 0, 0, kShardKey, waiter_cb, &w),
            LIMIT_MS);
  /* Only B protects the shard. A knows nothing of the key, so its publish below still succeeds and
     only B's side may drop the message. */
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  CHECK(publish(a, TOPIC, "{\"payload\":\"dW5zaWduZWQ=\",\"contentTopic\":\"/app/1/chat/proto\"}",
                hash, sizeof hash) == RESULT_OK);
  snprintf(needle, sizeof needle, "\"messageHash\":\"%s\"", hash);
  CHECK(event_log_wait(&eventsA, needle, 0, 1, LIMIT_MS) == 1);
  /* Seeing the message in A's log first proves that it was sent. Absence at B can only be shown by
     letting a wait run out, so this one is 2 s rather than LIMIT_MS, and a passing run spends all
     of it. */
  CHECK(event_log_wait(&eventsB, needle, 0, 1, 2000) == 0);
  {
    char* metrics = harness_answer(b, ravo_get_metrics);
    /* The metric ties the missing event to B's check of signatures rather than to a lost message.
       Only its name is looked for, not a value. */
    CHECK(strstr(metrics, "ravo_msg_validator_signed_outcome") != NULL);
    free(metrics);
  }

  free(addrA);
  free(idA);
  free(idB);
  /* The nodes write their events into the logs, so both are destroyed before the logs are freed. */
  harness_stop_destroy(a);
  harness_stop_destroy(b);
  event_log_free(&eventsA);
  event_log_free(&eventsB);
}

/* One call and the answer it must give. The call has a fixed signature, so the small functions
   below bind the topic, message or key of each case. The text is the whole answer, not a part of
   it. */
typedef struct {
  const char* label;
  int (*call)(void* ctx, ResultCallback cb, void* ud);
  int code;
  const char* text;
} Row;

/* Each row waits for its answer before the next one starts, so a row can rely on the state the
   earlier rows left. Every call has a waiter of its own, and one callback cannot be taken for
   another's. */
static void run_rows(void* ctx, const Row* rows, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i) {
    Waiter w;
    CALL_WAIT(w, rows[i].label, rows[i].call(ctx, waiter_cb, &w), LIMIT_MS);
    CHECK_ANSWER(&w, rows[i].code, rows[i].text);
    waiter_free(&w);
  }
}

static int subscribe_default(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_subscribe(c, TOPIC, cb, ud);
}
static int subscribe_other(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_subscribe(c, "/ravo/2/rs/0/1", cb, ud);
}
static int unsubscribe_other(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_unsubscribe(c, "/ravo/2/rs/0/1", cb, ud);
}
static int unsubscribe_never(void* c, ResultCallback cb, void* ud) {
  /* No row subscribes to this shard, so the call meets a topic the node does not have; the answer
     is still RESULT_OK. */
  return ravo_relay_unsubscribe(c, "/ravo/2/rs/0/5", cb, ud);
}
static int mesh_count_other(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_get_num_peers_in_mesh(c, "/ravo/2/rs/0/1", cb, ud);
}
static int mesh_list_other(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_get_peers_in_mesh(c, "/ravo/2/rs/0/1", cb, ud);
}
static int mesh_count_all(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_get_num_peers_in_mesh(c, "", cb, ud);
}
static int mesh_count_null(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_get_num_peers_in_mesh(c, NULL, cb, ud);
}
static int connected_count_unknown(void* c, ResultCallback cb, void* ud) {
  /* Cluster 9 is used nowhere else, so the node has no entry for the topic. The answer is then an
     error, not a count of 0. */
  return ravo_relay_get_num_connected_peers(c, "/ravo/2/rs/9/9", cb, ud);
}
static int connected_list_unknown(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_get_connected_peers(c, "/ravo/2/rs/9/9", cb, ud);
}
static int publish_alone(void* c, ResultCallback cb, void* ud) {
  /* lone_node looks for this payload in the event log afterwards, so the two strings must stay the
     same. */
  return ravo_relay_publish(c, TOPIC, "{\"payload\":\"bG9uZQ==\",\"contentTopic\":\"/a/1/b/c\"}", 0,
                            cb, ud);
}
static int publish_no_topic(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_publish(c, NULL, "{\"payload\":\"\",\"contentTopic\":\"/a/1/b/c\"}", 0, cb, ud);
}
static int protect_colon_key(void* c, ResultCallback cb, void* ud) {
  /* The expected error names the format shard:publickey, in which the colon is the separator; a
     key with a colon of its own does not fit it. */
  return ravo_relay_add_protected_shard(c, 0, 1, "02ab:cd", cb, ud);
}
static int protect_bad_key(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_add_protected_shard(c, 0, 1, "zz", cb, ud);
}
static int protect_null_key(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_add_protected_shard(c, 0, 1, NULL, cb, ud);
}
static int protect_cluster_65537(void* c, ResultCallback cb, void* ud) {
  /* Cut to 16 bits, 65537 would be 1, a valid cluster. The refusal shows that the range is checked
     on the full number. */
  return ravo_relay_add_protected_shard(c, 65537, 1, kShardKey, cb, ud);
}
static int protect_negative_shard(void* c, ResultCallback cb, void* ud) {
  /* Cut to 16 bits, -1 would be 65535, the highest valid shard, so this too must be refused before
     any narrowing. */
  return ravo_relay_add_protected_shard(c, 0, -1, kShardKey, cb, ud);
}
static int protect_shard_1(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_add_protected_shard(c, 0, 1, kShardKey, cb, ud);
}

static void lone_node(void) {
  /* The order matters: the mesh rows ask about a topic that the subscribe rows have just added,
     and the unsubscribe row comes after them. The count's error wraps the list's error, so the
     topic appears in it twice. The valid protection comes last and shows that the refused ones
     left the node working. */
  static const Row rows[] = {
      {"subscribe to a subscribed topic", subscribe_default, RESULT_OK, ""},
      {"subscribe", subscribe_other, RESULT_OK, ""},
      {"subscribe again", subscribe_other, RESULT_OK, ""},
      {"no mesh yet", mesh_count_other, RESULT_OK, "0"},
      {"no mesh peers yet", mesh_list_other, RESULT_OK, ""},
      {"mesh peers of every topic", mesh_count_all, RESULT_OK, "0"},
      {"NULL topic counts as every topic", mesh_count_null, RESULT_OK, "0"},
      {"unsubscribe", unsubscribe_other, RESULT_OK, ""},
      {"unsubscribe from a topic never subscribed", unsubscribe_never, RESULT_OK, ""},
      {"connected peers of an unknown topic", connected_count_unknown, RESULT_ERROR,
       WORKER_ERROR "getNumConnectedPeers - failed retrieving peers in mesh: /ravo/2/rs/9/9: "
                    "getConnectedPeers - there is no gossipsub peer for the given pubsub topic: "
                    "/ravo/2/rs/9/9"},
      {"connected peer list of an unknown topic", connected_list_unknown, RESULT_ERROR,
       WORKER_ERROR "getConnectedPeers - there is no gossipsub peer for the given pubsub topic: "
                    "/ravo/2/rs/9/9"},
      {"publish without peers", publish_alone, RESULT_ERROR, WORKER_ERROR "NoPeersToPublish"},
      {"publish on a NULL topic", publish_no_topic, RESULT_ERROR, WORKER_ERROR "NoTopicSpecified"},
      {"key with a colon", protect_colon_key, RESULT_ERROR,
       WORKER_ERROR "Invalid format for protected shard expected shard:publickey"},
      {"bad key", protect_bad_key, RESULT_ERROR, WORKER_ERROR "Invalid public key"},
      {"NULL key", protect_null_key, RESULT_ERROR, WORKER_ERROR "Invalid public key"},
      {"cluster 65537", protect_cluster_65537, RESULT_ERROR,
       WORKER_ERROR "cluster id and shard id must be from 0 to 65535"},
      {"shard -1", protect_negative_shard, RESULT_ERROR,
       WORKER_ERROR "cluster id and shard id must be from 0 to 65535"},
      {"protect shard 1", protect_shard_1, RESULT_OK, ""},
  };
  EventLog events;
  void* ctx;
  event_log_init(&events, "lone");
  ctx = harness_node("127.0.0.4", "", &events, NULL);
  if (!ctx) return;
  harness_start(ctx);
  run_rows(ctx, rows, sizeof rows / sizeof rows[0]);
  /* The node's own handler got the message nobody else took. */
  CHECK(event_log_wait(&events, "\"payload\":\"bG9uZQ==\"", 0, 1, LIMIT_MS) == 1);
  {
    Waiter w;
    waiter_init(&w, "unreadable message");
    /* Unlike the rows, this call fails at once: it returns RESULT_ERROR itself, and the callback
       has already run when it returns, so nothing is waited for. For the same reason the text has
       no WORKER_ERROR in front. */
    CHECK(ravo_relay_publish(ctx, TOPIC, "{", 0, waiter_cb, &w) == RESULT_ERROR);
    /* The fixed part is 28 characters long. The parser's own words follow and are not compared,
       but there must be some. */
    CHECK(w.calls == 1 && w.code == RESULT_ERROR &&
          strncmp(w.text, "Error parsing json message: ", 28) == 0 && strlen(w.text) > 28);
    waiter_free(&w);
  }
  harness_stop_destroy(ctx);
  event_log_free(&events);
}

/* An empty payload with a valid topic: nothing in the message itself gives a reason to refuse it. */
static int publish_any(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_publish(c, TOPIC, "{\"payload\":\"\",\"contentTopic\":\"/a/1/b/c\"}", 0, cb,
                            ud);
}
static int mesh_list(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_get_peers_in_mesh(c, TOPIC, cb, ud);
}
static int connected_count(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_get_num_connected_peers(c, TOPIC, cb, ud);
}
static int connected_list(void* c, ResultCallback cb, void* ud) {
  return ravo_relay_get_connected_peers(c, TOPIC, cb, ud);
}

static void relay_off(void) {
#define OFF WORKER_ERROR "Operation not supported without Ravo Relay enabled."
  /* Every row has arguments that are well formed, so the missing relay is the only reason left for
     an error, and all the answers are the same text. */
  static const Row rows[] = {
      {"subscribe", subscribe_other, RESULT_ERROR, OFF},
      {"unsubscribe", unsubscribe_other, RESULT_ERROR, OFF},
      {"publish", publish_any, RESULT_ERROR, OFF},
      {"connected peer count", connected_count, RESULT_ERROR, OFF},
      {"connected peers", connected_list, RESULT_ERROR, OFF},
      {"mesh peer count", mesh_count_all, RESULT_ERROR, OFF},
      {"mesh peers", mesh_list, RESULT_ERROR, OFF},
      {"protect a shard", protect_shard_1, RESULT_ERROR, OFF},
  };
#undef OFF
  /* No event log is given, since the rows judge the answers alone. */
  void* ctx = harness_node("127.0.0.5", "\"relay\":false", NULL, NULL);
  if (!ctx) return;
  harness_start(ctx);
  run_rows(ctx, rows, sizeof rows / sizeof rows[0]);
  harness_stop_destroy(ctx);
}

/* Mixed calls from 8 host threads, on one context and then spread over two:
 * every call gets exactly one callback, with the answer a single call gets. */
enum { kThreads = 8, kRounds = 10 };

/* A connected node as the threads see it: the answers of its single calls,
 * and its peer's address and events. */
typedef struct {
  /* The two strings are set before the threads start and freed after they are joined, so the
     threads read them without a lock. The events are still being written while the threads run. */
  void* ctx;
  char* peerId;
  char* address;
  EventLog events;
} CrossNode;
static CrossNode crossNodes[2];

typedef struct {
  size_t index;
  CrossNode* node;
  CrossNode* peer;
} CrossThread;

static void* mixed_calls(void* arg) {
  const CrossThread* me = (const CrossThread*)arg;
  int i;
  for (i = 0; i < kRounds; ++i) {
    /* The callbacks write into these waiters on the thread's stack. All five must be answered
       before the round ends, or a late callback would write into memory that is gone. */
    Waiter topic, peer, mesh, pub, conn;
    char message[160], needle[160];
    /* Each payload is new, so no publish is a duplicate: 8 base64 digits. */
    snprintf(message, sizeof message,
             "{\"payload\":\"t%03dr%03d\",\"contentTopic\":\"/app/1/chat/proto\"}", (int)me->index,
             i);
    waiter_init(&topic, "topic");
    waiter_init(&peer, "peer id");
    waiter_init(&mesh, "mesh peers");
    waiter_init(&pub, "publish");
    waiter_init(&conn, "connect");
    /* All five calls are made before the first wait, so they are in flight together, beside those
       of the other threads. */
    CHECK(ravo_pubsub_topic(me->node->ctx, "t", waiter_cb, &topic) == RESULT_OK);
    CHECK(ravo_get_my_peerid(me->node->ctx, waiter_cb, &peer) == RESULT_OK);
    CHECK(ravo_relay_get_num_peers_in_mesh(me->node->ctx, TOPIC, waiter_cb, &mesh) == RESULT_OK);
    CHECK(ravo_relay_publish(me->node->ctx, TOPIC, message, 0, waiter_cb, &pub) == RESULT_OK);
    /* The nodes are connected already; connecting again must still answer RESULT_OK with an empty
       text, and the mesh count stays "1". */
    CHECK(ravo_connect(me->node->ctx, me->peer->address, 5000, waiter_cb, &conn) == RESULT_OK);
    /* The topic waiter is not in this list: its answer must simply be there once the other four
       have come. */
    CHECK(waiter_wait(&peer, 1, LIMIT_MS) == 1 && waiter_wait(&mesh, 1, LIMIT_MS) == 1 &&
          waiter_wait(&pub, 1, LIMIT_MS) == 1 && waiter_wait(&conn, 1, LIMIT_MS) == 1);
    CHECK_ANSWER(&topic, RESULT_OK, "/ravo/2/t");
    CHECK_ANSWER(&peer, RESULT_OK, me->node->peerId);
    CHECK_ANSWER(&mesh, RESULT_OK, "1");
    CHECK_ANSWER(&conn, RESULT_OK, "");
    CHECK(pub.calls == 1 && pub.code == RESULT_OK && is_hash(pub.text));
    /* The peer got exactly this message. */
    snprintf(needle, sizeof needle, "\"messageHash\":\"%s\"", pub.text);
    /* The hash picks this thread's message out of a log that the messages of all threads go into. */
    CHECK(event_log_wait(&me->peer->events, needle, 0, 1, LIMIT_MS) == 1);
    waiter_free(&topic);
    waiter_free(&peer);
    waiter_free(&mesh);
    waiter_free(&pub);
    waiter_free(&conn);
  }
  return NULL;
}

/* `spread`: the threads alternate between the nodes; else all call the first. */
static void run_threads(int spread) {
  pthread_t threads[kThreads];
  CrossThread args[kThreads];
  size_t i;
  for (i = 0; i < kThreads; ++i) {
    /* With spread, thread 3 calls node 1 and its peer is node 0; without it, every thread calls
       node 0 and the peer is node 1. */
    size_t n = spread ? i % 2 : 0;
    /* Keeps the payloads of the two runs apart: in round 7, thread 3 sends t003r007 in the first
       run and t103r007 in the second. Without the 100 the second run would repeat the first. */
    args[i].index = spread * 100 + i;
    args[i].node = &crossNodes[n];
    args[i].peer = &crossNodes[1 - n];
    CHECK(pthread_create(&threads[i], NULL, mixed_calls, &args[i]) == 0);
  }
  /* The threads read args from this stack frame, so they must all end before the function returns. */
  for (i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
}

static void cross_thread_mixed_calls(void) {
  static const char* const ips[2] = {"127.0.0.6", "127.0.0.7"};
  size_t i;
  for (i = 0; i < 2; ++i) {
    CrossNode* n = &crossNodes[i];
    event_log_init(&n->events, ips[i]);
    n->ctx = harness_node(ips[i], "", &n->events, NULL);
    if (!n->ctx) return;
    harness_start(n->ctx);
    n->peerId = harness_answer(n->ctx, ravo_get_my_peerid);
    n->address = harness_answer(n->ctx, ravo_listen_addresses);
  }
  /* One connection serves both runs. The threads expect a mesh count of exactly "1" on either
     node, so both meshes must have formed before the first thread starts. */
  CHECK(connect_to(crossNodes[0].ctx, crossNodes[1].address));
  CHECK(harness_wait_for_mesh(crossNodes[0].ctx, TOPIC, "1", LIMIT_MS) &&
        harness_wait_for_mesh(crossNodes[1].ctx, TOPIC, "1", LIMIT_MS));
  run_threads(0);
  run_threads(1);
  for (i = 0; i < 2; ++i) {
    CrossNode* n = &crossNodes[i];
    free(n->peerId);
    free(n->address);
    harness_stop_destroy(n->ctx);
    event_log_free(&n->events);
  }
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"TwoNodes", two_nodes},
      {"LoneNode", lone_node},
      {"RelayOff", relay_off},
      {"CrossThreadMixedCalls", cross_thread_mixed_calls},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
