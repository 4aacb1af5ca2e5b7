/* Lightpush of a C host: a light node without relay publishes through a
 * lightpush service peer, and the answer is the hash of the message a relay
 * peer of the service receives; a node without a service peer is refused. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "nodes.h"

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void through_a_service_peer(void) {
  World world;
  char hash[128], needle[256];
  long long stamps[] = {0, 0};
  size_t i;
  stamps[1] = now_ns();
  CHECK(world_start(&world));
  for (i = 0; i < 2; ++i) {
    /* without a timestamp the message is stamped when sent; the hash covers it */
    lightpush_until_sent(&world.l, stamps[i], hash, sizeof hash);
    CHECK(strlen(hash) == 66 && strncmp(hash, "0x", 2) == 0);
    snprintf(needle, sizeof needle, "\"messageHash\":\"%s\"", hash);
    CHECK(event_log_wait(&world.r.events, needle, 0, 1, NODE_LIMIT_MS) == 1);
  }
  CHECK(event_log_count(&world.l.events, "\"eventType\":\"message\"", 0) == 0);
  world_free(&world);
}

static void without_a_service_peer(void) {
  Node n;
  Waiter w;
  char msg[256];
  message_json(msg, sizeof msg, 0);
  CHECK(node_start(&n, 2, "\"relay\":false"));
  CALL_WAIT(w, "lightpush", ravo_lightpush_publish(n.ctx, "/ravo/2/rs/0/0", msg, waiter_cb, &w),
            NODE_LIMIT_MS);
  CHECK_ANSWER(&w, RESULT_ERROR,
               WORKER_ERROR "failed to lightpublish message, no suitable remote peers");
  waiter_free(&w);
  node_free(&n);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"ThroughAServicePeer", through_a_service_peer},
      {"WithoutAServicePeer", without_a_service_peer},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
