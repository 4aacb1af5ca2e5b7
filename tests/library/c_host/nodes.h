/* Nodes of the C hosts: contexts of this process, each created, started and
 * listening on its own 127.0.0.N; an event log per context; and a silent TCP
 * listener (it accepts and never answers) for the time-limit rows. */
#ifndef RAVO_C_HOST_NODES_H
#define RAVO_C_HOST_NODES_H

#include "harness.h"

#define NODE_LIMIT_MS 10000

/* Every event of one context, kept in order. */
enum { kMaxEvents = 256 };
typedef struct {
  pthread_mutex_t m;
  int count;
  char* texts[kMaxEvents];
} EventLog;

typedef struct {
  void* ctx;
  char ip[16];
  int port;
  char peerId[128];
  char addr[256]; /* /ip4/<ip>/tcp/<port>/p2p/<peer id> */
  EventLog events;
} Node;

/* Creates and starts a node on 127.0.0.<octet> with the test's common
 * settings and `extra` (members of the configuration object, without braces,
 * or ""); 1 when it runs. */
int node_start(Node* n, int octet, const char* extra);
/* Stops and destroys it; its events stay readable until node_free. */
void node_stop(Node* n);
void node_free(Node* n);

/* How many events of the log hold `needle`. */
int events_with(EventLog* log, const char* needle);
/* Waits until that count reaches `count` or `ms` passed; the count. */
int events_wait(EventLog* log, const char* needle, int count, int ms);

/* Sends one request made by `call` (an expression that uses `w`) and waits
 * for its single answer. */
#define REQUEST_LIMIT(w, label, call, ms)   \
  do {                                      \
    waiter_init(&(w), (label));             \
    CHECK((call) == RESULT_OK);             \
    CHECK(waiter_wait(&(w), 1, (ms)) == 1); \
  } while (0)

/* A TCP port of `ip` that was free a moment ago. */
int free_port_on(const char* ip);
/* A listener on 127.0.0.1 that accepts into its backlog and never answers:
 * its descriptor (close it at the end) and its port. */
int silent_listener(int* port);
void sleep_ms(int ms);

/* The texts a worker answer carries before the request's own failure text. */
#define WORKER_ERROR "libravo error: handleRes fireSyncRes error: "

#endif

/* The light services' world: S on 127.0.0.2 serves store (SQLite in a
 * temporary directory), filter, lightpush and peer exchange and relays; R on
 * 127.0.0.3 relays and is connected to S, so S's publishes reach a peer; L on
 * 127.0.0.4 runs no relay and has S as its lightpush, filter and
 * peer-exchange node. */
typedef struct {
  char dir[64];
  Node s, r, l;
} World;
int world_start(World* w);
void world_free(World* w);

/* A message JSON text with the content topic "/app/1/chat/proto", the payload
 * bytes 1, 2, 255 and `timestamp` (0: none). */
void message_json(char* out, size_t size, long long timestamp);
/* Lightpushes such a message from `n` until it succeeds (a fresh connection
 * may not carry the relay's subscriptions yet); the answer's hash or "". */
void lightpush_until_sent(Node* n, long long timestamp, char* hash, size_t size);
