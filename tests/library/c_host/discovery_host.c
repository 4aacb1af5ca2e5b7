/* Discovery of a C host: a node without discv5, DNS node lists that cannot
 * be read, a bad name server, and peer exchange with and without a service. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>

#include "nodes.h"

static void without_discv5(void) {
  Node n;
  Waiter w;
  CHECK(node_start(&n, 2, "\"relay\":false"));
  /* A URL that is no node list, and none at all, list no peers. */
  CALL_WAIT(w, "dns discovery",
            ravo_dns_discovery(n.ctx, "enrtree://x@example.org", "127.0.0.1", 0, waiter_cb, &w),
            NODE_LIMIT_MS);
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  CALL_WAIT(w, "dns discovery", ravo_dns_discovery(n.ctx, "", "127.0.0.1", 0, waiter_cb, &w),
            NODE_LIMIT_MS);
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  CALL_WAIT(w, "bad name server", ravo_dns_discovery(n.ctx, "", "ns.example.org", 0, waiter_cb, &w),
            NODE_LIMIT_MS);
  CHECK_ANSWER(&w, RESULT_ERROR, WORKER_ERROR "invalid name server address");
  waiter_free(&w);
  CALL_WAIT(w, "bootnodes", ravo_discv5_update_bootnodes(n.ctx, "[]", waiter_cb, &w),
            NODE_LIMIT_MS);
  CHECK_ANSWER(&w, RESULT_ERROR, WORKER_ERROR "discv5 is not running on this node");
  waiter_free(&w);
  CALL_WAIT(w, "start discv5", ravo_start_discv5(n.ctx, waiter_cb, &w), NODE_LIMIT_MS);
  CHECK_ANSWER(&w, RESULT_ERROR, WORKER_ERROR "discv5 is not running on this node");
  waiter_free(&w);
  CALL_WAIT(w, "stop discv5", ravo_stop_discv5(n.ctx, waiter_cb, &w), NODE_LIMIT_MS);
  CHECK_ANSWER(&w, RESULT_ERROR, WORKER_ERROR "discv5 is not running on this node");
  waiter_free(&w);
  /* No peer-exchange service known: the client's status. */
  CALL_WAIT(w, "peer exchange", ravo_peer_exchange_request(n.ctx, 5, waiter_cb, &w), NODE_LIMIT_MS);
  CHECK(w.code == RESULT_ERROR &&
        strstr(w.text, WORKER_ERROR "(status_code: SERVICE_UNAVAILABLE, status_desc: ") == w.text);
  waiter_free(&w);
  node_free(&n);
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
  CHECK_ANSWER(&w, RESULT_OK, "0");
  waiter_free(&w);
  node_free(&client);
  node_free(&service);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"WithoutDiscv5", without_discv5},
      {"PeerExchangeFromAnEmptyCache", peer_exchange_from_an_empty_cache},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
