/* Discovery of a C host: a node without discv5, the discv5 requests on nodes
 * that run it, the peers of a DNS node list that dnsmasq serves, and peer
 * exchange with and without a service. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "nodes.h"

#define FOUND_MS 30000
#define NO_DISCV5 WORKER_ERROR "discv5 is not running on this node"
#define BOOTNODES_ERROR WORKER_ERROR "error in updateDiscv5BootstrapNodes: "
#define DNS_FAILED WORKER_ERROR "failed discovering peers from DNS: Node discovery failed"

/* Checks the one answer `w` got, its whole text or (`prefix`) its start, and
 * frees `w`. */
static void expect(Waiter* w, int code, const char* text, int prefix) {
  if (prefix) {
    char what[512];
    snprintf(what, sizeof what, "%s: code %d, text \"%s\"; wanted code %d, \"%s...\"", w->label,
             w->code, w->text ? w->text : "(none)", code, text);
    check(w->calls == 1 && w->code == code && w->text && strncmp(w->text, text, strlen(text)) == 0,
          what, __FILE__, __LINE__);
  } else {
    CHECK_ANSWER(w, code, text);
  }
  waiter_free(w);
}

static void without_discv5(void) {
  Node n;
  Waiter w;
  CHECK(node_start(&n, 2, "\"relay\":false"));
  /* A URL that is no node list, and none at all, list no peers. */
  CALL_WAIT(w, "dns discovery",
            ravo_dns_discovery(n.ctx, "enrtree://x@example.org", "127.0.0.1", 0, waiter_cb, &w),
            NODE_LIMIT_MS);
  expect(&w, RESULT_OK, "", 0);
  CALL_WAIT(w, "dns discovery", ravo_dns_discovery(n.ctx, "", "127.0.0.1", 0, waiter_cb, &w),
            NODE_LIMIT_MS);
  expect(&w, RESULT_OK, "", 0);
  CALL_WAIT(w, "bad name server", ravo_dns_discovery(n.ctx, "", "ns.example.org", 0, waiter_cb, &w),
            NODE_LIMIT_MS);
  expect(&w, RESULT_ERROR, WORKER_ERROR "invalid name server address", 0);
  CALL_WAIT(w, "bootnodes", ravo_discv5_update_bootnodes(n.ctx, "[]", waiter_cb, &w),
            NODE_LIMIT_MS);
  expect(&w, RESULT_ERROR, NO_DISCV5, 0);
  CALL_WAIT(w, "start discv5", ravo_start_discv5(n.ctx, waiter_cb, &w), NODE_LIMIT_MS);
  expect(&w, RESULT_ERROR, NO_DISCV5, 0);
  CALL_WAIT(w, "stop discv5", ravo_stop_discv5(n.ctx, waiter_cb, &w), NODE_LIMIT_MS);
  expect(&w, RESULT_ERROR, NO_DISCV5, 0);
  /* No peer-exchange service known: the client's status. */
  CALL_WAIT(w, "peer exchange", ravo_peer_exchange_request(n.ctx, 5, waiter_cb, &w), NODE_LIMIT_MS);
  expect(&w, RESULT_ERROR, WORKER_ERROR "(status_code: SERVICE_UNAVAILABLE, status_desc: ", 1);
  node_free(&n);
}

/* A relay node on 127.0.0.<octet> with discv5 on at a free UDP port, and the
 * members `extra` (after a comma, or ""). */
static int discv5_node_start(Node* n, int octet, const char* extra) {
  char ip[16], members[2048];
  snprintf(ip, sizeof ip, "127.0.0.%d", octet);
  snprintf(members, sizeof members, "\"discv5Discovery\":true,\"discv5UdpPort\":%d%s%s",
           harness_free_udp_port(ip), extra[0] ? "," : "", extra);
  return node_start(n, octet, members);
}

/* Whether `x`'s peer store holds `y` (or, `eitherWay`, `y`'s holds `x`),
 * asked until it does or `ms` passed. */
static int held_within(Node* x, Node* y, int eitherWay, int ms) {
  int waited;
  for (waited = 0; waited <= ms; waited += 250) {
    char* xs = harness_answer(x->ctx, ravo_get_peerids_from_peerstore);
    char* ys = harness_answer(y->ctx, ravo_get_peerids_from_peerstore);
    int found = strstr(xs, y->peerId) != NULL || (eitherWay && strstr(ys, x->peerId) != NULL);
    free(xs);
    free(ys);
    if (found) return 1;
    harness_sleep_ms(250);
  }
  return 0;
}

/* Node keys whose ids put B and C at the largest distance from A: each
 * differs from A's in the first bit. A lookup for a random target asks A for
 * that distance three times in four, and C's first lookup, for its own id,
 * always does; with keys drawn at random two nodes close to A could miss each
 * other for many lookups, and a busy machine fits few in the wait. */
#define KEY_A "\"nodekey\":\"5a00000000000000000000000000000000000000000000000000000000000001\""
#define KEY_B "\"nodekey\":\"5a00000000000000000000000000000000000000000000000000000000000002\""
#define KEY_C "\"nodekey\":\"5a00000000000000000000000000000000000000000000000000000000000005\""

/* A's service refuses a second start, stops and starts again. B, which
 * knows nobody, takes A's record from the bootstrap update after refusing the
 * bad lists; C, started once B has asked A, has it configured. Only A's
 * restarted service can then tell one of B and C of the other. */
static void discv5_requests(void) {
  Node a, b, c;
  Waiter w;
  char* record;
  char good[1024], badElement[1024], bootstrap[1200];
  size_t i;
  CHECK(discv5_node_start(&a, 2, KEY_A));
  CALL_WAIT(w, "start discv5", ravo_start_discv5(a.ctx, waiter_cb, &w), NODE_LIMIT_MS);
  expect(&w, RESULT_ERROR, WORKER_ERROR "already listening", 0);
  CALL_WAIT(w, "stop discv5", ravo_stop_discv5(a.ctx, waiter_cb, &w), NODE_LIMIT_MS);
  expect(&w, RESULT_OK, "discv5 stopped correctly", 0);
  CALL_WAIT(w, "stop discv5 again", ravo_stop_discv5(a.ctx, waiter_cb, &w), NODE_LIMIT_MS);
  expect(&w, RESULT_OK, "discv5 stopped correctly", 0);
  CALL_WAIT(w, "start discv5", ravo_start_discv5(a.ctx, waiter_cb, &w), NODE_LIMIT_MS);
  expect(&w, RESULT_OK, "discv5 started correctly", 0);

  record = harness_answer(a.ctx, ravo_get_my_enr);
  CHECK(strncmp(record, "enr:", 4) == 0);
  snprintf(good, sizeof good, "[\"%s\"]", record);
  snprintf(badElement, sizeof badElement, "[\"%s\",\"x\"]", record);
  snprintf(bootstrap, sizeof bootstrap, KEY_C ",\"discv5BootstrapNodes\":%s", good);
  CHECK(discv5_node_start(&b, 3, KEY_B));
  {
    const struct {
      const char* nodes;
      int code;
      const char* text;
      int prefix;
    } rows[] = {
        {"[", RESULT_ERROR, BOOTNODES_ERROR "exception parsing json enr records: ", 1},
        {"{", RESULT_ERROR, BOOTNODES_ERROR "exception parsing json enr records: ", 1},
        {"{\"enr\":\"x\"}", RESULT_ERROR,
         BOOTNODES_ERROR "updateBootstrapRecords should receive a json array containing ENRs", 0},
        {"\"enr:x\"", RESULT_ERROR,
         BOOTNODES_ERROR "updateBootstrapRecords should receive a json array containing ENRs", 0},
        {badElement, RESULT_ERROR, BOOTNODES_ERROR "wrong enr given: x", 0},
        {"[]", RESULT_OK, "discovery request processed correctly", 0},
        {good, RESULT_OK, "discovery request processed correctly", 0},
    };
    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
      CALL_WAIT(w, rows[i].nodes, ravo_discv5_update_bootnodes(b.ctx, rows[i].nodes, waiter_cb, &w),
                NODE_LIMIT_MS);
      expect(&w, rows[i].code, rows[i].text, rows[i].prefix);
    }
  }
  /* B learns of A from its table, which the update alone seeded, on a lookup
   * that asks A. B and C then learn of each other by lookups that ask A:
   * either way proves A answered. */
  CHECK(held_within(&b, &a, 0, FOUND_MS));
  CHECK(discv5_node_start(&c, 4, bootstrap));
  CHECK(held_within(&b, &c, 1, FOUND_MS));
  free(record);
  node_free(&c);
  node_free(&b);
  node_free(&a);
}

/* ---- a DNS node list ---- */

/* dns_node_list.py serving a list, and the URLs it printed. Closing its
 * lifeline stops its dnsmasq; so does this process's end, whatever way it
 * ends. */
typedef struct {
  Helper helper;
  char address[16];
  char url[256], otherKeyUrl[256], noRootUrl[256];
} NodeList;

/* Starts the script on an address of this process's own, so that hosts run
 * side by side each have a port 53; 1 once it serves the list, with
 * `*skipped` set when it cannot run here. */
static int node_list_serve(NodeList* l, char* const* records, size_t count, int* skipped) {
  char* argv[8];
  size_t i, n = 0;
  unsigned pid = (unsigned)getpid();
  memset(l, 0, sizeof *l);
  *skipped = 0;
  snprintf(l->address, sizeof l->address, "127.135.%u.%u", (pid >> 8) & 0xff, pid & 0xff);
  argv[n++] = (char*)RAVO_PYTHON;
  argv[n++] = (char*)RAVO_DNS_NODE_LIST;
  argv[n++] = l->address;
  for (i = 0; i < count && n + 1 < sizeof argv / sizeof argv[0]; ++i) argv[n++] = records[i];
  argv[n] = NULL;
  helper_start(&l->helper, argv, 60000);
  printf("node list: %s\n", l->helper.line);
  if (strstr(l->helper.line, "{\"skip\"") == l->helper.line) {
    *skipped = 1;
    return 0;
  }
  return json_text(l->helper.line, "url", l->url, sizeof l->url) &&
         json_text(l->helper.line, "otherKeyUrl", l->otherKeyUrl, sizeof l->otherKeyUrl) &&
         json_text(l->helper.line, "noRootUrl", l->noRootUrl, sizeof l->noRootUrl);
}

static void node_list_stop(NodeList* l) {
  CHECK(helper_stop(&l->helper));
}

/* E and F run discv5; the list holds their records and one without an
 * address, so only E and F are answered. */
static void dns_node_list(void) {
  Node e, f;
  NodeList list;
  char* records[2];
  char expected[600];
  int skipped = 0;
  size_t i;
  CHECK(discv5_node_start(&e, 2, ""));
  CHECK(discv5_node_start(&f, 3, ""));
  records[0] = harness_answer(e.ctx, ravo_get_my_enr);
  records[1] = harness_answer(f.ctx, ravo_get_my_enr);
  snprintf(expected, sizeof expected, "%s,%s", e.addr, f.addr);
  if (node_list_serve(&list, records, 2, &skipped)) {
    const struct {
      const char* url;
      int code;
      const char* text;
    } rows[] = {
        {list.url, RESULT_OK, expected},
        {"", RESULT_OK, ""},
        {"foo", RESULT_OK, ""},
        {"enrtree:/x", RESULT_OK, ""},
        {list.otherKeyUrl, RESULT_ERROR, DNS_FAILED},
        {list.noRootUrl, RESULT_ERROR, DNS_FAILED},
    };
    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
      Waiter w;
      CALL_WAIT(w, rows[i].url,
                ravo_dns_discovery(e.ctx, rows[i].url, list.address, NODE_LIMIT_MS, waiter_cb, &w),
                NODE_LIMIT_MS + 1000);
      expect(&w, rows[i].code, rows[i].text, 0);
    }
  } else if (skipped) {
    harness_skip(list.helper.line);
  } else {
    check(0, "the node list is served", __FILE__, __LINE__);
  }
  node_list_stop(&list);
  free(records[0]);
  free(records[1]);
  node_free(&f);
  node_free(&e);
}

static void peer_exchange_from_an_empty_cache(void) {
  Node service, client;
  Waiter w;
  char extra[512];
  CHECK(node_start(&service, 2, "\"relay\":true,\"peerExchange\":true"));
  snprintf(extra, sizeof extra, "\"relay\":false,\"peerExchangeNode\":\"%s\"", service.addr);
  CHECK(node_start(&client, 3, extra));
  CALL_WAIT(w, "peer exchange", ravo_peer_exchange_request(client.ctx, 5, waiter_cb, &w),
            NODE_LIMIT_MS);
  expect(&w, RESULT_OK, "0", 0);
  node_free(&client);
  node_free(&service);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"WithoutDiscv5", without_discv5},
      {"Discv5Requests", discv5_requests},
      {"DnsNodeList", dns_node_list},
      {"PeerExchangeFromAnEmptyCache", peer_exchange_from_an_empty_cache},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
