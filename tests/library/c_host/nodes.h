/* Nodes of the light-protocol hosts: contexts of this process, each created,
 * started and listening on its own 127.0.0.N with its event log, and the world
 * of a service node, its relay peer and a light client. */
#ifndef RAVO_C_HOST_NODES_H
#define RAVO_C_HOST_NODES_H

#include "harness.h"

#define NODE_LIMIT_MS 10000

typedef struct {
  void* ctx;
  char ip[16];
  int port;
  char peerId[128];
  char addr[256]; /* /ip4/<ip>/tcp/<port>/p2p/<peer id> */
  EventLog events;
} Node;

/* Creates and starts a node on 127.0.0.<octet> with the harness's base
 * configuration and `extra` (members that replace or add to it, or ""); 1
 * when it runs. */
int node_start(Node* n, int octet, const char* extra);
/* The same, waiting up to `ms` for the creation's answer. */
int node_start_within(Node* n, int octet, const char* extra, int ms);
/* Stops and destroys it when it still runs, and frees its events. */
void node_free(Node* n);

/* The texts a worker answer carries before the request's own failure text. */
#define WORKER_ERROR "libravo error: handleRes fireSyncRes error: "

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
/* The same with `store` as S's store members instead of its SQLite file in
 * the temporary directory. */
int world_start_with_store(World* w, const char* store);
void world_free(World* w);

/* A message JSON text with the content topic "/app/1/chat/proto", the payload
 * bytes 1, 2, 255 and `timestamp` (0: none). */
void message_json(char* out, size_t size, long long timestamp);
/* Lightpushes such a message from `n` until it succeeds (a fresh connection
 * may not carry the relay's subscriptions yet); the answer's hash or "". */
void lightpush_until_sent(Node* n, long long timestamp, char* hash, size_t size);

#endif
