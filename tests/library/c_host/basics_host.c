/* The C interface as a plain C host sees it, before any node runs: the
 * answers given at once, the refusals on the caller's thread, creation
 * failures, destruction, and calls from many host threads. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>

#include "harness.h"

/* Longest wait, in milliseconds, for an answer that comes from another thread. */
#define LIMIT_MS 5000

/* A configuration refused before any node is built, and its answer. */
static const char kNoNodeConfig[] = "{\"logLevel\":\"x\"}";
/* The complete answer to kNoNodeConfig. The two are passed together to failed_context, so a change
   to either needs the other changed too. */
static const char kNoNodeAnswer[] =
    "libravo error: handleRes fireSyncRes error: exception in createRavo when parsing "
    "configuration. exc: Invalid enum value: x. string that could not be parsed: x. expected "
    "type: LogLevel";

/* Wrapping each call with its arguments fixed lets functions of different signatures share one
   table. */
typedef struct {
  const char* label;
  int (*call)(ResultCallback cb, void* ud);
  const char* text;
} AtOnce;

/* The topic helpers run on a null context: they build text from their arguments and need no node. */
static int content_topic(ResultCallback cb, void* ud) {
  return ravo_content_topic(NULL, "app", 1, "chat", "proto", cb, ud);
}
/* Null strings count as empty: between the slashes only the version 0 is left, giving "//0//". */
static int content_topic_nulls(ResultCallback cb, void* ud) {
  return ravo_content_topic(NULL, NULL, 0, NULL, NULL, cb, ud);
}
static int pubsub_topic(ResultCallback cb, void* ud) {
  return ravo_pubsub_topic(NULL, "abc", cb, ud);
}
static int default_topic(ResultCallback cb, void* ud) {
  return ravo_default_pubsub_topic(NULL, cb, ud);
}

static void at_once(void) {
  static const AtOnce cases[] = {
      {"content topic", content_topic, "/app/1/chat/proto"},
      {"content topic of nulls", content_topic_nulls, "//0//"},
      {"pubsub topic", pubsub_topic, "/ravo/2/abc"},
      {"default pubsub topic", default_topic, "/ravo/2/rs/0/0"},
  };
  size_t i;
  Waiter w;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    waiter_init(&w, cases[i].label);
    CHECK(cases[i].call(waiter_cb, &w) == RESULT_OK);
    /* answered before the call returned */
    CHECK_ANSWER(&w, RESULT_OK, cases[i].text);
    /* The same call without a callback is refused by its return code, the one channel left. */
    CHECK(cases[i].call(NULL, &w) == RESULT_NO_CALLBACK);
    waiter_free(&w);
  }
  waiter_init(&w, "version");
  CHECK(ravo_version(NULL, waiter_cb, &w) == RESULT_OK);
  /* Compares the 28 characters of the fixed lead, up to and including the v; what follows differs
     between builds. */
  CHECK(w.calls == 1 && strncmp(w.text, "version / git commit hash: v", 28) == 0);
  waiter_free(&w);
  /* Creation without a callback gives no context, so there is nothing to destroy. */
  CHECK(ravo_new("{}", NULL, NULL) == NULL);
}

/* A null context is refused before any work is queued: the return code is an error and the
   callback has already run, so no wait is needed. */
static void null_context(void) {
  Waiter w;
  waiter_init(&w, "start on a null context");
  CHECK(ravo_start(NULL, waiter_cb, &w) == RESULT_ERROR);
  CHECK_ANSWER(&w, RESULT_ERROR, "libravo error: context is null");
  waiter_free(&w);
  waiter_init(&w, "destroy a null context");
  CHECK(ravo_destroy(NULL, waiter_cb, &w) == RESULT_ERROR);
  CHECK_ANSWER(&w, RESULT_ERROR, "libravo error: context is null");
  waiter_free(&w);
}

/* A context whose node creation failed: creation's answer, then the context
 * answers requests and is destroyed. */
static void* failed_context(const char* config, const char* answer) {
  Waiter w;
  void* ctx;
  waiter_init(&w, config);
  ctx = ravo_new(config, waiter_cb, &w);
  CHECK(ctx != NULL);
  /* Creation answers from another thread, and the waiter lives on this stack frame: returning
     before the answer would leave the callback writing to a dead frame. The context returned
     belongs to the caller, who must pass it to destroy_context. */
  CHECK(waiter_wait(&w, 1, LIMIT_MS) == 1);
  CHECK_ANSWER(&w, RESULT_ERROR, answer);
  waiter_free(&w);
  return ctx;
}

static void destroy_context(void* ctx) {
  Waiter w;
  waiter_init(&w, "destroy");
  /* The refused call leaves the context alive, which is why the next line may use the same
     pointer. */
  CHECK(ravo_destroy(ctx, NULL, NULL) == RESULT_NO_CALLBACK);
  CHECK(ravo_destroy(ctx, waiter_cb, &w) == RESULT_OK);
  /* Checked without a wait: the callback has run by the time destroy returns. Success is reported
     with a null text of length 0, unlike other calls, whose success text is an empty string. The
     pointer must not be used after this. */
  CHECK(w.calls == 1 && w.code == RESULT_OK && w.nullText && w.len == 0);
  waiter_free(&w);
}

static void bad_configurations(void) {
  static const char* const prefix = "libravo error: handleRes fireSyncRes error: ";
  char want[512];
  void* ctx;
  snprintf(want, sizeof want, "%s%s", prefix,
           "exception in createRavo when calling parseJson: configuration must be a JSON object");
  destroy_context(failed_context("[1]", want));
  {
    /* the reader's message is not known here: only its frame is checked */
    Waiter w;
    waiter_init(&w, "{");
    /* The object lacks its closing brace, so parsing fails after the key was read. The error must
       say where it failed but show a placeholder for the configuration, since that may hold a
       private key. */
    ctx = ravo_new("{\"nodekey\":\"sentinel-secret\"", waiter_cb, &w);
    CHECK(waiter_wait(&w, 1, LIMIT_MS) == 1);
    CHECK(w.code == RESULT_ERROR);
    CHECK(strstr(w.text, "exception in createRavo when calling parseJson: ") != NULL);
    CHECK(strstr(w.text, " configJson string: <not shown>") != NULL);
    CHECK(strstr(w.text, "sentinel-secret") == NULL);
    waiter_free(&w);
    destroy_context(ctx);
  }
}

/* RESULT_OK from these calls means only that the request was accepted. The missing node is
   reported later through the callback, so each waiter is waited on before its answer is read.
   Contrast bad_messages, where the return code itself is the error. */
static void requests_without_a_node(void) {
  Waiter w;
  void* ctx = failed_context(kNoNodeConfig, kNoNodeAnswer);
  waiter_init(&w, "start without a node");
  CHECK(ravo_start(ctx, waiter_cb, &w) == RESULT_OK);
  CHECK(waiter_wait(&w, 1, LIMIT_MS) == 1);
  CHECK_ANSWER(&w, RESULT_ERROR,
               "libravo error: handleRes fireSyncRes error: node is not initialized");
  waiter_free(&w);
  waiter_init(&w, "peer id without a node");
  CHECK(ravo_get_my_peerid(ctx, waiter_cb, &w) == RESULT_OK);
  CHECK(waiter_wait(&w, 1, LIMIT_MS) == 1);
  CHECK_ANSWER(&w, RESULT_ERROR,
               "libravo error: handleRes fireSyncRes error: node is not initialized");
  waiter_free(&w);
  CHECK(ravo_get_my_peerid(ctx, NULL, NULL) == RESULT_NO_CALLBACK);
  destroy_context(ctx);
}

/* One malformed message and the complete answer expected for it, the same for relay and lightpush. */
typedef struct {
  const char* label;
  const char* message;
  const char* text;
} BadMessage;

/* The message is checked on the caller's thread before the request goes to the worker. That is why
   the context needs no node: the answer names the fault in the message, not the missing node, and
   it is there as soon as the call returns. */
static void bad_messages(void) {
  static const BadMessage cases[] = {
      {"not an object", "[]", "Error parsing json message: message must be a JSON object"},
      {"no content topic", "{\"payload\":\"\"}",
       "Error parsing json message: Missing required field in RavoMessage: contentTopic"},
      {"no payload", "{\"contentTopic\":\"/a/1/b/c\"}",
       "Error parsing json message: Missing required field in RavoMessage: payload"},
      {"bad payload", "{\"payload\":\"%%\",\"contentTopic\":\"/a/1/b/c\"}",
       "Problem building the RavoMessage: invalid payload format: Incorrect base64 string"},
      {"bad timestamp", "{\"payload\":\"\",\"contentTopic\":\"/a/1/b/c\",\"timestamp\":\"abc\"}",
       "Error parsing json message: Invalid int64 value in `timestamp`"},
  };
  size_t i;
  void* ctx = failed_context(kNoNodeConfig, kNoNodeAnswer);
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    Waiter w;
    waiter_init(&w, cases[i].label);
    CHECK(ravo_relay_publish(ctx, "/ravo/2/rs/0/0", cases[i].message, 0, waiter_cb, &w) ==
          RESULT_ERROR);
    CHECK_ANSWER(&w, RESULT_ERROR, cases[i].text);
    waiter_free(&w);
    waiter_init(&w, cases[i].label);
    CHECK(ravo_lightpush_publish(ctx, "/ravo/2/rs/0/0", cases[i].message, waiter_cb, &w) ==
          RESULT_ERROR);
    CHECK_ANSWER(&w, RESULT_ERROR, cases[i].text);
    waiter_free(&w);
  }
  destroy_context(ctx);
}

/* Mixed calls from 8 threads on one context, then on two at once: each call
 * gets exactly one callback, with the answer a single call gets. */
enum { kThreads = 8, kRounds = 20 };
/* Filled before the threads start and changed only after they are joined, so the threads read it
   without a lock. */
static void* contexts[2];

static void* mixed_calls(void* arg) {
  /* The argument is a small number carried in a pointer, not an address. Even numbers pick the
     first context and odd ones the second. */
  void* ctx = contexts[(size_t)arg % 2];
  int i;
  for (i = 0; i < kRounds; ++i) {
    /* A fresh set for every round, one waiter per request, so an answer delivered to the wrong
       request shows up as a wrong count or text. */
    Waiter topic, peer, mesh;
    waiter_init(&topic, "topic");
    waiter_init(&peer, "peer id");
    waiter_init(&mesh, "mesh peers");
    CHECK(ravo_pubsub_topic(ctx, "t", waiter_cb, &topic) == RESULT_OK);
    CHECK(ravo_get_my_peerid(ctx, waiter_cb, &peer) == RESULT_OK);
    CHECK(ravo_relay_get_num_peers_in_mesh(ctx, "/ravo/2/rs/0/0", waiter_cb, &mesh) == RESULT_OK);
    /* The topic is answered before its call returns and needs no wait. The other two must both
       have arrived before their waiters are freed at the end of the round. */
    CHECK(waiter_wait(&peer, 1, LIMIT_MS) == 1 && waiter_wait(&mesh, 1, LIMIT_MS) == 1);
    CHECK_ANSWER(&topic, RESULT_OK, "/ravo/2/t");
    CHECK_ANSWER(&peer, RESULT_ERROR,
                 "libravo error: handleRes fireSyncRes error: node is not initialized");
    CHECK_ANSWER(&mesh, RESULT_ERROR,
                 "libravo error: handleRes fireSyncRes error: node is not initialized");
    waiter_free(&topic);
    waiter_free(&peer);
    waiter_free(&mesh);
  }
  return NULL;
}

/* With spread 0 all eight threads get argument 0 and share contexts[0]. Otherwise thread i gets i,
   so four threads go to each context. */
static void run_threads(int spread) {
  pthread_t threads[kThreads];
  size_t i;
  for (i = 0; i < kThreads; ++i)
    CHECK(pthread_create(&threads[i], NULL, mixed_calls, (void*)(spread ? i : 0)) == 0);
  /* Joining here lets the caller replace or destroy the contexts afterwards. */
  for (i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
}

static void cross_thread_mixed_calls(void) {
  contexts[0] = failed_context(kNoNodeConfig, kNoNodeAnswer);
  /* One context in both slots for the first run. The second slot is replaced before the next run,
     so the two destroy calls at the end act on different contexts. */
  contexts[1] = contexts[0];
  run_threads(0);
  contexts[1] = failed_context(kNoNodeConfig, kNoNodeAnswer);
  run_threads(1);
  destroy_context(contexts[0]);
  destroy_context(contexts[1]);
}

static void* new_node(void) {
  char config[512];
  Waiter w;
  void* ctx;
  /* A free loopback port is asked for on each call, and outside services such as NAT and name
     servers are turned off or pointed at this machine, so nodes can be created without network
     access. */
  snprintf(config, sizeof config,
           "{\"listenAddress\":\"127.0.0.1\",\"tcpPort\":%d,\"nat\":\"none\","
           "\"dnsAddrsNameServers\":[\"127.0.0.1\"],\"relay\":true,\"rendezvous\":false,"
           "\"peerExchange\":false,\"logLevel\":\"Warn\"}",
           harness_free_port("127.0.0.1"));
  waiter_init(&w, "create a node");
  ctx = ravo_new(config, waiter_cb, &w);
  CHECK(ctx != NULL);
  CHECK(waiter_wait(&w, 1, LIMIT_MS) == 1);
  /* Creation succeeds with an empty text. The node exists but is not running: the caller still has
     to start it and finally destroy the context. */
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  return ctx;
}

/* Sends one request made by `call` and waits for its single answer. */
#define REQUEST(w, label, call)                 \
  do {                                          \
    waiter_init(&(w), (label));                 \
    CHECK((call) == RESULT_OK);                 \
    CHECK(waiter_wait(&(w), 1, LIMIT_MS) == 1); \
  } while (0)

/* The same waiter serves every step, and REQUEST sets it up anew each time, so it has to be freed
   between two steps. */
static void node_lifecycle(void) {
  Waiter w;
  void* ctx = new_node();
  REQUEST(w, "start", ravo_start(ctx, waiter_cb, &w));
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  /* Starting a running node is not an error: it answers exactly like the first start. */
  REQUEST(w, "start again", ravo_start(ctx, waiter_cb, &w));
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  REQUEST(w, "peer id", ravo_get_my_peerid(ctx, waiter_cb, &w));
  /* The key is new for each node, so only the first three characters of the peer id can be
     compared. */
  CHECK(w.code == RESULT_OK && strncmp(w.text, "16U", 3) == 0);
  waiter_free(&w);
  REQUEST(w, "stop", ravo_stop(ctx, waiter_cb, &w));
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  destroy_context(ctx);
}

/* A running node destroyed without a stop: the destruction stops it. */
static void destroy_running_node(void) {
  Waiter w;
  void* ctx = new_node();
  REQUEST(w, "start", ravo_start(ctx, waiter_cb, &w));
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  /* The same checks as for a stopped node: destroy must still report success, with its callback
     run before it returns. */
  destroy_context(ctx);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"AtOnce", at_once},
      {"NullContext", null_context},
      {"BadConfigurations", bad_configurations},
      {"RequestsWithoutANode", requests_without_a_node},
      {"BadMessages", bad_messages},
      {"CrossThreadMixedCalls", cross_thread_mixed_calls},
      {"NodeLifecycle", node_lifecycle},
      {"DestroyRunningNode", destroy_running_node},
  };
  /* The count comes from the table itself, so a new scenario needs only its row. */
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
