/* Host callbacks that do what a host may do with them: replace the event
 * callback over and over, which keeps only the current one. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"

#define LIMIT_MS 5000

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

/* A context whose node creation was refused. */
static void* context_without_node(void) {
  Waiter w;
  void* ctx;
  waiter_init(&w, "create");
  ctx = ravo_new("{\"logLevel\":\"x\"}", waiter_cb, &w);
  CHECK(ctx != NULL && waiter_wait(&w, 1, LIMIT_MS) == 1 && w.code == RESULT_ERROR);
  waiter_free(&w);
  return ctx;
}

static void destroy(void* ctx) {
  Waiter w;
  waiter_init(&w, "destroy");
  CHECK(ravo_destroy(ctx, waiter_cb, &w) == RESULT_OK);
  waiter_free(&w);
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
  destroy(ctx);
  event_log_free(&one);
  event_log_free(&two);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"ReplacedEventCallbacksAreFreed", replaced_event_callbacks_are_freed},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
