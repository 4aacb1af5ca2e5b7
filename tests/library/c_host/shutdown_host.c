/* Shutdown of a node with requests in flight that nothing bounds: a store
 * query, a ping and a lightpush publish held by a silent peer. After a stop, or
 * without one, the destruction is prompt, and every request has had exactly
 * one callback (its own failure or "context destroyed"), none afterwards; the
 * node is stopped once. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "nodes.h"

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* The callbacks a waiter got so far. */
static int calls_of(Waiter* w) {
  return waiter_wait(w, 1 << 30, 0);
}

static void in_flight(int stopFirst) {
  Node idSource, n;
  Waiter query, ping, push, done;
  char silent[256], extra[512], msg[256];
  int fd = -1;
  int port = harness_silent_listener("127.0.0.1", &fd);
  long long started;
  char* log;
  int before[3];
  CHECK(fd >= 0);
  /* The silent peer's id belongs to a node that is gone. */
  CHECK(node_start(&idSource, 3, "\"relay\":false"));
  snprintf(silent, sizeof silent, "/ip4/127.0.0.1/tcp/%d/p2p/%s", port, idSource.peerId);
  node_free(&idSource);
  snprintf(extra, sizeof extra, "\"relay\":false,\"lightpushnode\":\"%s\"", silent);
  CHECK(node_start(&n, 2, extra));

  waiter_init(&query, "store query");
  waiter_init(&ping, "ping");
  waiter_init(&push, "lightpush");
  CHECK(ravo_store_query(n.ctx,
                         "{\"requestId\":\"r\",\"includeData\":true,\"paginationForward\":true}",
                         silent, 0, waiter_cb, &query) == RESULT_OK);
  CHECK(ravo_ping_peer(n.ctx, silent, 0, waiter_cb, &ping) == RESULT_OK);
  message_json(msg, sizeof msg, 0);
  CHECK(ravo_lightpush_publish(n.ctx, "/ravo/2/rs/0/0", msg, waiter_cb, &push) == RESULT_OK);
  harness_sleep_ms(300);
  CHECK(calls_of(&query) == 0 && calls_of(&ping) == 0 && calls_of(&push) == 0);

  if (stopFirst) {
    CALL_WAIT(done, "stop", ravo_stop(n.ctx, waiter_cb, &done), NODE_LIMIT_MS);
    CHECK(done.code == RESULT_OK);
    waiter_free(&done);
  }
  waiter_init(&done, "destroy");
  capture_begin();
  started = now_ms();
  CHECK(ravo_destroy(n.ctx, waiter_cb, &done) == RESULT_OK);
  CHECK(now_ms() - started < 3000);
  log = capture_end();
  n.ctx = NULL;
  waiter_free(&done);
  /* The node is stopped once: by the stop request, or else by the destroy. */
  CHECK(strstr(log, "already stopped") == NULL);
  CHECK(strstr(log, "stop: attempting to stop node that isn't running") == NULL);
  free(log);

  before[0] = calls_of(&query);
  before[1] = calls_of(&push);
  before[2] = calls_of(&ping);
  CHECK(before[0] == 1 && query.code == RESULT_ERROR);
  CHECK(before[1] == 1 && push.code == RESULT_ERROR);
  CHECK(before[2] == 1 && ping.code == RESULT_ERROR);
  harness_sleep_ms(500);
  CHECK(calls_of(&query) == before[0] && calls_of(&push) == before[1] &&
        calls_of(&ping) == before[2]);
  waiter_free(&query);
  waiter_free(&push);
  waiter_free(&ping);
  node_free(&n);
  close(fd);
}

static void stop_then_destroy(void) {
  in_flight(1);
}

static void destroy_without_stop(void) {
  in_flight(0);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"StopThenDestroy", stop_then_destroy},
      {"DestroyWithoutStop", destroy_without_stop},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
