/* Peer management, ping and debug requests on real nodes, each on its own
 * 127.0.0.N: connect lists, the peer lists and the JSON map, disconnects,
 * dials and their failures, pings and their limits, and what a node says of
 * itself. A silent listener (accepts, never answers) stands for a peer that
 * holds a request. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "harness.h"

#define LIMIT_MS 10000
#define WORKER_ERROR "libravo error: handleRes fireSyncRes error: "

/* A started node with its peer id and its one listen address. */
typedef struct {
  void* ctx;
  char* id;
  char* address;
  int port;
} Node;

static int node_up(Node* n, const char* ip) {
  n->ctx = harness_node(ip, "", NULL, &n->port);
  if (!n->ctx) return 0;
  harness_start(n->ctx);
  n->id = harness_answer(n->ctx, ravo_get_my_peerid);
  n->address = harness_answer(n->ctx, ravo_listen_addresses);
  return 1;
}

static void node_down(Node* n) {
  free(n->id);
  free(n->address);
  harness_stop_destroy(n->ctx);
}

/* An answer of `call` on a waiter, waited for. */
#define ASK(w, label, call) CALL_WAIT(w, label, call, LIMIT_MS)

/* Whether the comma-separated `list` holds exactly the ids given (any order). */
static int same_ids(const char* list, const char* const* ids, size_t n) {
  size_t i, len = 0;
  for (i = 0; i < n; ++i) {
    if (strstr(list, ids[i]) == NULL) return 0;
    len += strlen(ids[i]) + (i > 0);
  }
  return strlen(list) == len;
}

/* Asks `call` until its answer holds exactly `ids`, for up to 5 s. */
static int wait_for_ids(void* ctx, int (*call)(void*, ResultCallback, void*),
                        const char* const* ids, size_t n) {
  int i;
  for (i = 0; i < 50; ++i) {
    Waiter w;
    int done;
    ASK(w, "peer list", call(ctx, waiter_cb, &w));
    done = w.code == RESULT_OK && same_ids(w.text, ids, n);
    waiter_free(&w);
    if (done) return 1;
    harness_sleep_ms(100);
  }
  return 0;
}

static int relay_peers(void* c, ResultCallback cb, void* ud) {
  return ravo_get_peerids_by_protocol(c, "/jiv/ravo/relay/2.0.0", cb, ud);
}

static void lists_and_disconnects(void) {
  Node a, b, c;
  char list[1024];
  Waiter w;
  if (!node_up(&a, "127.0.0.10") || !node_up(&b, "127.0.0.11") || !node_up(&c, "127.0.0.12"))
    return;
  {
    /* Nobody yet. */
    ASK(w, "connected peers", ravo_get_connected_peers(a.ctx, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_OK, "");
    waiter_free(&w);
    ASK(w, "peer store", ravo_get_peerids_from_peerstore(a.ctx, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_OK, "");
    waiter_free(&w);
    ASK(w, "peers info", ravo_get_connected_peers_info(a.ctx, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_OK, "{}");
    waiter_free(&w);
  }
  /* White space around the pieces is trimmed, empty pieces left out. */
  snprintf(list, sizeof list, " %s ,\t%s\n,", b.address, c.address);
  ASK(w, "connect a trimmed list", ravo_connect(a.ctx, list, 5000, waiter_cb, &w));
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  {
    const char* both[] = {b.id, c.id};
    const char* onlyC[] = {c.id};
    char needle[512];
    CHECK(wait_for_ids(a.ctx, ravo_get_connected_peers, both, 2));
    CHECK(wait_for_ids(a.ctx, ravo_get_peerids_from_peerstore, both, 2));
    /* Identify has told each protocol by then. */
    CHECK(wait_for_ids(a.ctx, relay_peers, both, 2));
    ASK(w, "a protocol that differs in its version",
        ravo_get_peerids_by_protocol(a.ctx, "/jiv/ravo/relay/2.0", waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_OK, "");
    waiter_free(&w);
    ASK(w, "peers info", ravo_get_connected_peers_info(a.ctx, waiter_cb, &w));
    CHECK(w.code == RESULT_OK && w.text[0] == '{');
    snprintf(needle, sizeof needle, "\"%s\":{\"protocols\":[", b.id);
    CHECK(strstr(w.text, needle) != NULL);
    snprintf(needle, sizeof needle, "\"addresses\":[\"/ip4/127.0.0.11/tcp/%d\"", b.port);
    CHECK(strstr(w.text, needle) != NULL);
    CHECK(strstr(w.text, "\"/jiv/ravo/relay/2.0.0\"") != NULL);
    waiter_free(&w);

    ASK(w, "disconnect one", ravo_disconnect_peer_by_id(a.ctx, b.id, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_OK, "");
    waiter_free(&w);
    CHECK(wait_for_ids(a.ctx, ravo_get_connected_peers, onlyC, 1));
    ASK(w, "disconnect a peer not connected",
        ravo_disconnect_peer_by_id(a.ctx, b.id, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_OK, "");
    waiter_free(&w);
    ASK(w, "disconnect all", ravo_disconnect_all_peers(a.ctx, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_OK, "");
    waiter_free(&w);
    CHECK(wait_for_ids(a.ctx, ravo_get_connected_peers, NULL, 0));
    /* The store still knows them. */
    CHECK(wait_for_ids(a.ctx, ravo_get_peerids_from_peerstore, both, 2));
  }
  node_down(&a);
  node_down(&b);
  node_down(&c);
}

typedef struct {
  const char* label;
  const char* request; /* the text argument */
  int code;
  const char* answer; /* whole, or a prefix when `prefixOnly` */
  int prefixOnly;
} Row;

static void check_row(Waiter* w, const Row* r) {
  if (r->prefixOnly) {
    CHECK(w->calls == 1 && w->code == r->code &&
          strncmp(w->text, r->answer, strlen(r->answer)) == 0 &&
          strlen(w->text) > strlen(r->answer));
  } else {
    CHECK_ANSWER(w, r->code, r->answer);
  }
}

static void connect_dial_and_ping_failures(void) {
  Node a, b, c;
  int silentFd = -1;
  int silent = harness_silent_listener("127.0.0.15", &silentFd);
  int closedPort = harness_free_port("127.0.0.15");
  char unknownId[128], silentAddr[256], closedAddr[256], twoPeers[1024], spaced[1024], failed[1024],
      noId[256];
  size_t i;
  Waiter w;
  CHECK(silent != 0);
  if (!node_up(&a, "127.0.0.13") || !node_up(&b, "127.0.0.14")) return;
  /* A valid id of a node that nobody ever met. */
  c.ctx = harness_node("127.0.0.16", "", NULL, NULL);
  if (!c.ctx) return;
  c.id = harness_answer(c.ctx, ravo_get_my_peerid);
  snprintf(unknownId, sizeof unknownId, "%s", c.id);
  snprintf(silentAddr, sizeof silentAddr, "/ip4/127.0.0.15/tcp/%d/p2p/%s", silent, unknownId);
  snprintf(closedAddr, sizeof closedAddr, "/ip4/127.0.0.15/tcp/%d/p2p/%s", closedPort, unknownId);
  snprintf(twoPeers, sizeof twoPeers, "%s,%s", b.address, a.address);
  snprintf(spaced, sizeof spaced, "%s, %s", b.address, b.address);
  snprintf(noId, sizeof noId, "/ip4/127.0.0.14/tcp/%d", b.port);
  /* Before anything below makes it known. */
  ASK(w, "dial an id nobody knows",
      ravo_dial_peer_by_id(a.ctx, unknownId, "/ipfs/ping/1.0.0", 0, waiter_cb, &w));
  CHECK_ANSWER(&w, RESULT_ERROR, WORKER_ERROR "failed dialing peer");
  waiter_free(&w);
  {
    /* Connects: the failure names what was not parsed or not reached. */
    char list[1024];
    snprintf(list, sizeof list, "garbage, %s ,%s", b.address, closedAddr);
    snprintf(failed, sizeof failed, WORKER_ERROR "failed to connect to: garbage,%s", closedAddr);
    ASK(w, "connect with failures", ravo_connect(a.ctx, list, 5000, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_ERROR, failed);
    waiter_free(&w);
    snprintf(failed, sizeof failed, WORKER_ERROR "failed to connect to: %s", silentAddr);
    ASK(w, "connect within 300 ms to a silent peer",
        ravo_connect(a.ctx, silentAddr, 300, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_ERROR, failed);
    waiter_free(&w);
    ASK(w, "connect nothing", ravo_connect(a.ctx, "", 5000, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_OK, "");
    waiter_free(&w);
    ASK(w, "connect NULL", ravo_connect(a.ctx, NULL, 5000, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_OK, "");
    waiter_free(&w);
  }
  {
    char selfAddr[512];
    snprintf(selfAddr, sizeof selfAddr, "%s", a.address);
    ASK(w, "dial", ravo_dial_peer(a.ctx, b.address, "/ipfs/ping/1.0.0", 0, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_OK, "");
    waiter_free(&w);
    ASK(w, "dial by id", ravo_dial_peer_by_id(a.ctx, b.id, "/ipfs/ping/1.0.0", 0, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_OK, "");
    waiter_free(&w);
    ASK(w, "dial self", ravo_dial_peer(a.ctx, selfAddr, "/ipfs/ping/1.0.0", 0, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_ERROR, WORKER_ERROR "failed dialing peer");
    waiter_free(&w);
    ASK(w, "dial self by id",
        ravo_dial_peer_by_id(a.ctx, a.id, "/ipfs/ping/1.0.0", 0, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_ERROR, WORKER_ERROR "failed dialing peer");
    waiter_free(&w);
    ASK(w, "dial for the relay protocol",
        ravo_dial_peer(a.ctx, b.address, "/jiv/ravo/relay/2.0.0", 0, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_ERROR, WORKER_ERROR "failed dialing peer");
    waiter_free(&w);
    ASK(w, "dial within 300 ms",
        ravo_dial_peer(a.ctx, silentAddr, "/ipfs/ping/1.0.0", 300, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_ERROR, WORKER_ERROR "dial timed out");
    waiter_free(&w);
    ASK(w, "dial by id \"abc\"",
        ravo_dial_peer_by_id(a.ctx, "abc", "/ipfs/ping/1.0.0", 0, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_ERROR, WORKER_ERROR "peerid: incorrect PeerId string");
    waiter_free(&w);
    ASK(w, "disconnect \"abc\"", ravo_disconnect_peer_by_id(a.ctx, "abc", waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_ERROR, WORKER_ERROR "peerid: incorrect PeerId string");
    waiter_free(&w);
    ASK(w, "disconnect NULL", ravo_disconnect_peer_by_id(a.ctx, NULL, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_ERROR, WORKER_ERROR "peerid: incorrect PeerId string");
    waiter_free(&w);
    ASK(w, "dial an unreadable address",
        ravo_dial_peer(a.ctx, "abc", "/ipfs/ping/1.0.0", 0, waiter_cb, &w));
    CHECK(w.code == RESULT_ERROR && strncmp(w.text, WORKER_ERROR, strlen(WORKER_ERROR)) == 0);
    waiter_free(&w);
    ASK(w, "peers of an unknown protocol",
        ravo_get_peerids_by_protocol(a.ctx, "/no/such/1.0.0", waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_OK, "");
    waiter_free(&w);
    ASK(w, "peers of a NULL protocol", ravo_get_peerids_by_protocol(a.ctx, NULL, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_OK, "");
    waiter_free(&w);
  }
  {
    const Row pings[] = {
        {"ping a peer given twice, space after the comma", spaced, RESULT_ERROR,
         WORKER_ERROR "PingRequest failed to parse peer addr: ", 1},
        {"ping two peers", twoPeers, RESULT_ERROR,
         WORKER_ERROR "PingRequest failed to parse peer addr: Error in parsePeerInfo: multiple "
                      "peerIds received",
         0},
        {"ping an address without its peer id", noId, RESULT_ERROR,
         WORKER_ERROR "PingRequest failed to parse peer addr: ", 1},
        {"ping within 300 ms a peer that never answers", silentAddr, RESULT_ERROR,
         WORKER_ERROR "ping timed out", 0},
        {"ping a closed port", closedAddr, RESULT_ERROR, WORKER_ERROR "could not ping peer: ", 1},
    };
    for (i = 0; i < sizeof pings / sizeof pings[0]; ++i) {
      /* Only the silent peer must outlast its limit; the others answer at
       * once, and a generous limit keeps a loaded machine from answering
       * "ping timed out" for them. */
      uint32_t limit = pings[i].request == silentAddr ? 300 : 10000;
      ASK(w, pings[i].label, ravo_ping_peer(a.ctx, pings[i].request, limit, waiter_cb, &w));
      check_row(&w, &pings[i]);
      waiter_free(&w);
    }
    /* No limit: however long it takes; the answer is nanoseconds. */
    ASK(w, "ping", ravo_ping_peer(a.ctx, b.address, 0, waiter_cb, &w));
    CHECK(w.code == RESULT_OK && strlen(w.text) > 0 && strspn(w.text, "0123456789") == w.len &&
          strtoll(w.text, NULL, 10) > 0);
    waiter_free(&w);
  }
  free(c.id);
  {
    Waiter d;
    waiter_init(&d, "destroy the unknown node");
    CHECK(ravo_destroy(c.ctx, waiter_cb, &d) == RESULT_OK);
    waiter_free(&d);
  }
  /* The context still answers after all of that. */
  ASK(w, "peer id afterwards", ravo_get_my_peerid(a.ctx, waiter_cb, &w));
  CHECK_ANSWER(&w, RESULT_OK, a.id);
  waiter_free(&w);
  node_down(&a);
  node_down(&b);
  close(silentFd);
}

static void debug(void) {
  Node n;
  char want[512];
  Waiter w;
  if (!node_up(&n, "127.0.0.17")) return;
  snprintf(want, sizeof want, "/ip4/127.0.0.17/tcp/%d/p2p/%s", n.port, n.id);
  CHECK(strcmp(n.address, want) == 0);
  CHECK(strncmp(n.id, "16U", 3) == 0);
  ASK(w, "node record", ravo_get_my_enr(n.ctx, waiter_cb, &w));
  CHECK(w.code == RESULT_OK && strncmp(w.text, "enr:", 4) == 0 && w.len > 20);
  waiter_free(&w);
  ASK(w, "metrics", ravo_get_metrics(n.ctx, waiter_cb, &w));
  CHECK(w.code == RESULT_OK && strstr(w.text, "ravo_msg_validator_signed_outcome") != NULL);
  waiter_free(&w);
  ASK(w, "online", ravo_is_online(n.ctx, waiter_cb, &w));
  CHECK_ANSWER(&w, RESULT_ERROR, WORKER_ERROR "online monitor is not available in this build");
  waiter_free(&w);
  node_down(&n);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"ListsAndDisconnects", lists_and_disconnects},
      {"ConnectDialAndPingFailures", connect_dial_and_ping_failures},
      {"Debug", debug},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
