/* Peer management, ping and debug requests on real nodes, each on its own
 * 127.0.0.N: connect lists, the peer lists and the JSON map, disconnects,
 * dials and their failures, pings and their limits, and what a node says of
 * itself, its online state included (dnsmasq on loopback answers, or not,
 * the name a node without peers asks for). A silent listener (accepts, never
 * answers) stands for a peer that holds a request. */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "harness.h"

extern char** environ;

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

/* The name a node without peers resolves to tell whether it is online. */
#define PROBE_HOST "google.com"

/* dnsmasq on port 53 of `address` (an address of this host's own, so that
 * hosts run side by side each have a port 53), answering the probe name with
 * a loopback address or, without `answering`, with "no such name"; forwards
 * nothing. Its pid, or -1 when it did not start; `*logFd` keeps its standard
 * error open until it is stopped. */
static pid_t dns_start(const char* address, int answering, int* logFd) {
  char listen[64], answer[64];
  char* argv[16];
  size_t n = 0;
  int fds[2];
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  char line[512];
  size_t len = 0;
  struct pollfd p;
  snprintf(listen, sizeof listen, "--listen-address=%s", address);
  snprintf(answer, sizeof answer, "--address=/%s/127.0.0.1", PROBE_HOST);
  argv[n++] = (char*)"dnsmasq";
  argv[n++] = (char*)"-k";
  argv[n++] = (char*)"--no-resolv";
  argv[n++] = (char*)"--no-hosts";
  argv[n++] = (char*)"--bind-interfaces";
  argv[n++] = (char*)"--port=53";
  argv[n++] = (char*)"--pid-file=";
  argv[n++] = (char*)"--log-facility=-";
  argv[n++] = listen;
  argv[n++] = (char*)"--local=/" PROBE_HOST "/";
  if (answering) argv[n++] = answer;
  if (geteuid() == 0) {
    argv[n++] = (char*)"--user=root";
    argv[n++] = (char*)"--group=root";
  }
  argv[n] = NULL;
  *logFd = -1;
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  if (posix_spawnp(&pid, "dnsmasq", &actions, NULL, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  /* It reports "started" once its socket is bound, or exits. */
  p.fd = fds[0];
  p.events = POLLIN;
  line[0] = 0;
  while (pid > 0 && len + 1 < sizeof line && strstr(line, "started") == NULL) {
    char c;
    if (poll(&p, 1, 10000) != 1 || read(fds[0], &c, 1) != 1) break;
    line[len++] = c;
    line[len] = 0;
    if (c == '\n') len = 0;
  }
  if (pid > 0 && strstr(line, "started") == NULL) {
    kill(pid, SIGTERM);
    waitpid(pid, NULL, 0);
    pid = -1;
  }
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  *logFd = fds[0];
  return pid;
}

static void dns_stop(pid_t pid, int logFd) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, NULL, 0);
  close(logFd);
}

/* Asks `ravo_is_online` until it answers `want`, for up to `ms`. */
static int online_becomes(void* ctx, const char* want, int ms) {
  int waited;
  for (waited = 0; waited <= ms; waited += 250) {
    Waiter w;
    int done;
    ASK(w, "online", ravo_is_online(ctx, waiter_cb, &w));
    CHECK(w.code == RESULT_OK && (strcmp(w.text, "true") == 0 || strcmp(w.text, "false") == 0));
    done = w.code == RESULT_OK && strcmp(w.text, want) == 0;
    waiter_free(&w);
    if (done) return 1;
    harness_sleep_ms(250);
  }
  return 0;
}

static void debug(void) {
  Node n, peer;
  char want[512], extra[128], dnsAddress[32];
  unsigned pid = (unsigned)getpid();
  int logFd;
  pid_t dns;
  Waiter w;
  snprintf(dnsAddress, sizeof dnsAddress, "127.144.%u.%u", (pid >> 8) & 0xff, pid & 0xff);
  dns = dns_start(dnsAddress, 1, &logFd);
  if (dns < 0) {
    harness_skip("dnsmasq (package dnsmasq-base) did not start");
    return;
  }
  snprintf(extra, sizeof extra, "\"dnsAddrsNameServers\":[\"%s\"]", dnsAddress);
  n.ctx = harness_node("127.0.0.17", extra, NULL, &n.port);
  if (!n.ctx) {
    dns_stop(dns, logFd);
    return;
  }
  harness_start(n.ctx);
  n.id = harness_answer(n.ctx, ravo_get_my_peerid);
  n.address = harness_answer(n.ctx, ravo_listen_addresses);
  snprintf(want, sizeof want, "/ip4/127.0.0.17/tcp/%d/p2p/%s", n.port, n.id);
  CHECK(strcmp(n.address, want) == 0);
  CHECK(strncmp(n.id, "16U", 3) == 0);
  ASK(w, "node record", ravo_get_my_enr(n.ctx, waiter_cb, &w));
  CHECK(w.code == RESULT_OK && strncmp(w.text, "enr:", 4) == 0 && w.len > 20);
  waiter_free(&w);
  ASK(w, "metrics", ravo_get_metrics(n.ctx, waiter_cb, &w));
  CHECK(w.code == RESULT_OK && strstr(w.text, "ravo_msg_validator_signed_outcome") != NULL);
  waiter_free(&w);
  /* Alone, the node is online while its name server answers the probe name,
   * and offline once another one on the same address does not (the next
   * check comes 5 s later). */
  CHECK(online_becomes(n.ctx, "true", 10000));
  dns_stop(dns, logFd);
  dns = dns_start(dnsAddress, 0, &logFd);
  CHECK(dns > 0);
  CHECK(online_becomes(n.ctx, "false", 15000));
  /* With a connected peer it is online, whatever DNS says. */
  if (node_up(&peer, "127.0.0.18")) {
    ASK(w, "connect", ravo_connect(n.ctx, peer.address, 5000, waiter_cb, &w));
    CHECK_ANSWER(&w, RESULT_OK, "");
    waiter_free(&w);
    CHECK(online_becomes(n.ctx, "true", 15000));
    node_down(&peer);
  }
  node_down(&n);
  dns_stop(dns, logFd);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"ListsAndDisconnects", lists_and_disconnects},
      {"ConnectDialAndPingFailures", connect_dial_and_ping_failures},
      {"Debug", debug},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
