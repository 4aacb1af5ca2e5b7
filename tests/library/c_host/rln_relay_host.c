/* RLN over the C interface, against our membership contract on a local chain
 * (rln_chain.py): A and B are created with the RLN options and their own
 * registered credentials, A also serves lightpush, and L, a light client,
 * pushes through A. A attaches the proof, B receives the message with it;
 * past the clients' share of the epoch's ids A refuses, and a message B's
 * host publishes without a proof is refused by A. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "nodes.h"

/* Generous: a node with RLN makes its prover and connects to the chain at
 * creation, and a parallel sanitizer run slows both. */
#define RLN_LIMIT_MS 120000
#define TOPIC "/ravo/2/rs/0/0"

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

typedef struct {
  Helper helper;
  char rpc[128], contract[64], alice[512], bob[512];
} Chain;

/* The length of an epoch, in seconds. */
#define EPOCH_S 3600

/* The chain's members of a relay node with the member's credential: its
 * limit of 2 in an epoch of an hour. */
static void rln_members(char* out, size_t size, const Chain* c, const char* keystore,
                        const char* password) {
  snprintf(out, size,
           "\"rlnRelay\":true,\"rlnRelayDynamic\":true,\"rlnRelayChainId\":59141,"
           "\"ethClientUrls\":[\"%s\"],\"rlnRelayEthContractAddress\":\"%s\","
           "\"rlnRelayCredPath\":\"%s\",\"rlnRelayCredPassword\":\"%s\","
           "\"rlnRelayUserMessageLimit\":2,\"rlnEpochSizeSec\":%d",
           c->rpc, c->contract, keystore, password, EPOCH_S);
}

/* The pushes whose ids count against one epoch's share must fall in one
 * epoch, an epoch of a wall clock's seconds: one that ends within the
 * scenario's bound is waited out. */
static void wait_out_a_closing_epoch(void) {
  long long left = EPOCH_S - (now_ns() / 1000000000LL) % EPOCH_S;
  if (left * 1000 < RLN_LIMIT_MS + 10000) harness_sleep_ms((int)(left * 1000 + 1000));
}

/* The message event on `n` with this hash, malloc'd; NULL when none. */
static char* event_with(Node* n, const char* hash) {
  char* found = NULL;
  size_t i;
  pthread_mutex_lock(&n->events.m);
  for (i = 0; i < n->events.count && !found; ++i)
    if (strstr(n->events.texts[i], hash) && strstr(n->events.texts[i], "\"eventType\":\"message\""))
      found = strdup(n->events.texts[i]);
  pthread_mutex_unlock(&n->events.m);
  return found;
}

/* Those that were created; a node whose creation failed has only its
 * events. */
static void stop_nodes(Node* a, Node* b, Node* l) {
  Node* all[3];
  size_t i;
  all[0] = l;
  all[1] = b;
  all[2] = a;
  for (i = 0; i < 3; ++i) {
    if (all[i]->ctx)
      node_free(all[i]);
    else if (all[i]->events.label)
      event_log_free(&all[i]->events);
  }
}

/* Waits until `n` counted one relay message as RLN-invalid for its epoch,
 * as one without a proof is. */
static int wait_for_refusal(Node* n) {
  int waited;
  for (waited = 0; waited < RLN_LIMIT_MS; waited += 500) {
    char* metrics = harness_answer(n->ctx, ravo_get_metrics);
    int seen = metrics && strstr(metrics, "ravo_rln_invalid_messages_total_total"
                                          "{type=\"timestamp_mismatch\"} 1.0") != NULL;
    free(metrics);
    if (seen) return 1;
    harness_sleep_ms(500);
  }
  return 0;
}

static void push(Node* l, long long timestamp, Waiter* w) {
  char msg[256];
  message_json(msg, sizeof msg, timestamp);
  CALL_WAIT(*w, "lightpush", ravo_lightpush_publish(l->ctx, TOPIC, msg, waiter_cb, w),
            RLN_LIMIT_MS);
}

static void protected_messages(void) {
  char* argv[] = {(char*)RAVO_PYTHON, (char*)RAVO_RLN_CHAIN, (char*)RAVO_INTEROP_ETH, NULL};
  char extra[2048], members[1536], needle[160];
  Chain c;
  Node a, b, l;
  Waiter w;
  int i;
  memset(&c, 0, sizeof c);
  helper_start(&c.helper, argv, RLN_LIMIT_MS);
  printf("chain: %s\n", c.helper.line);
  if (strstr(c.helper.line, "{\"skip\"") == c.helper.line) {
    harness_skip(c.helper.line);
    helper_stop(&c.helper);
    return;
  }
  if (!json_text(c.helper.line, "rpc", c.rpc, sizeof c.rpc) ||
      !json_text(c.helper.line, "contract", c.contract, sizeof c.contract) ||
      !json_text(c.helper.line, "alice", c.alice, sizeof c.alice) ||
      !json_text(c.helper.line, "bob", c.bob, sizeof c.bob)) {
    CHECK(!"the chain is set up");
    helper_stop(&c.helper);
    return;
  }

  memset(&a, 0, sizeof a);
  memset(&b, 0, sizeof b);
  memset(&l, 0, sizeof l);
  rln_members(members, sizeof members, &c, c.alice, "alice-password");
  snprintf(extra, sizeof extra, "\"lightpush\":true,%s", members);
  if (node_start_within(&a, 2, extra, RLN_LIMIT_MS)) {
    rln_members(members, sizeof members, &c, c.bob, "bob-password");
    snprintf(extra, sizeof extra, "\"staticnodes\":[\"%s\"],%s", a.addr, members);
    if (node_start_within(&b, 3, extra, RLN_LIMIT_MS)) {
      snprintf(extra, sizeof extra, "\"relay\":false,\"lightpushnode\":\"%s\"", a.addr);
      node_start(&l, 4, extra);
    }
  }
  if (!l.ctx) {
    CHECK(!"the three nodes run");
    stop_nodes(&a, &b, &l);
    helper_stop(&c.helper);
    return;
  }
  /* Each push takes a message id of A's, sent or not: first the mesh. */
  CHECK(harness_wait_for_mesh(a.ctx, TOPIC, "1", RLN_LIMIT_MS) &&
        harness_wait_for_mesh(b.ctx, TOPIC, "1", RLN_LIMIT_MS));

  /* Of the epoch's two ids A keeps one for its own messages, and its clients
   * share the other: A proves, B receives it with its proof. A and B hold a
   * timestamp to within 20 s of their clocks, and on a loaded machine the
   * chain's set-up or the nodes' start can take a good part of that: the
   * instant is taken as it is pushed. */
  wait_out_a_closing_epoch();
  for (i = 0; i < 1; ++i) {
    char* event;
    push(&l, now_ns(), &w);
    CHECK(w.code == RESULT_OK && w.len == 66);
    snprintf(needle, sizeof needle, "\"messageHash\":\"%s\"", w.text ? w.text : "?");
    waiter_free(&w);
    CHECK(event_log_wait(&b.events, needle, 0, 1, RLN_LIMIT_MS) == 1);
    event = event_with(&b, needle);
    CHECK(event && strstr(event, "\"proof\":\"") && !strstr(event, "\"proof\":\"\""));
    free(event);
  }

  /* The second is past the clients' share: refused at A, it reaches nobody. */
  push(&l, now_ns(), &w);
  CHECK(w.code == RESULT_ERROR && w.text &&
        strstr(w.text, WORKER_ERROR
               "could not get new message id to generate an rln proof: ClientShareReached") ==
            w.text);
  waiter_free(&w);
  /* The C interface's relay publish attaches no proof: B sends, and A refuses
   * the message as RLN-invalid and never delivers it. */
  CALL_WAIT(w, "publish without a proof",
            ravo_relay_publish(b.ctx, TOPIC,
                               "{\"payload\":\"AQL/\",\"contentTopic\":\"/app/1/chat/proto\"}", 0,
                               waiter_cb, &w),
            RLN_LIMIT_MS);
  CHECK(w.code == RESULT_OK);
  snprintf(needle, sizeof needle, "\"messageHash\":\"%s\"", w.text ? w.text : "?");
  waiter_free(&w);
  CHECK(wait_for_refusal(&a));
  CHECK(event_log_count(&a.events, needle, 0) == 0);
  CHECK(event_log_count(&a.events, "\"eventType\":\"message\"", 0) == 1);
  /* B has the one from A and its own. */
  CHECK(event_log_count(&b.events, "\"eventType\":\"message\"", 0) == 2);

  stop_nodes(&a, &b, &l);
  CHECK(helper_stop(&c.helper));
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"ProtectedMessages", protected_messages},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
