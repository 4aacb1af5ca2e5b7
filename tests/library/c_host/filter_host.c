/* Filter of a C host: a light node without relay subscribes at a filter
 * service peer and gets each pushed message once as a "message" event, also
 * after subscribing twice; unsubscribing and unsubscribing all stop the
 * pushes; a node without a service peer is refused. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>

#include "nodes.h"

#define TOPIC "/ravo/2/rs/0/0"
#define CONTENT "/app/1/chat/proto"

static void filter_call(Node* n, const char* label, int op, int code, const char* text) {
  Waiter w;
  if (op == 0)
    CALL_WAIT(w, label, ravo_filter_subscribe(n->ctx, TOPIC, CONTENT, waiter_cb, &w),
              NODE_LIMIT_MS);
  else if (op == 1)
    CALL_WAIT(w, label, ravo_filter_unsubscribe(n->ctx, TOPIC, CONTENT, waiter_cb, &w),
              NODE_LIMIT_MS);
  else
    CALL_WAIT(w, label, ravo_filter_unsubscribe_all(n->ctx, waiter_cb, &w), NODE_LIMIT_MS);
  if (text)
    CHECK_ANSWER(&w, code, text);
  else
    CHECK(w.calls == 1 && w.code == code);
  waiter_free(&w);
}

/* Publishes once; how many events of `n` then carry its hash, waited for
 * `settleMs` after the relay peer got it. */
static int pushed_events(World* world, Node* n, int settleMs) {
  char hash[128], needle[256];
  lightpush_until_sent(&world->l, 0, hash, sizeof hash);
  snprintf(needle, sizeof needle, "\"messageHash\":\"%s\"", hash);
  CHECK(event_log_wait(&world->r.events, needle, 0, 1, NODE_LIMIT_MS) == 1);
  event_log_wait(&n->events, needle, 0, 1, settleMs);
  harness_sleep_ms(300);
  return event_log_count(&n->events, needle, 0);
}

static void subscribe_push_unsubscribe(void) {
  World world;
  CHECK(world_start(&world));
  filter_call(&world.l, "subscribe", 0, RESULT_OK, "");
  filter_call(&world.l, "subscribe again", 0, RESULT_OK, "");
  CHECK(pushed_events(&world, &world.l, 3000) == 1);
  filter_call(&world.l, "unsubscribe", 1, RESULT_OK, "");
  CHECK(pushed_events(&world, &world.l, 500) == 0);
  filter_call(&world.l, "subscribe after unsubscribe", 0, RESULT_OK, "");
  CHECK(pushed_events(&world, &world.l, 3000) == 1);
  filter_call(&world.l, "unsubscribe all", 2, RESULT_OK, "");
  CHECK(pushed_events(&world, &world.l, 500) == 0);
  /* The service holds nothing of this node any more. */
  filter_call(&world.l, "unsubscribe what is not held", 1, RESULT_ERROR, NULL);
  world_free(&world);
}

static void without_a_service_peer(void) {
  Node n;
  CHECK(node_start(&n, 2, "\"relay\":false"));
  filter_call(&n, "subscribe", 0, RESULT_ERROR,
              WORKER_ERROR "could not find peer with RavoFilterSubscribeCodec when subscribing");
  filter_call(&n, "unsubscribe", 1, RESULT_ERROR,
              WORKER_ERROR "could not find peer with RavoFilterSubscribeCodec when unsubscribing");
  filter_call(&n, "unsubscribe all", 2, RESULT_ERROR,
              WORKER_ERROR
              "could not find peer with RavoFilterSubscribeCodec when unsubscribing all");
  node_free(&n);
}

/* Both services known, neither pinned: each request selects anew, so an
 * unsubscribe sent to the other service would be refused. */
static void two_services(void) {
  Node s1, s2, l;
  char extra[1024];
  int round, known = 0, waited;
  CHECK(node_start(&s1, 2, "\"relay\":true,\"filter\":true"));
  CHECK(node_start(&s2, 5, "\"relay\":true,\"filter\":true"));
  snprintf(extra, sizeof extra, "\"relay\":false,\"staticnodes\":[\"%s\",\"%s\"]", s1.addr,
           s2.addr);
  CHECK(node_start(&l, 4, extra));
  for (waited = 0; waited < NODE_LIMIT_MS && known < 2; waited += 50) {
    Waiter w;
    CALL_WAIT(w, "filter peers",
              ravo_get_peerids_by_protocol(l.ctx, "/jiv/ravo/filter-subscribe/2.0.0-beta1",
                                           waiter_cb, &w),
              NODE_LIMIT_MS);
    known = w.text[0] ? 1 + (strchr(w.text, ',') != NULL) : 0;
    waiter_free(&w);
    if (known < 2) harness_sleep_ms(50);
  }
  CHECK(known == 2);
  for (round = 0; round < 6; ++round) {
    filter_call(&l, "subscribe at either", 0, RESULT_OK, "");
    filter_call(&l, "unsubscribe where subscribed", 1, RESULT_OK, "");
  }
  node_free(&l);
  node_free(&s2);
  node_free(&s1);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"SubscribePushUnsubscribe", subscribe_push_unsubscribe},
      {"TwoServices", two_services},
      {"WithoutAServicePeer", without_a_service_peer},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
