#!/usr/bin/env python3
"""Runs one light-protocol interop scenario: the JavaScript peer
(light_peer.mjs, js-libp2p with protobufjs) and our node side
(ravo_light_peer) on loopback, each speaking a protocol from its .proto file.

  run_light.py --list                        scenario names and time limits
  run_light.py --scenario NAME --ravo PATH   run one scenario (PATH: ravo_light_peer)

Each scenario is a function below, listed in SCENARIOS. A protocol adds its
rows there, with its .proto under records/ and a mode of ravo_light_peer.
Messages are compared in protobufjs's object form after `norm_*` has filled in
the fields that the wire leaves out, so both sides' defaults meet.

Exit status: 0 passed, 1 failed, 77 skipped (a program or package missing;
under CI=true that fails too).
"""

import argparse
import json
import os
import subprocess
import sys
import threading
import time

from run_interop import Child, Failure

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import ci_support  # noqa: E402

LIGHT_PEER = os.path.join(HERE, "light_peer.mjs")
STORE_PROTO = os.path.join(HERE, "records", "store_query.proto")
NODE_MODULES = os.path.join(HERE, "node_modules")
# The node program; --node replaces it.
NODE = "node"
LINE_TIMEOUT = 30

STORE_CODEC = "/jiv/ravo/store-query/3.0.0"
STORE_TYPES = {"proto": STORE_PROTO, "requestType": "ravo.StoreQueryRequest",
               "responseType": "ravo.StoreQueryResponse"}
STORED = 250

LEGACY_CODEC = "/jiv/ravo/store/2.0.0-beta4"
LEGACY_TYPES = {"proto": os.path.join(HERE, "records", "legacy_store.proto"),
                "requestType": "ravo.HistoryRPC", "responseType": "ravo.HistoryRPC"}
LEGACY_PAGE = 20
# The maximum message size our legacy client is given in the bound rows: its
# replies may be 100 such messages and 64 KiB long.
LEGACY_MAX_MESSAGE = 1024
LEGACY_BOUND = 100 * LEGACY_MAX_MESSAGE + 65536
FORWARD_LIMIT = 20
BACKWARD_LIMIT = 100


class Peer(Child):
    """A child that prints JSON lines, its stderr kept for reports."""

    def __init__(self, name, argv):
        super().__init__(name, argv, subprocess.PIPE)
        self.stderr = []
        self.events = []
        threading.Thread(target=self._collect, daemon=True).start()
        self.next_id = 0

    def _collect(self):
        for line in self.proc.stderr:
            self.stderr.append(line)

    def line(self, timeout=LINE_TIMEOUT):
        line = self.next_line(timeout, "next line")
        try:
            return json.loads(line)
        except json.JSONDecodeError:
            raise Failure(f"{self.name}: not JSON: {line!r}") from None

    def event(self, name):
        """The next line with that event, keeping the others for later."""
        for i, e in enumerate(self.events):
            if e.get("event") == name:
                return self.events.pop(i)
        while True:
            e = self.line()
            if e.get("event") == name:
                return e
            self.events.append(e)

    def command(self, **cmd):
        """Sends one command to light_peer.mjs and returns its answer."""
        self.next_id += 1
        cmd["id"] = self.next_id
        self.send(json.dumps(cmd))
        while True:
            answer = self.line()
            if answer.get("id") == cmd["id"]:
                if not answer.get("ok"):
                    raise Failure(f"{self.name}: {cmd['cmd']} failed: {answer.get('error')}")
                return answer
            self.events.append(answer)


# ---- protobufjs's object form with the wire's omissions filled in ----

def norm_message(m):
    return {"payload": m.get("payload", ""), "contentTopic": m.get("contentTopic", ""),
            "version": m.get("version", 0), "timestamp": m.get("timestamp", "0"),
            "meta": m.get("meta", ""), "proof": m.get("proof", ""),
            "ephemeral": m.get("ephemeral", False)}


def norm_entry(kv):
    return {"messageHash": kv.get("messageHash", ""),
            "message": norm_message(kv["message"]) if "message" in kv else None,
            "pubsubTopic": kv.get("pubsubTopic")}


def norm_page(p):
    return {"messages": [norm_entry(kv) for kv in p.get("messages", [])],
            "paginationCursor": p.get("paginationCursor")}


def norm_response(r):
    return {"requestId": r.get("requestId", ""), "statusCode": r.get("statusCode", 0),
            "statusDesc": r.get("statusDesc", ""), **norm_page(r)}


def norm_request(r):
    return {"requestId": r.get("requestId", ""), "includeData": r.get("includeData", False),
            "pubsubTopic": r.get("pubsubTopic"), "contentTopics": r.get("contentTopics", []),
            "timeStart": r.get("timeStart"), "timeEnd": r.get("timeEnd"),
            "messageHashes": r.get("messageHashes", []),
            "paginationCursor": r.get("paginationCursor"),
            "paginationForward": r.get("paginationForward", False),
            "paginationLimit": r.get("paginationLimit")}


def expect_equal(what, got, want):
    if got != want:
        raise Failure(f"{what}:\n  got  {json.dumps(got)[:2000]}\n  want {json.dumps(want)[:2000]}")


# ---- scenarios ----

def store_js_pages_ravo(ravo_bin, peers):
    """The js peer pages through our archive in both directions by cursor; each
    decoded page equals the archive's own page of the same query."""
    ravo = peers.start("ravo", [ravo_bin, "--store", str(STORED), "--forward-limit",
                                str(FORWARD_LIMIT), "--backward-limit", str(BACKWARD_LIMIT)])
    js = peers.start("js", [NODE, LIGHT_PEER])
    addr = ravo.event("ready")["addr"]
    js.event("ready")
    want = ravo.event("pages")
    expect_equal("dialled peer", js.command(cmd="dial", addr=addr)["peerId"], addr.split("/p2p/")[1])
    seen = {}
    for direction, limit in (("forward", FORWARD_LIMIT), ("backward", BACKWARD_LIMIT)):
        pages = want[direction]
        cursor = None
        for i, page in enumerate(pages):
            request = {"requestId": f"{direction}-{i}", "includeData": True,
                       "paginationForward": direction == "forward", "paginationLimit": str(limit)}
            if cursor is not None:
                request["paginationCursor"] = cursor
            got = js.command(cmd="request", addr=addr, protocol=STORE_CODEC, request=request,
                             responses=1, **STORE_TYPES)["responses"][0]
            expect_equal(f"{direction} page {i}", norm_response(got),
                         {"requestId": f"{direction}-{i}", "statusCode": 200, "statusDesc": "OK",
                          **norm_page(page)})
            cursor = got.get("paginationCursor")
        if cursor is not None:
            raise Failure(f"{direction}: the last page still has a cursor")
        hashes = [kv["messageHash"] for p in pages for kv in p["messages"]]
        if len(hashes) != STORED or len(set(hashes)) != STORED:
            raise Failure(f"{direction}: {len(set(hashes))} distinct of {len(hashes)} messages")
        seen[direction] = hashes
    if sorted(seen["forward"]) != sorted(seen["backward"]):
        raise Failure("the two directions returned different messages")
    if ravo.close_and_wait() != 0:
        raise Failure("ravo_light_peer failed")
    if js.close_and_wait() != 0:
        raise Failure("light_peer.mjs failed")


# What the js peer serves to our client: two full entries and a cursor.
SCRIPTED_RESPONSE = {
    "statusCode": 200, "statusDesc": "OK",
    "messages": [
        {"messageHash": "AQ" + "A" * 41 + "=",
         "message": {"payload": "aGVsbG8=", "contentTopic": "/interop/1/odd/proto", "version": 2,
                     "timestamp": "-9007199254740993", "meta": "bWV0YQ==", "ephemeral": True,
                     "proof": "AAEC"},
         "pubsubTopic": "/ravo/2/rs/1/0"},
        {"messageHash": "/" * 42 + "8=",
         "message": {"payload": "", "contentTopic": "/interop/1/even/proto",
                     "timestamp": "1700000000000000000"},
         "pubsubTopic": "/ravo/2/rs/1/7"},
    ],
    "paginationCursor": "Ag" + "A" * 41 + "=",
}


def store_ravo_queries_js(ravo_bin, peers):
    """Our client asks the js peer, which serves a scripted response: the js
    side decodes our request with every field set, and we decode its answer."""
    js = peers.start("js", [NODE, LIGHT_PEER])
    addr = js.event("ready")["addr"]
    js.command(cmd="serve", protocol=STORE_CODEC, responses=[SCRIPTED_RESPONSE],
               copy={"requestId": "requestId"}, **STORE_TYPES)
    ravo = peers.start("ravo", [ravo_bin, "--query", addr])
    ravo.event("ready")
    answer = ravo.event("response")
    received = js.event("request")
    expect_equal("request seen by js", norm_request(received["requests"][0]),
                 norm_request(answer["request"]))
    expect_equal("response decoded by ravo", norm_response(answer["response"]),
                 norm_response({**SCRIPTED_RESPONSE, "requestId": answer["request"]["requestId"]}))
    if ravo.close_and_wait() != 0:
        raise Failure("ravo_light_peer failed")
    if js.close_and_wait() != 0:
        raise Failure("light_peer.mjs failed")


def norm_cursor(c):
    if c is None:
        return None
    return {"digest": c.get("digest", ""), "receiverTime": c.get("receiverTime", "0"),
            "senderTime": c.get("senderTime", "0"), "pubsubTopic": c.get("pubsubTopic", "")}


def norm_history_page(p):
    """Our printed page, or a HistoryResponseRPC with its cursor moved up."""
    cursor = p.get("cursor", p.get("pagingInfo", {}).get("cursor"))
    return {"messages": [norm_message(m) for m in p.get("messages", [])],
            "cursor": norm_cursor(cursor)}


def legacy_js_pages_ravo(ravo_bin, peers):
    """The js peer pages through our legacy store service in both directions by
    cursor; each decoded page equals the page our own client got."""
    ravo = peers.start("ravo", [ravo_bin, "--legacy-store", str(STORED), "--page-size",
                                str(LEGACY_PAGE)])
    js = peers.start("js", [NODE, LIGHT_PEER])
    addr = ravo.event("ready")["addr"]
    js.event("ready")
    want = ravo.event("pages")
    for direction in ("forward", "backward"):
        cursor = None
        seen = set()
        for i, page in enumerate(want[direction]):
            paging = {"pageSize": str(LEGACY_PAGE), "direction": 1 if direction == "forward" else 0}
            if cursor is not None:
                paging["cursor"] = cursor
            request = {"requestId": f"legacy-{direction}-{i}", "query": {"pagingInfo": paging}}
            got = js.command(cmd="request", addr=addr, protocol=LEGACY_CODEC, request=request,
                             responses=1, **LEGACY_TYPES)["responses"][0]
            expect_equal(f"{direction} page {i} request id", got.get("requestId"),
                         request["requestId"])
            response = got.get("response", {})
            expect_equal(f"{direction} page {i} error", response.get("error", 0), 0)
            expect_equal(f"{direction} page {i}", norm_history_page(response),
                         norm_history_page(page))
            for m in response.get("messages", []):
                seen.add(json.dumps(norm_message(m), sort_keys=True))
            cursor = response.get("pagingInfo", {}).get("cursor")
        if cursor is not None:
            raise Failure(f"{direction}: the last page still has a cursor")
        if len(seen) != STORED:
            raise Failure(f"{direction}: {len(seen)} distinct messages of {STORED}")
    if ravo.close_and_wait() != 0:
        raise Failure("ravo_light_peer failed")
    if js.close_and_wait() != 0:
        raise Failure("light_peer.mjs failed")


# The query our --legacy-query mode sends, as the js side decodes it.
LEGACY_QUERY = {
    "requestId": "interop-legacy-1",
    "query": {
        "pubsubTopic": "/ravo/2/rs/1/0",
        "contentFilters": [{"contentTopic": "/interop/1/odd/proto"},
                           {"contentTopic": "/interop/1/even/proto"}],
        "pagingInfo": {
            "pageSize": "7",
            "cursor": {"digest": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
                       "receiverTime": "1700000000000000002",
                       "senderTime": "1700000000000000001", "pubsubTopic": "/ravo/2/rs/1/0"},
            "direction": 1},
        "startTime": "-5",
        "endTime": "1700000000000000000",
    },
}

# The error field is always on the wire, NONE included.
LEGACY_PAGE_SERVED = {
    "error": 0,
    "messages": [{"payload": "aGVsbG8=", "contentTopic": "/interop/1/odd/proto", "version": 2,
                  "timestamp": "-9007199254740993", "meta": "bWV0YQ==", "ephemeral": True,
                  "proof": "AAEC"},
                 {"contentTopic": "/interop/1/even/proto", "timestamp": "1700000000000000000"}],
    "pagingInfo": {"pageSize": "2", "direction": 1,
                   "cursor": {"digest": "Ag" + "A" * 41 + "=", "receiverTime": "9",
                              "senderTime": "8", "pubsubTopic": "/ravo/2/rs/1/0"}},
}


def bound_reply(length):
    """A HistoryRPC of exactly `length` bytes: a request id and no response."""
    body = length - 4  # its tag and a three-byte length
    if not 1 << 14 <= body < 1 << 21:
        raise Failure("bound_reply: the length does not take three bytes")
    return {"requestId": "a" * body}


def legacy_ravo_queries_js(ravo_bin, peers):
    """Our legacy client asks the js peer, which serves scripted replies: a page,
    a zero-length reply, one without response, the codes 429, 503 and 7, and
    replies at and one byte over the client's bound."""
    js = peers.start("js", [NODE, LIGHT_PEER])
    addr = js.event("ready")["addr"]
    rows = [
        ("page", {"requestId": "other", "response": LEGACY_PAGE_SERVED},
         ("response", norm_history_page(LEGACY_PAGE_SERVED))),
        ("zero-length", {}, ("error", "BAD_RESPONSE: decode_rpc_failure_legacy")),
        ("no response", {"requestId": "x"}, ("error", "BAD_RESPONSE: empty_rpc_response_failure_legacy")),
        ("429", {"requestId": "r", "response": {"error": 429}}, ("error", "TOO_MANY_REQUESTS")),
        ("503", {"requestId": "r", "response": {"error": 503}}, ("error", "SERVICE_UNAVAILABLE")),
        ("7", {"requestId": "r", "response": {"error": 7}}, ("error", "BAD_REQUEST: invalid cursor")),
        ("at the bound", bound_reply(LEGACY_BOUND),
         ("error", "BAD_RESPONSE: empty_rpc_response_failure_legacy")),
        ("over the bound", bound_reply(LEGACY_BOUND + 1), ("raised", None)),
    ]
    for i, (name, reply, (event, want)) in enumerate(rows):
        # Each row is a new peer of ours, and js-libp2p refuses more than five
        # inbound connections a second from one host.
        time.sleep(0.25)
        js.command(cmd="serve", protocol=LEGACY_CODEC, responses=[reply], maxFrame=1 << 20,
                   **LEGACY_TYPES)
        ravo = peers.start(f"ravo {name}", [ravo_bin, "--legacy-query", addr,
                                            "--max-message-size", str(LEGACY_MAX_MESSAGE)])
        ravo.event("ready")
        answer = ravo.line()
        received = js.event("request")
        if i == 0:
            expect_equal("query seen by js", received["requests"][0], LEGACY_QUERY)
        expect_equal(f"{name}: event", answer, {**answer, "event": event})
        if event == "response":
            expect_equal(f"{name}: page", norm_history_page(answer["response"]), want)
        elif want is not None:
            expect_equal(f"{name}: error", answer.get("error"), want)
        if ravo.close_and_wait() != 0:
            raise Failure(f"ravo_light_peer failed on {name}")
    if js.close_and_wait() != 0:
        raise Failure("light_peer.mjs failed")


# name -> (function, seconds)
SCENARIOS = {
    "store.js-pages-ravo": (store_js_pages_ravo, 60),
    "store.ravo-queries-js": (store_ravo_queries_js, 60),
    "legacy-store.js-pages-ravo": (legacy_js_pages_ravo, 60),
    "legacy-store.ravo-queries-js": (legacy_ravo_queries_js, 90),
}


class Peers:
    def __init__(self):
        self.all = []

    def start(self, name, argv):
        peer = Peer(name, argv)
        self.all.append(peer)
        return peer

    def close(self):
        for p in self.all:
            if p.proc.poll() is None:
                p.proc.kill()
                p.proc.wait()

    def report(self):
        for p in self.all:
            sys.stderr.write(f"---- {p.name} stderr ----\n{''.join(p.stderr)[-8000:]}\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--scenario")
    ap.add_argument("--ravo", help="path of ravo_light_peer")
    ap.add_argument("--node", default="node")
    args = ap.parse_args()
    if args.list:
        for name, (_, seconds) in SCENARIOS.items():
            print(name, seconds)
        return 0
    if args.scenario not in SCENARIOS:
        print(f"unknown scenario {args.scenario}", file=sys.stderr)
        return 2
    if not args.ravo or not os.path.exists(args.ravo):
        return ci_support.missing(f"{args.ravo} is not built", file=sys.stderr)
    if not os.path.isdir(os.path.join(NODE_MODULES, "protobufjs")):
        return ci_support.missing("npm ci has not installed protobufjs here", file=sys.stderr)
    global NODE
    NODE = args.node
    peers = Peers()
    started = time.monotonic()
    try:
        SCENARIOS[args.scenario][0](args.ravo, peers)
    except Failure as e:
        print(f"FAILED {args.scenario}: {e}", file=sys.stderr)
        peers.report()
        return 1
    finally:
        peers.close()
    print(f"passed {args.scenario} in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
