/* Host callbacks that do what a host may do in them: call into another
 * context while that context's callbacks call back into this one, from two
 * host threads; block for longer than the watchdog allows, which the
 * not-responding event then reports; and replace the event callback over and
 * over, which keeps only the current one. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "harness.h"

#define LIMIT_MS 5000
#define NOT_RESPONDING "{\"eventType\":\"ravo_not_responding\"}"
#define NO_NODE "libravo error: handleRes fireSyncRes error: node is not initialized"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAP_OF_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HEAP_OF_SANITIZER 1
#endif
#endif
#ifdef HEAP_OF_SANITIZER
size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

/* The bytes the allocator handed out and has not taken back. */
static long long heap_in_use(void) {
#ifdef HEAP_OF_SANITIZER
  return (long long)__sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return (long long)(info.uordblks + info.hblkhd);
#endif
}

/* A context whose node creation was refused: every request reaching its
 * worker answers at once, with NO_NODE. */
static void* context_without_node(void) {
  Waiter w;
  void* ctx;
  waiter_init(&w, "create");
  ctx = ravo_new("{\"logLevel\":\"x\"}", waiter_cb, &w);
  CHECK(ctx != NULL && waiter_wait(&w, 1, LIMIT_MS) == 1 && w.code == RESULT_ERROR);
  waiter_free(&w);
  return ctx;
}

/* ---- callbacks that call the other context ---- */

/* Requests each sent by the callback of the one before, to the other of two
 * contexts, until `left` is used up. */
typedef struct {
  void* ctx[2];
  int at;
  int left;
  int unexpected;
  Waiter done;
} Chain;

static void hop(int code, const char* msg, size_t len, void* ud) {
  Chain* c = (Chain*)ud;
  if (code != RESULT_ERROR || len != strlen(NO_NODE) || memcmp(msg, NO_NODE, len) != 0)
    c->unexpected++;
  if (--c->left == 0) {
    waiter_cb(RESULT_OK, "", 0, &c->done);
    return;
  }
  c->at ^= 1;
  /* Nothing of `c` is touched after the call: the next callback may already
   * run. A refused call has answered this callback itself, as unexpected. */
  (void)ravo_get_my_peerid(c->ctx[c->at], hop, c);
}

static void* start_chain(void* arg) {
  Chain* c = (Chain*)arg;
  CHECK(ravo_get_my_peerid(c->ctx[c->at], hop, c) == RESULT_OK);
  return NULL;
}

static void cross_thread_callbacks_call_the_other_context(void) {
  Chain chains[2];
  pthread_t hosts[2];
  void* a = context_without_node();
  void* b = context_without_node();
  size_t i;
  for (i = 0; i < 2; ++i) {
    memset(&chains[i], 0, sizeof chains[i]);
    chains[i].ctx[0] = a;
    chains[i].ctx[1] = b;
    chains[i].at = (int)i;
    chains[i].left = 200;
    waiter_init(&chains[i].done, i ? "chain from b" : "chain from a");
    CHECK(pthread_create(&hosts[i], NULL, start_chain, &chains[i]) == 0);
  }
  for (i = 0; i < 2; ++i) {
    if (waiter_wait(&chains[i].done, 1, 30000) != 1) {
      /* The threads wait on each other for good: nothing can be joined or
       * destroyed. */
      check(0, "the chains finish", __FILE__, __LINE__);
      _exit(harness_finish());
    }
  }
  for (i = 0; i < 2; ++i) {
    pthread_join(hosts[i], NULL);
    CHECK_ANSWER(&chains[i].done, RESULT_OK, "");
    CHECK(chains[i].unexpected == 0);
    waiter_free(&chains[i].done);
  }
  harness_destroy(a);
  harness_destroy(b);
}

/* ---- a callback that blocks ---- */

typedef struct {
  EventLog* events;
  int reported;
  Waiter w;
} Blocking;

static void blocking_cb(int code, const char* msg, size_t len, void* ud) {
  Blocking* b = (Blocking*)ud;
  /* The watchdog starts probing 10 s after creation and keeps reporting once
   * a second while the worker stays here. */
  b->reported = event_log_wait(b->events, NOT_RESPONDING, 1, 2, 60000);
  waiter_cb(code, msg, len, &b->w);
}

static void cross_thread_blocked_callback_is_reported(void) {
  EventLog events;
  Blocking b;
  void* ctx = context_without_node();
  event_log_init(&events, "events");
  ravo_set_event_callback(ctx, event_log_cb, &events);
  b.events = &events;
  b.reported = 0;
  waiter_init(&b.w, "blocking callback");
  CHECK(ravo_get_my_peerid(ctx, blocking_cb, &b) == RESULT_OK);
  /* The callback ran before the call returned. */
  CHECK_ANSWER(&b.w, RESULT_ERROR, NO_NODE);
  CHECK(b.reported >= 2);
  harness_destroy(ctx);
  CHECK(event_log_count(&events, NOT_RESPONDING, 1) == (int)events.count);
  waiter_free(&b.w);
  event_log_free(&events);
}

/* ---- replacing the event callback ---- */

static void replaced_event_callbacks_are_freed(void) {
  EventLog one, two;
  long long before, grown;
  int i;
  void* ctx = context_without_node();
  event_log_init(&one, "one");
  event_log_init(&two, "two");
  ravo_set_event_callback(ctx, event_log_cb, &one);
  before = heap_in_use();
  for (i = 0; i < 200000; ++i) ravo_set_event_callback(ctx, event_log_cb, i % 2 ? &one : &two);
  grown = heap_in_use() - before;
  printf("heap grown by %lld bytes\n", grown);
  CHECK(grown < (1 << 20));
  harness_destroy(ctx);
  event_log_free(&one);
  event_log_free(&two);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"CrossThreadCallbacksCallTheOtherContext", cross_thread_callbacks_call_the_other_context},
      {"CrossThreadBlockedCallbackIsReported", cross_thread_blocked_callback_is_reported},
      {"ReplacedEventCallbacksAreFreed", replaced_event_callbacks_are_freed},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
