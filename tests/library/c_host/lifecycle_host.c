/* Lifecycle requests that a host sends without waiting for the answers in
 * between: a stop or a destruction right after a start that waits on a DNS
 * resolver that never answers, and two starts back to back. They take effect
 * in the order sent: the node ends stopped, and a second start finds the node
 * running. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nodes.h"

#define ANSWER_MS 30000
/* A node-list link that parses (the generator point as its key); nothing
 * serves it, the resolver below stays silent. */
#define TREE_URL "enrtree://AJ434ZT67HOLXLCVUBRJLTUHBMDQFG743MW44KGZLHZICWYW7ALZQ@nodes.example.org"

/* The order in which the calls of a scenario were answered. */
static pthread_mutex_t orderLock = PTHREAD_MUTEX_INITIALIZER;
static int answered;

typedef struct {
  Waiter w;
  int at; /* 1 for the first answer of the scenario, 2 for the second... */
} Ordered;

static void ordered_cb(int code, const char* msg, size_t len, void* ud) {
  Ordered* o = (Ordered*)ud;
  pthread_mutex_lock(&orderLock);
  o->at = ++answered;
  pthread_mutex_unlock(&orderLock);
  waiter_cb(code, msg, len, &o->w);
}

/* A UDP socket on port 53 of an address of this process's own that reads
 * nothing; 0 when the port cannot be had here (it needs root). */
static int silent_resolver(char* ip, size_t size, int* fd) {
  struct sockaddr_in a;
  unsigned pid = (unsigned)getpid();
  snprintf(ip, size, "127.136.%u.%u", (pid >> 8) & 0xff, pid & 0xff);
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  inet_pton(AF_INET, ip, &a.sin_addr);
  *fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (*fd >= 0 && bind(*fd, (struct sockaddr*)&a, sizeof a) == 0) return 1;
  if (*fd >= 0) close(*fd);
  *fd = -1;
  return 0;
}

/* A node whose start waits on a silent resolver for its DNS node list; NULL
 * (and the scenario skipped) when no resolver can be had here. */
static void* node_with_a_waiting_start(int* port, int* resolverFd) {
  char resolver[16], extra[512];
  if (!silent_resolver(resolver, sizeof resolver, resolverFd)) {
    harness_skip("no UDP port 53 on the loopback for a silent resolver");
    return NULL;
  }
  snprintf(extra, sizeof extra, "\"dnsDiscoveryUrl\":\"%s\",\"dnsAddrsNameServers\":[\"%s\"]",
           TREE_URL, resolver);
  return harness_node("127.0.0.2", extra, NULL, port);
}

static int count_of(const char* text, const char* needle) {
  int n = 0;
  for (text = strstr(text, needle); text; text = strstr(text + 1, needle)) ++n;
  return n;
}

/* A start that waits, then at once a stop (`destroyInstead`: a destruction).
 * The start ends first and the node does not listen afterwards. */
static void start_then_at_once(int destroyInstead) {
  int fd, port;
  Ordered start, stop;
  void* ctx = node_with_a_waiting_start(&port, &fd);
  if (!ctx) return;
  answered = 0;
  waiter_init(&start.w, "start");
  waiter_init(&stop.w, destroyInstead ? "destroy" : "stop");
  CHECK(ravo_start(ctx, ordered_cb, &start) == RESULT_OK);
  if (destroyInstead) {
    CHECK(ravo_destroy(ctx, ordered_cb, &stop) == RESULT_OK);
    CHECK(stop.w.calls == 1 && stop.w.code == RESULT_OK && stop.w.nullText);
    CHECK_ANSWER(&start.w, RESULT_ERROR, "libravo error: context destroyed");
  } else {
    CHECK(ravo_stop(ctx, ordered_cb, &stop) == RESULT_OK);
    CHECK(waiter_wait(&stop.w, 1, ANSWER_MS) == 1 && waiter_wait(&start.w, 1, ANSWER_MS) == 1);
    CHECK_ANSWER(&stop.w, RESULT_OK, "");
    CHECK_ANSWER(&start.w, RESULT_ERROR, WORKER_ERROR "start ended by a stop request");
  }
  CHECK(start.at == 1 && stop.at == 2);
  CHECK(!harness_reachable("127.0.0.2", port));
  if (!destroyInstead) {
    harness_destroy(ctx);
    CHECK(!harness_reachable("127.0.0.2", port));
  }
  /* nothing answers twice */
  harness_sleep_ms(200);
  CHECK(waiter_wait(&start.w, 2, 0) == 1 && waiter_wait(&stop.w, 2, 0) == 1);
  waiter_free(&start.w);
  waiter_free(&stop.w);
  close(fd);
}

static void stop_during_a_start(void) {
  start_then_at_once(0);
}

static void destroy_during_a_start(void) {
  start_then_at_once(1);
}

/* Two starts while the first waits: the second finds the node running and
 * runs none of the start again (one read of the node list, which fails). */
static void two_starts_back_to_back(void) {
  Ordered first, second;
  int fd, port;
  char* log;
  void* ctx = node_with_a_waiting_start(&port, &fd);
  if (!ctx) return;
  answered = 0;
  waiter_init(&first.w, "start");
  waiter_init(&second.w, "start again");
  capture_begin();
  CHECK(ravo_start(ctx, ordered_cb, &first) == RESULT_OK);
  CHECK(ravo_start(ctx, ordered_cb, &second) == RESULT_OK);
  CHECK(waiter_wait(&first.w, 1, ANSWER_MS) == 1 && waiter_wait(&second.w, 1, ANSWER_MS) == 1);
  log = capture_end();
  CHECK_ANSWER(&first.w, RESULT_OK, "");
  CHECK_ANSWER(&second.w, RESULT_OK, "");
  CHECK(first.at == 1 && second.at == 2);
  CHECK(count_of(log, "Retrieving dynamic bootstrap nodes failed") == 1);
  CHECK(count_of(log, "startRavo: ravo node already started") == 1);
  CHECK(harness_reachable("127.0.0.2", port));
  free(log);
  waiter_free(&first.w);
  waiter_free(&second.w);
  harness_stop_destroy(ctx);
  CHECK(!harness_reachable("127.0.0.2", port));
  close(fd);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"StopDuringAStart", stop_during_a_start},
      {"DestroyDuringAStart", destroy_during_a_start},
      {"TwoStartsBackToBack", two_starts_back_to_back},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
