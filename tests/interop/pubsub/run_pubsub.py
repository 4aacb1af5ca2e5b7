#!/usr/bin/env python3
"""Runs one pub/sub interop scenario: a small topology of pub/sub peers, each
either the JavaScript peer (js_pubsub_peer.mjs) or ours (ravo_test_peer in
router mode), with the same command line and event lines. The runner waits on
the peers' lines, never on fixed sleeps, and checks what each peer saw.

  run_pubsub.py --list                                  scenario names and time limits
  run_pubsub.py --scenario NAME --ravo PATH [--node N]  run one scenario

Exit status: 0 passed, 1 failed, 77 skipped (ravo_test_peer not built yet).
"""

import dataclasses
import hashlib
import json
import os
import queue
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The suite's runner, one directory up: its helpers serve here too.
sys.path.insert(0, os.path.dirname(HERE))
import run_interop  # noqa: E402
from run_interop import Failure, expect  # noqa: E402

JS_PEER = os.path.join(HERE, "js_pubsub_peer.mjs")

TOPIC = "ravo-interop"
# The relay's first shard of cluster 1 topics, as the gossip scenarios use.
GOSSIP_TOPIC = "/ravo/2/rs/1/2"
HEARTBEAT = 1.0
KEYS = ["ed25519", "secp256k1"]
MESSAGES = 100
CHAIN_MESSAGES = 50
REJECTED = 5
REJECT_PREFIX = "ff"
LINE_TIMEOUT = 30
STOP_TIMEOUT = 15


@dataclasses.dataclass(frozen=True)
class Scenario:
    name: str
    kind: str  # "exchange", "chain", "tampered", "gossip-exchange", "iwant", "bad-score",
    # "relay-exchange", "relay-non-ravo" or "relay-large"
    listener: str  # "js" or "ravo"
    dialer: str
    key: str
    seconds: int


def scenario_table():
    table = []
    for key in KEYS:
        for listener, dialer in [("ravo", "js"), ("js", "ravo"), ("js", "js")]:
            if (listener, dialer) == ("js", "js") and key != "ed25519":
                continue
            table.append(Scenario(f"floodsub.exchange.{dialer}-dials-{listener}.{key}",
                                  "exchange", listener, dialer, key, 90))
        table.append(Scenario(f"floodsub.chain.js-ravo-js.{key}", "chain", "ravo", "js", key, 90))
        table.append(Scenario(f"floodsub.tampered.{key}", "tampered", "ravo", "ravo", key, 90))
    for listener, dialer in [("ravo", "js"), ("js", "ravo"), ("js", "js"), ("ravo", "ravo")]:
        table.append(Scenario(f"gossipsub.exchange.{dialer}-dials-{listener}", "gossip-exchange",
                              listener, dialer, "ed25519", 90))
    table.append(Scenario("gossipsub.iwant", "iwant", "ravo", "js", "ed25519", 90))
    table.append(Scenario("gossipsub.bad-score", "bad-score", "ravo", "js", "ed25519", 90))
    for listener, dialer in [("ravo", "js"), ("js", "ravo")]:
        table.append(Scenario(f"relay.exchange.{dialer}-dials-{listener}", "relay-exchange",
                              listener, dialer, "ed25519", 90))
    table.append(Scenario("relay.non-ravo", "relay-non-ravo", "ravo", "js", "ed25519", 90))
    table.append(Scenario("relay.large.js-dials-ravo", "relay-large", "ravo", "js", "ed25519", 120))
    return table


class Peer(run_interop.Child):
    """One running peer: its address, its events in order, its stdin."""

    def __init__(self, name, cmd, tmp):
        with open(os.path.join(tmp, f"{name}.stderr"), "w") as log:
            super().__init__(name, cmd, log)
        self.events = []
        self.ended = False
        line = self._next(LINE_TIMEOUT)
        if line is None:
            raise Failure(f"{name} exited ({self.proc.wait()}) before printing its address")
        expect(line != "", f"{name} printed no address within {LINE_TIMEOUT} s")
        parts = line.split("/")
        expect(len(parts) == 7 and parts[1:3] == ["ip4", "127.0.0.1"] and parts[5] == "p2p",
               f"{name} address {line!r} is not /ip4/127.0.0.1/tcp/PORT/p2p/ID")
        self.address = line
        self.peer_id = parts[6]

    def _next(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return ""

    def wait_for(self, pred, what, timeout=LINE_TIMEOUT):
        """Reads events until one satisfies `pred`; all of them are kept."""
        deadline = time.monotonic() + timeout
        for event in self.events:
            if pred(event):
                return event
        while not self.ended:
            left = deadline - time.monotonic()
            expect(left > 0, f"{self.name}: no {what} within {timeout} s")
            line = self._next(left)
            if line == "":
                continue
            if line is None:
                self.ended = True
                break
            try:
                event = json.loads(line)
            except json.JSONDecodeError:
                raise Failure(f"{self.name} printed a line that is not JSON: {line!r}")
            self.events.append(event)
            if pred(event):
                return event
        raise Failure(f"{self.name} ended before {what}")

    def count(self, pred, n, what, timeout=LINE_TIMEOUT):
        """Waits until `n` events satisfy `pred`."""
        try:
            self.wait_for(lambda _: sum(1 for e in self.events if pred(e)) >= n,
                          f"{n} {what}", timeout)
        except Failure as e:
            raise Failure(f"{e} (got {sum(1 for e in self.events if pred(e))})")

    def command(self, line):
        self.send(line)

    def stop(self):
        """Closes stdin, waits for the exit and for the last lines."""
        status = self.close_and_wait()
        # The last lines (ours prints its counters) follow the exit.
        while not self.ended:
            line = self._next(STOP_TIMEOUT)
            if line is None or line == "":
                self.ended = True
            else:
                self.events.append(json.loads(line))
        expect(status == 0, f"{self.name} exited {status}")

    def messages(self, sender=None):
        return [e for e in self.events if e.get("event") == "message" and
                (sender is None or e.get("from") == sender)]

    def counter(self, name, label=""):
        metrics = [e for e in self.events if e.get("event") == "metrics"]
        expect(metrics, f"{self.name} printed no metrics line")
        return metrics[-1]["counters"].get(name, {}).get(label, 0)


class Topology(run_interop.Group):
    def __init__(self, commands, key, tmp):
        super().__init__(commands, tmp)
        self.key = key

    def start(self, name, impl, dial=(), extra=(), router="floodsub"):
        topic = TOPIC if router == "floodsub" else GOSSIP_TOPIC  # gossipsub and relay
        cmd = self.commands[impl] + ["--router", router, "--topic", topic, "--key", self.key]
        for addr in dial:
            cmd += ["--dial", addr]
        peer = Peer(name, cmd + list(extra), self.tmp)
        self.peers.append(peer)
        return peer


def subscribed(peer, other):
    peer.wait_for(lambda e: e.get("event") == "subscribed" and e.get("peer") == other.peer_id and
                  e.get("topic") == TOPIC, f"subscription of {other.name}")


def publish(peer, payloads, peers):
    before = sum(1 for e in peer.events if e.get("event") == "published")
    for p in payloads:
        peer.command(f"publish {p.encode().hex()}")
    peer.count(lambda e: e.get("event") == "published", before + len(payloads), "publications")
    answers = [e["peers"] for e in peer.events if e.get("event") == "published"][before:]
    expect(all(n == peers for n in answers), f"{peer.name} published to {answers} peers, not {peers}")


# The JavaScript routers number each message at random and write a number
# below 2^56 in fewer than 8 bytes; floodsub here drops every message whose
# number is not 8 bytes long. About one JavaScript message in 256 is lost to
# ours that way, so what ours misses of them is matched against its counters:
# every message received and verified, each missing one received but never
# validated.
MARKERS = 5
FLUSH_TIMEOUT = 10


def flush(sender, receivers):
    """Publishes marker messages until one reaches every receiver; messages of
    one sender travel in order, so everything published before has arrived."""
    for k in range(MARKERS):
        marker = f"marker {k}"
        sender.command(f"publish {marker.encode().hex()}")
        try:
            for r in receivers:
                r.wait_for(lambda e: e.get("event") == "message" and e.get("from") ==
                           sender.peer_id and bytes.fromhex(e["data"]).decode() == marker,
                           marker, FLUSH_TIMEOUT)
            return
        except Failure:
            continue
    raise Failure(f"none of {MARKERS} markers of {sender.name} arrived")


def received(receiver, sender):
    """The payloads of `sender` that `receiver` delivered, markers left out."""
    return [bytes.fromhex(m["data"]).decode("latin-1") for m in receiver.messages(sender.peer_id)
            if not bytes.fromhex(m["data"]).startswith(b"marker ")]


def check_short_seqno_drops(receiver, sent_count, missing):
    """Ours missed `missing` messages of a JavaScript sender out of `sent_count`
    (markers included): each must be a message received, verified and then
    dropped for its sequence number, before validation."""
    got = receiver.counter("libp2p_pubsub_received_messages", "generic")
    verified = receiver.counter("libp2p_pubsub_sig_verify_success")
    failed = receiver.counter("libp2p_pubsub_sig_verify_failure")
    validated = (receiver.counter("libp2p_pubsub_validation_success") +
                 receiver.counter("libp2p_pubsub_validation_failure") +
                 receiver.counter("libp2p_pubsub_validation_ignore"))
    expect(got == sent_count and verified == sent_count and failed == 0,
           f"{receiver.name} received {got} and verified {verified} (failed {failed}) of the "
           f"{sent_count} messages sent")
    expect(got - validated == missing and missing <= MARKERS,
           f"{receiver.name} misses {missing} messages but dropped {got - validated} before "
           "validation")


def check_messages(receiver, sender, payloads, ravo_sender):
    got = receiver.messages(sender.peer_id)
    datas = received(receiver, sender)
    expect(len(set(datas)) == len(datas), f"{receiver.name} got messages of {sender.name} twice")
    expect(set(datas) <= set(payloads), f"{receiver.name} got messages {sender.name} never sent")
    seqnos = [m.get("seqno") for m in got]
    expect(all(isinstance(q, str) and len(q) == 16 for q in seqnos),
           f"{receiver.name}: messages of {sender.name} lack 8-byte sequence numbers")
    expect(len(set(seqnos)) == len(seqnos), f"{receiver.name}: repeated sequence numbers")
    expect(all(m.get("topic") == TOPIC and m.get("signature") and m.get("key") for m in got),
           f"{receiver.name}: messages of {sender.name} lack topic, signature or key")
    if ravo_sender:
        # Ours number its messages one after the other in publication order,
        # from a start with the top bit set.
        by_data = {bytes.fromhex(m["data"]).decode(): int(m["seqno"], 16) for m in got}
        first = by_data.get(payloads[0], 0)
        expect(first >= 1 << 63 and
               [by_data.get(p) for p in payloads] == list(range(first, first + len(payloads))),
               f"{receiver.name}: sequence numbers of {sender.name} are not consecutive")


def run_exchange(top, s):
    listener = top.start("listener", s.listener)
    dialer = top.start("dialer", s.dialer, dial=[listener.address])
    subscribed(listener, dialer)
    subscribed(dialer, listener)
    sent = {}
    for sender, receiver in ((listener, dialer), (dialer, listener)):
        sent[sender.name] = [f"{sender.name} {i}" for i in range(MESSAGES)]
        publish(sender, sent[sender.name], 1)
        flush(sender, [receiver])
    impl = {"listener": s.listener, "dialer": s.dialer}
    top.stop_all()
    for receiver, sender in ((listener, dialer), (dialer, listener)):
        check_messages(receiver, sender, sent[sender.name], impl[sender.name] == "ravo")
        missing = set(sent[sender.name]) - set(received(receiver, sender))
        if impl[receiver.name] == "ravo" and impl[sender.name] == "js":
            markers = sum(1 for e in sender.events if e.get("event") == "published") - MESSAGES
            lost = len(missing) + markers - sum(
                1 for m in receiver.messages(sender.peer_id)
                if bytes.fromhex(m["data"]).startswith(b"marker "))
            check_short_seqno_drops(receiver, MESSAGES + markers, lost)
        else:
            expect(not missing, f"{receiver.name} misses {len(missing)} messages of {sender.name}")


def run_chain(top, s):
    middle = top.start("ravo", "ravo", extra=["--reject-prefix", REJECT_PREFIX])
    first = top.start("js1", "js", dial=[middle.address])
    last = top.start("js2", "js", dial=[middle.address])
    for a, b in ((middle, first), (middle, last), (first, middle), (last, middle)):
        subscribed(a, b)
    payloads = [f"chain {i}" for i in range(CHAIN_MESSAGES)]
    rejected = [bytes.fromhex(REJECT_PREFIX).decode("latin-1") + f"rejected {i}"
                for i in range(REJECTED)]
    publish(first, payloads, 1)
    for p in rejected:
        first.command(f"publish {p.encode('latin-1').hex()}")
    first.count(lambda e: e.get("event") == "published", CHAIN_MESSAGES + REJECTED, "publications")
    flush(first, [middle, last])
    top.stop_all()
    delivered = received(middle, first)
    forwarded = received(last, first)
    expect(sorted(forwarded) == sorted(delivered),
           f"js2 got {len(forwarded)} messages, ours delivered {len(delivered)}")
    expect(len(set(forwarded)) == len(forwarded), "js2 got a message twice")
    expect(set(delivered) <= set(payloads), "ours delivered a rejected message")
    expect(all(m.get("from") == first.peer_id for m in last.messages()),
           "js2 got messages that js1 did not author")
    expect(not first.messages(), "messages came back to their sender")
    # One copy per delivered message (markers included), to js2 alone.
    copies = middle.counter("libp2p_pubsub_broadcast_messages", "generic")
    delivered_all = len(middle.messages())
    expect(copies == delivered_all,
           f"ours broadcast {copies} message copies for {delivered_all} delivered messages")
    published = sum(1 for e in first.events if e.get("event") == "published")
    markers_lost = published - CHAIN_MESSAGES - REJECTED - (delivered_all - len(delivered))
    lost = CHAIN_MESSAGES - len(delivered) + markers_lost
    rejects = middle.counter("libp2p_pubsub_validation_failure")
    expect(REJECTED - MARKERS <= rejects <= REJECTED,
           f"ours rejected {rejects} messages, not the {REJECTED} with the rejected prefix")
    check_short_seqno_drops(middle, published, lost + REJECTED - rejects)


# ---- a raw frame of a tampered message ----

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58decode(text):
    n = 0
    for c in text:
        n = n * 58 + B58.index(c)
    body = n.to_bytes((n.bit_length() + 7) // 8, "big") if n else b""
    return b"\0" * (len(text) - len(text.lstrip("1"))) + body


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def field(number, value):
    return varint(number << 3 | 2) + varint(len(value)) + value


def message_bytes(event, flip=False):
    signature = bytearray.fromhex(event["signature"])
    if flip:
        signature[len(signature) // 2] ^= 0x01
    return (field(1, b58decode(event["from"])) + field(2, bytes.fromhex(event["data"])) +
            field(3, bytes.fromhex(event["seqno"])) + field(4, event["topic"].encode()) +
            field(5, bytes(signature)) + field(6, bytes.fromhex(event["key"])))


def run_tampered(top, s):
    # Two messages signed by the JavaScript peer, seen by a node of ours that
    # is not the one under test.
    harvester = top.start("harvester", "ravo")
    signer = top.start("js", "js", dial=[harvester.address])
    subscribed(harvester, signer)
    subscribed(signer, harvester)
    # A few of each, since ours drops a message with a short sequence number.
    publish(signer, [f"{kind} {i}" for kind in ("tampered", "genuine") for i in range(3)], 1)
    flush(signer, [harvester])
    top.stop_all()
    by_kind = {}
    for m in harvester.messages():
        by_kind.setdefault(bytes.fromhex(m["data"]).decode().split(" ")[0], m)
    expect("tampered" in by_kind and "genuine" in by_kind, "no js message reached the harvester")

    # One frame: the tampered message first, then the genuine one, whose
    # delivery shows that the frame was processed.
    tested = top.start("tested", "ravo")
    scripted = top.start("scripted", "ravo", dial=[tested.address])
    subscribed(tested, scripted)
    frame = field(2, message_bytes(by_kind["tampered"], flip=True)) + \
        field(2, message_bytes(by_kind["genuine"]))
    scripted.command(f"frame {frame.hex()}")
    tested.wait_for(lambda e: e.get("event") == "message", "the genuine message")
    top.stop_all()
    datas = [bytes.fromhex(m["data"]).decode() for m in tested.messages()]
    expect(datas == [bytes.fromhex(by_kind["genuine"]["data"]).decode()],
           f"the tested node delivered {datas}, not the genuine message alone")
    expect(tested.messages()[0]["from"] == signer.peer_id, "the genuine message lost its author")
    expect(tested.counter("libp2p_pubsub_sig_verify_failure") == 1 and
           tested.counter("libp2p_pubsub_sig_verify_success") == 1,
           "the tampered signature was not counted as the one failure")


# ---- gossipsub ----
#
# The gossip routers run as the node's relay does: unsigned, so a message
# carries only its data and topic and is told apart by its data, which each
# sender prefixes with its name.


def gossip_subscribed(peer, other):
    peer.wait_for(lambda e: e.get("event") == "subscribed" and e.get("peer") == other.peer_id and
                  e.get("topic") == GOSSIP_TOPIC, f"subscription of {other.name}")


def mesh_holds(peer, other, timeout=LINE_TIMEOUT):
    return peer.wait_for(lambda e: e.get("event") == "mesh" and other.peer_id in e["peers"],
                         f"{other.name} in its mesh", timeout)


def gossip_data(receiver, prefix):
    return [bytes.fromhex(m["data"]).decode("latin-1") for m in receiver.messages()
            if bytes.fromhex(m["data"]).decode("latin-1").startswith(prefix)]


def data_of(event):
    return bytes.fromhex(event["data"]).decode("latin-1")


def gossip_flush(sender, receivers, text=data_of):
    """Publishes markers of the sender until one reaches every receiver;
    `text` reads what a message event carries."""
    for k in range(MARKERS):
        marker = f"{sender.name} marker {k}"
        sender.command(f"publish {marker.encode().hex()}")
        try:
            for r in receivers:
                r.wait_for(lambda e: e.get("event") == "message" and text(e) == marker, marker,
                           FLUSH_TIMEOUT)
            return
        except Failure:
            continue
    raise Failure(f"none of {MARKERS} markers of {sender.name} arrived")


def run_gossip_exchange(top, s):
    listener = top.start("listener", s.listener, router="gossipsub")
    dialer = top.start("dialer", s.dialer, dial=[listener.address], router="gossipsub")
    gossip_subscribed(listener, dialer)
    gossip_subscribed(dialer, listener)
    # (a) Both meshes within three heartbeats of the subscriptions.
    started = time.monotonic()
    for a, b in ((listener, dialer), (dialer, listener)):
        mesh_holds(a, b, max(0.1, 3 * HEARTBEAT - (time.monotonic() - started)))
    # (b) 100 messages each way, once each, carrying nothing but data and topic.
    sent = {}
    for sender, receiver in ((listener, dialer), (dialer, listener)):
        sent[sender.name] = [f"{sender.name} {i}" for i in range(MESSAGES)]
        publish(sender, sent[sender.name], 1)
        gossip_flush(sender, [receiver])
    top.stop_all()
    for receiver, sender in ((listener, dialer), (dialer, listener)):
        got = [d for d in gossip_data(receiver, sender.name + " ") if "marker" not in d]
        expect(sorted(got) == sorted(sent[sender.name]),
               f"{receiver.name} got {len(got)} of the {MESSAGES} messages of {sender.name}, "
               f"{len(got) - len(set(got))} twice")
        bare = all(m.get("topic") == GOSSIP_TOPIC and m.get("from") is None and
                   m.get("seqno") is None and m.get("signature") is None and m.get("key") is None
                   for m in receiver.messages())
        expect(bare, f"{receiver.name} got messages with a sender, seqno, signature or key")
        # Ours delivers its own messages once (triggerSelf); none comes back.
        own = gossip_data(sender, sender.name + " ")
        expect(len(own) == len(set(own)), f"messages came back to {sender.name}")


def metrics_now(peer):
    """Ours prints its counters on demand; returns them."""
    lines = lambda: [e for e in peer.events if e.get("event") == "metrics"]
    n = len(lines())
    peer.command("metrics")
    peer.count(lambda e: e.get("event") == "metrics", n + 1, "metrics lines")
    return lines()[-1]["counters"]


def run_iwant(top, s):
    """A message that reaches js only through our IHAVE, js's IWANT and our
    answer: our mesh holds one peer, a second node of ours, so js's GRAFT is
    refused."""
    ours = top.start("ravo", "ravo", router="gossipsub",
                     extra=["--d", "1", "--dlow", "1", "--dhigh", "1", "--dout", "0"])
    second = top.start("second", "ravo", dial=[ours.address], router="gossipsub")
    gossip_subscribed(ours, second)
    mesh_holds(ours, second)
    mesh_holds(second, ours)
    js = top.start("js", "js", dial=[ours.address], router="gossipsub")
    gossip_subscribed(ours, js)
    gossip_subscribed(js, ours)
    publish(second, ["second recovered"], 1)
    js.wait_for(lambda e: e.get("event") == "message" and
                bytes.fromhex(e["data"]).decode() == "second recovered", "the recovered message")
    # js grafts on a heartbeat of its own, which may come after the recovery.
    deadline = time.monotonic() + LINE_TIMEOUT
    while metrics_now(ours).get("libp2p_pubsub_broadcast_prune", {}).get("generic", 0) < 1:
        expect(time.monotonic() < deadline, f"ours refused no GRAFT within {LINE_TIMEOUT} s")
        time.sleep(0.2)
    top.stop_all()
    expect(not any(e.get("event") == "mesh" and js.peer_id in e["peers"] for e in ours.events),
           "js got into our mesh")
    correct = ours.counter("libp2p_gossipsub_received_iwants", "correct")
    expect(correct == 1, f"ours answered {correct} IWANT ids, not 1")
    expect(ours.counter("libp2p_pubsub_broadcast_prune", "generic") >= 1,
           "ours refused no GRAFT")


REJECTED_FOR_SCORE = 30


def run_bad_score(top, s):
    """js1's messages are rejected until its score falls below the graylist
    threshold and ours disconnects it; js2's pass and it stays."""
    ours = top.start("ravo", "ravo", router="gossipsub", extra=["--reject-prefix", REJECT_PREFIX])
    js1 = top.start("js1", "js", dial=[ours.address], router="gossipsub")
    js2 = top.start("js2", "js", dial=[ours.address], router="gossipsub")
    for a, b in ((ours, js1), (ours, js2), (js1, ours), (js2, ours)):
        gossip_subscribed(a, b)
    mesh_holds(ours, js1)
    prefix = bytes.fromhex(REJECT_PREFIX).decode("latin-1")
    for i in range(REJECTED_FOR_SCORE):
        js1.command(f"publish {(prefix + f'js1 rejected {i}').encode('latin-1').hex()}")
    js1.count(lambda e: e.get("event") == "published", REJECTED_FOR_SCORE, "publications")
    # Scores are updated every 12 s: js1 leaves our mesh when it is dropped.
    ours.wait_for(lambda e: e.get("event") == "mesh" and js1.peer_id not in e["peers"] and
                  js2.peer_id in e["peers"], "a mesh without js1", 40)
    publish(js2, ["js2 still here"], 1)
    ours.wait_for(lambda e: e.get("event") == "message" and
                  bytes.fromhex(e["data"]).decode() == "js2 still here", "js2's message")
    top.stop_all()
    dropped = ours.counter("libp2p_gossipsub_bad_score_disconnection", "unknown")
    expect(dropped == 1, f"ours disconnected {dropped:g} peers for their score, not js1 alone")
    expect(not gossip_data(ours, prefix), "ours delivered a rejected message")
    last_mesh = [e for e in ours.events if e.get("event") == "mesh"][-1]
    expect(js2.peer_id in last_mesh["peers"], "js2 left our mesh")


# ---- relay ----
#
# Our relay router against js gossipsub whose data is the node's message
# record, encoded and decoded by protobufjs. Messages are told apart by their
# payload; the runner computes each message's hash itself from the fields the
# other side saw.

RELAY_ID = "/jiv/ravo/relay/2.0.0"
GOSSIP_ID = "/meshsub/1.2.0"


def message_hash(topic, fields):
    stamp = (int(fields["timestamp"]) & (1 << 64) - 1).to_bytes(8, "big")
    return "0x" + hashlib.sha256(topic.encode() + bytes.fromhex(fields["payload"]) +
                                 fields["contentTopic"].encode() + bytes.fromhex(fields["meta"]) +
                                 stamp).hexdigest()


def payload_of(event):
    return bytes.fromhex(event.get("payload", "")).decode("latin-1")


def relay_messages(peer, prefix):
    return [m for m in peer.messages() if payload_of(m).startswith(prefix)]


def our_stream_protocol(ours, other):
    """The protocol of our stream to `other`, once it is in our mesh with one."""
    event = ours.wait_for(lambda e: e.get("event") == "mesh" and other.peer_id in e["peers"] and
                          e["protocols"][e["peers"].index(other.peer_id)] != "",
                          f"a stream to {other.name}")
    return event["protocols"][event["peers"].index(other.peer_id)]


def run_relay_exchange(top, s):
    listener = top.start("listener", s.listener, router="relay")
    dialer = top.start("dialer", s.dialer, dial=[listener.address], router="relay")
    ours, js = (listener, dialer) if s.listener == "ravo" else (dialer, listener)
    gossip_subscribed(listener, dialer)
    gossip_subscribed(dialer, listener)
    started = time.monotonic()
    for a, b in ((listener, dialer), (dialer, listener)):
        mesh_holds(a, b, max(0.1, 3 * HEARTBEAT - (time.monotonic() - started)))
    # js knows only the gossipsub ids: it refuses ours, and the next one serves.
    proto = our_stream_protocol(ours, js)
    expect(proto == GOSSIP_ID, f"our stream to js runs {proto!r}, not {GOSSIP_ID} after {RELAY_ID}")
    for sender, receiver in ((listener, dialer), (dialer, listener)):
        publish(sender, [f"{sender.name} {i}" for i in range(MESSAGES)], 1)
        gossip_flush(sender, [receiver], payload_of)
    top.stop_all()
    for receiver, sender in ((listener, dialer), (dialer, listener)):
        sent = {payload_of(e): e for e in sender.events
                if e.get("event") == "published" and payload_of(e).startswith(sender.name + " ") and
                "marker" not in payload_of(e)}
        got = [m for m in relay_messages(receiver, sender.name + " ") if "marker" not in payload_of(m)]
        payloads = [payload_of(m) for m in got]
        expect(sorted(payloads) == sorted(sent),
               f"{receiver.name} got {len(payloads)} of the {MESSAGES} messages of {sender.name}, "
               f"{len(payloads) - len(set(payloads))} twice")
        for m in got:
            expect(m["topic"] == GOSSIP_TOPIC and m["contentTopic"] == sent[payload_of(m)]["contentTopic"]
                   and int(m["timestamp"]) == int(sent[payload_of(m)]["timestamp"]),
                   f"{receiver.name} decoded {m} unlike what {sender.name} sent")
            # Ours prints the hash it computed: the runner's must agree; js
            # prints none, so ours's published hash must be the runner's.
            theirs = m.get("hash") or sent[payload_of(m)].get("hash")
            expect(theirs == message_hash(GOSSIP_TOPIC, m),
                   f"hash {theirs} of {payload_of(m)!r} is not the runner's")
        own = [payload_of(m) for m in relay_messages(sender, sender.name + " ")]
        expect(len(own) == len(set(own)), f"messages came back to {sender.name}")


def run_relay_non_ravo(top, s):
    """js1's data that is no Ravo message is rejected by ours, never delivered
    and never forwarded to js2; a genuine one passes."""
    ours = top.start("ravo", "ravo", router="relay")
    js1 = top.start("js1", "js", dial=[ours.address], router="relay")
    js2 = top.start("js2", "js", dial=[ours.address], router="relay")
    for a, b in ((ours, js1), (ours, js2), (js1, ours), (js2, ours)):
        gossip_subscribed(a, b)
    mesh_holds(ours, js1)
    mesh_holds(ours, js2)
    for text in (b"not a ravo message", b"\x0a\x03abc"):
        js1.command(f"raw {text.hex()}")
    js1.count(lambda e: e.get("event") == "published", 2, "publications")
    gossip_flush(js1, [ours, js2], payload_of)
    top.stop_all()
    expect(all("undecodable" not in m for m in js2.messages()), "js2 got data that is no message")
    expect(all(payload_of(m).startswith("js1 marker") for m in ours.messages()),
           "ours delivered something else than js1's markers")
    rejected = ours.counter("libp2p_pubsub_validation_failure")
    expect(rejected == 2, f"ours rejected {rejected:g} messages, not the 2 that are no message")


# The relay's largest message in the large scenario, 8192KiB, and the payload
# each side sends under it.
LARGE_MAX = 8192 * 1024
LARGE_PAYLOAD = 7_500_000


def large_payload(seed):
    """LARGE_PAYLOAD bytes that differ for each seed and along their length."""
    out = bytearray()
    block = seed.encode()
    while len(out) < LARGE_PAYLOAD:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:LARGE_PAYLOAD])


def run_relay_large(top, s):
    """One message of 7.5 MB each way between our relay and js, both with a
    largest message of 8192KiB: each arrives once and whole, and a small one
    after it still passes."""
    size = ["--max-message-size", str(LARGE_MAX)]
    ours = top.start("ravo", "ravo", router="relay", extra=size)
    js = top.start("js", "js", dial=[ours.address], router="relay", extra=size)
    gossip_subscribed(ours, js)
    gossip_subscribed(js, ours)
    mesh_holds(ours, js)
    mesh_holds(js, ours)
    def whole(event, digest):
        return (event.get("event") == "message" and
                len(event.get("payload", "")) == 2 * LARGE_PAYLOAD and
                hashlib.sha256(bytes.fromhex(event["payload"])).hexdigest() == digest)

    digests = {}
    for sender, receiver in ((js, ours), (ours, js)):
        payload = large_payload(sender.name)
        before = sum(1 for e in sender.events if e.get("event") == "published")
        sender.command(f"publish {payload.hex()}")
        sender.count(lambda e: e.get("event") == "published", before + 1, "publications")
        digests[sender.name] = hashlib.sha256(payload).hexdigest()
        receiver.wait_for(lambda e: whole(e, digests[sender.name]),
                          f"the 7.5 MB message of {sender.name}", 60)
        gossip_flush(sender, [receiver], payload_of)
    top.stop_all()
    for receiver, sender in ((ours, js), (js, ours)):
        got = sum(1 for m in receiver.messages() if whole(m, digests[sender.name]))
        expect(got == 1, f"{receiver.name} got the large message of {sender.name} {got} times")


RUNNERS = {"exchange": run_exchange, "chain": run_chain, "tampered": run_tampered,
           "gossip-exchange": run_gossip_exchange, "iwant": run_iwant, "bad-score": run_bad_score,
           "relay-exchange": run_relay_exchange, "relay-non-ravo": run_relay_non_ravo,
           "relay-large": run_relay_large}


def run(s, commands):
    return run_interop.run_group("ravo-pubsub-", lambda tmp: Topology(commands, s.key, tmp),
                                 lambda top: RUNNERS[s.kind](top, s))


def main():
    # Every scenario runs the JavaScript peer, the tampered ones as the signer.
    return run_interop.package_main(__doc__, HERE, JS_PEER, "ravo_test_peer", scenario_table(),
                                    lambda s: {"js", s.listener, s.dialer}, run)


if __name__ == "__main__":
    sys.exit(main())
