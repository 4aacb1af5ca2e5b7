/* Builds light-protocol test nodes on loopback addresses and wires three of them into one small
   network. Each node is created, started and then asked for its peer id, from which its full
   address is composed. That address goes into the configuration of the nodes started after it, so
   the start order is fixed. Publishing is retried, because a new connection may not carry messages
   at once. */
#define _POSIX_C_SOURCE 200809L
#include "nodes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int node_start(Node* n, int octet, const char* extra) {
  return node_start_within(n, octet, extra, NODE_LIMIT_MS);
}

/* A 0 may come back with the context already running, when the peer id is empty, so node_free is
   still due then. */
int node_start_within(Node* n, int octet, const char* extra, int ms) {
  char* id;
  memset(n, 0, sizeof *n);
  snprintf(n->ip, sizeof n->ip, "127.0.0.%d", octet);
  event_log_init(&n->events, n->ip);
  n->ctx = harness_node_within(n->ip, extra, &n->events, &n->port, ms);
  if (!n->ctx) return 0;
  harness_start(n->ctx);
  id = harness_answer(n->ctx, ravo_get_my_peerid);
  snprintf(n->peerId, sizeof n->peerId, "%s", id);
  snprintf(n->addr, sizeof n->addr, "/ip4/%s/tcp/%d/p2p/%s", n->ip, n->port, n->peerId);
  free(id);
  return n->peerId[0] != 0;
}

void node_free(Node* n) {
  harness_stop_destroy(n->ctx);
  n->ctx = NULL;
  event_log_free(&n->events);
}

static const char* const kDbFiles[] = {"store.sqlite3", "store.sqlite3-wal", "store.sqlite3-shm"};

int world_start(World* w) {
  return world_start_with_store(w, NULL);
}

int world_start_with_store(World* w, const char* store) {
  char extra[1024], file[256];
  const char* tmp = getenv("TMPDIR");
  memset(w, 0, sizeof *w);
  /* A TMPDIR of at most 31 characters plus the 19 of the suffix fits in `dir`; a truncated path
     would lose the XXXXXX that mkdtemp needs. */
  snprintf(w->dir, sizeof w->dir, "%s/ravo_c_host_XXXXXX", tmp && strlen(tmp) < 32 ? tmp : "/tmp");
  if (!mkdtemp(w->dir)) return 0;
  snprintf(file, sizeof file, "\"storeMessageDbUrl\":\"sqlite://%s/store.sqlite3\"", w->dir);
  snprintf(extra, sizeof extra,
           "\"relay\":true,\"store\":true,%s,"
           "\"filter\":true,\"lightpush\":true,\"peerExchange\":true",
           store ? store : file);
  if (!node_start(&w->s, 2, extra)) return 0;
  snprintf(extra, sizeof extra, "\"relay\":true,\"staticnodes\":[\"%s\"]", w->s.addr);
  if (!node_start(&w->r, 3, extra)) return 0;
  snprintf(extra, sizeof extra,
           "\"relay\":false,\"lightpushnode\":\"%s\",\"filternode\":\"%s\","
           "\"peerExchangeNode\":\"%s\"",
           w->s.addr, w->s.addr, w->s.addr);
  return node_start(&w->l, 4, extra);
}

void world_free(World* w) {
  char path[128];
  size_t i;
  node_free(&w->l);
  node_free(&w->r);
  node_free(&w->s);
  /* rmdir removes only an empty directory, so the database files go first; unlink's failure on an
     absent one is ignored. */
  for (i = 0; i < sizeof kDbFiles / sizeof kDbFiles[0]; ++i) {
    snprintf(path, sizeof path, "%s/%s", w->dir, kDbFiles[i]);
    unlink(path);
  }
  if (w->dir[0]) rmdir(w->dir);
}

void message_json(char* out, size_t size, long long timestamp) {
  if (timestamp)
    snprintf(out, size,
             "{\"payload\":\"AQL/\",\"contentTopic\":\"/app/1/chat/proto\",\"timestamp\":%lld}",
             timestamp);
  else
    snprintf(out, size, "{\"payload\":\"AQL/\",\"contentTopic\":\"/app/1/chat/proto\"}");
}

/* Each try shifts a nonzero timestamp by one: from 1000, the third sends 1002. */
void lightpush_until_sent(Node* n, long long timestamp, char* hash, size_t size) {
  char msg[256];
  int tries;
  hash[0] = 0;
  for (tries = 0; tries < 40 && !hash[0]; ++tries) {
    Waiter w;
    message_json(msg, sizeof msg, timestamp ? timestamp + tries : 0);
    CALL_WAIT(w, "lightpush", ravo_lightpush_publish(n->ctx, "/ravo/2/rs/0/0", msg, waiter_cb, &w),
              NODE_LIMIT_MS);
    /* The terminator must fit too: a 66-character hash needs a `size` of at least 67. */
    if (w.code == RESULT_OK && w.len < size)
      memcpy(hash, w.text, w.len + 1);
    else
      harness_sleep_ms(250);
    waiter_free(&w);
  }
}
