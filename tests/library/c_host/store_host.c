/* Store queries of a C host: a query answered by a store node with SQLite,
 * in a file and, beside the legacy store, in memory; the reader's refusals, a
 * peer that cannot be dialled and a silent one. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "nodes.h"

/* The members that the reader wants, without braces or a leading comma, so that a query can put
   its own members first. Between bare braces it is a complete query. */
#define QUERY_TAIL "\"requestId\":\"q1\",\"includeData\":true,\"paginationForward\":true"

/* The message lightpushed to S, relayed and stored there, is what S's store
 * query answers, in full and then by its hash alone. */
static void pushed_then_queried(World* world) {
  Waiter w;
  char hash[128], query[512], needle[512];
  /* The query below goes by this hash, so the push must have succeeded first. */
  lightpush_until_sent(&world->l, 0, hash, sizeof hash);
  CHECK(strlen(hash) == 66);
  snprintf(query, sizeof query,
           "{\"contentTopics\":[\"/app/1/chat/proto\"],\"pubsubTopic\":\"/ravo/2/rs/0/0\","
           "\"messageHashes\":[\"%s\"]," QUERY_TAIL "}",
           hash);
  CALL_WAIT(w, "store query",
            ravo_store_query(world->l.ctx, query, world->s.addr, 5000, waiter_cb, &w),
            NODE_LIMIT_MS);
  CHECK(w.code == RESULT_OK);
  /* Comparing strstr's result with the text itself makes this a test of how the answer starts. The
     description after it is left open. */
  CHECK(strstr(w.text, "{\"requestId\":\"q1\",\"statusCode\":200,\"statusDesc\":") == w.text);
  /* The payload comes back as an array of byte values. The needle stops before the timestamp's
     value, which is not compared. */
  snprintf(needle, sizeof needle,
           "\"messages\":[{\"messageHash\":\"%s\",\"message\":{\"payload\":[1,2,255],"
           "\"contentTopic\":\"/app/1/chat/proto\",\"meta\":[],\"version\":0,\"timestamp\":",
           hash);
  CHECK(strstr(w.text, needle) != NULL);
  /* The entry closes the list, and the null cursor says that no further page follows. */
  CHECK(strstr(w.text, "\"pubsubTopic\":\"/ravo/2/rs/0/0\"}],\"paginationCursor\":null}") != NULL);
  waiter_free(&w);
  /* Hashes only: the entry has no message. */
  snprintf(query, sizeof query,
           "{\"messageHashes\":[\"%s\"],\"requestId\":\"q2\",\"includeData\":false,"
           "\"paginationForward\":false}",
           hash);
  CALL_WAIT(w, "store query of hashes",
            ravo_store_query(world->l.ctx, query, world->s.addr, 0, waiter_cb, &w), NODE_LIMIT_MS);
  snprintf(needle, sizeof needle, "{\"messageHash\":\"%s\",\"message\":null", hash);
  CHECK(w.code == RESULT_OK && strstr(w.text, needle) != NULL);
  waiter_free(&w);
}

static void query_both_ways(void) {
  World world;
  CHECK(world_start(&world));
  pushed_then_queried(&world);
  world_free(&world);
}

/* With the legacy store both archives keep one database in memory too: the
 * legacy archive stores what S relays for both. */
static void in_memory_beside_the_legacy_store(void) {
  World world;
  CHECK(world_start_with_store(&world,
                               "\"storeMessageDbUrl\":\"sqlite://:memory:\",\"legacyStore\":true"));
  pushed_then_queried(&world);
  world_free(&world);
}

/* A query may be NULL, which is a case of its own. */
typedef struct {
  const char* query;
  const char* answer; /* after WORKER_ERROR; a start only when it ends with "..." */
} Refused;

static void reader_errors(void) {
  /* The cases go from text that is not JSON, through JSON of the wrong kind and a missing member,
     to members with bad values. "..." stands where the parser's or converter's own words follow.
     "0x1" is far short of a hash's 66 characters. */
  static const Refused cases[] = {
      {"{", "StoreRequest failed parsing store request: ..."},
      {"[]", "StoreRequest failed parsing store request: query must be a JSON object"},
      {"{\"includeData\":true,\"paginationForward\":true}", "key not found: requestId"},
      {"{\"messageHashes\":[\"0x1\"]," QUERY_TAIL "}",
       "Failed converting message hash hex string to bytes: Exception converting hex string to "
       "hash: ..."},
      {"{\"timeStart\":\"x\"," QUERY_TAIL "}", "Invalid int64 value in `timeStart`"},
      {NULL, "StoreRequest failed parsing store request: ..."},
  };
  Node n;
  size_t i;
  char want[512];
  CHECK(node_start(&n, 2, "\"relay\":false"));
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    Waiter w;
    size_t len;
    /* The table holds only what differs; the common prefix is added here. */
    snprintf(want, sizeof want, "%s%s", WORKER_ERROR, cases[i].answer);
    len = strlen(want);
    /* The node's own address serves as the peer. It is valid, so the query is the only thing that
       can be refused. */
    CALL_WAIT(w, cases[i].query ? cases[i].query : "(null)",
              ravo_store_query(n.ctx, cases[i].query, n.addr, 0, waiter_cb, &w), NODE_LIMIT_MS);
    /* With "..." at the end, only what stands before it is compared: "abc..." would check the
       first 3 characters. The test of the length keeps the pointer inside the buffer. */
    if (len > 3 && strcmp(want + len - 3, "...") == 0)
      CHECK(w.calls == 1 && w.code == RESULT_ERROR && strncmp(w.text, want, len - 3) == 0);
    else
      CHECK_ANSWER(&w, RESULT_ERROR, want);
    waiter_free(&w);
  }
  {
    /* A bad peer address, then the context still answers. */
    Waiter w;
    /* The query is good this time, and the address lacks its /p2p/ part. */
    CALL_WAIT(w, "no peer id",
              ravo_store_query(n.ctx, "{" QUERY_TAIL "}", "/ip4/127.0.0.1/tcp/1", 0, waiter_cb, &w),
              NODE_LIMIT_MS);
    CHECK(w.code == RESULT_ERROR &&
          strstr(w.text, WORKER_ERROR "StoreRequest failed to parse peer addr: ") == w.text);
    waiter_free(&w);
    CALL_WAIT(w, "peer id", ravo_get_my_peerid(n.ctx, waiter_cb, &w), NODE_LIMIT_MS);
    CHECK(w.code == RESULT_OK && strcmp(w.text, n.peerId) == 0);
    waiter_free(&w);
  }
  node_free(&n);
}

static void unreachable_and_silent_peers(void) {
  Node n, other;
  Waiter w;
  char addr[256];
  int fd = -1;
  int port = harness_silent_listener("127.0.0.1", &fd);
  CHECK(fd >= 0);
  CHECK(node_start(&n, 2, "\"relay\":false"));
  CHECK(node_start(&other, 3, "\"relay\":false"));
  /* The other node only lends its id, which makes the address well formed. The port is a free one,
     so nobody listens there and the dial itself fails. */
  snprintf(addr, sizeof addr, "/ip4/127.0.0.1/tcp/%d/p2p/%s", harness_free_port("127.0.0.1"),
           other.peerId);
  CALL_WAIT(w, "closed port", ravo_store_query(n.ctx, "{" QUERY_TAIL "}", addr, 0, waiter_cb, &w),
            15000);
  CHECK(w.code == RESULT_ERROR &&
        strstr(w.text, WORKER_ERROR "StoreRequest failed store query: PEER_DIAL_FAILURE: ") ==
            w.text);
  waiter_free(&w);
  snprintf(addr, sizeof addr, "/ip4/127.0.0.1/tcp/%d/p2p/%s", port, other.peerId);
  /* The query's own limit of 300 ms must end it, long before the 5000 ms that the host waits for
     the callback. */
  CALL_WAIT(w, "silent peer", ravo_store_query(n.ctx, "{" QUERY_TAIL "}", addr, 300, waiter_cb, &w),
            5000);
  CHECK_ANSWER(&w, RESULT_ERROR, WORKER_ERROR "store query timed out");
  waiter_free(&w);
  node_free(&other);
  node_free(&n);
  /* The listener stays open until the silent query is over; closed earlier, it would give a dial
     failure like the case before. */
  close(fd);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"QueryBothWays", query_both_ways},
      {"InMemoryBesideTheLegacyStore", in_memory_beside_the_legacy_store},
      {"ReaderErrors", reader_errors},
      {"UnreachableAndSilentPeers", unreachable_and_silent_peers},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
