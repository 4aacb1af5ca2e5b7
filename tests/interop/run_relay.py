#!/usr/bin/env python3
"""Runs one circuit relay interop scenario: a relay, a peer that reserves a
slot on it and peers that dial the reserved one through the relay, each either
the JavaScript peer (js_peer.mjs with @libp2p/circuit-relay-v2) or ours
(ravo_test_peer), both in circuit mode: the same flags, event lines and stdin
commands (see the head of either program). The runner waits on the peers'
lines, never on fixed sleeps.

  run_relay.py --list                                  scenario names and time limits
  run_relay.py --scenario NAME --ravo PATH [--node N]  run one scenario

Exit status: 0 passed, 1 failed, 77 skipped (ravo_test_peer not built yet).
"""

import dataclasses
import json
import os
import queue
import sys
import time

import run_interop
from run_interop import Failure, expect

HERE = os.path.dirname(os.path.abspath(__file__))
JS_PEER = os.path.join(HERE, "js_peer.mjs")

LINE_TIMEOUT = 30
LISTEN = "/ip4/127.0.0.1/tcp/0"
# The node's circuit limits, which our relay announces by default.
NODE_DURATION = 120
NODE_DATA = 131072
# Limits of a js relay set apart from both defaults, so that the ones our
# client reports can only have come from it.
JS_RELAY_DURATION = 90
JS_RELAY_DATA = 300000
SMALL_ECHO = 1000
# Past the data limit in each direction, with the stack's framing on top.
LARGE_ECHO = 2 * NODE_DATA
SHORT_DURATION = 5
PER_PEER = 16


class Peer(run_interop.Child):
    """One running peer: its address, its event lines in order, its stdin."""

    def __init__(self, name, cmd, tmp):
        with open(os.path.join(tmp, f"{name}.stderr"), "w") as log:
            super().__init__(name, cmd, log)
        self.events = []
        self.ended = False
        self.address = self.next_line(LINE_TIMEOUT, "address")
        expect(self.address.startswith(("/ip4/127.0.0.1/tcp/", "/p2p/")) and
               "/p2p/" in self.address,
               f"{name} address {self.address!r} is not /ip4/127.0.0.1/tcp/PORT/p2p/ID or /p2p/ID")
        self.peer_id = self.address.split("/p2p/")[-1]

    def wait_for(self, pred, what, timeout=LINE_TIMEOUT):
        """The first event, kept or new, that satisfies `pred`."""
        deadline = time.monotonic() + timeout
        for event in self.events:
            if pred(event):
                return event
        while not self.ended:
            left = deadline - time.monotonic()
            expect(left > 0, f"{self.name}: no {what} within {timeout} s")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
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
        raise Failure(f"{self.name} ended ({self.proc.wait()}) before {what}")

    def event(self, name, timeout=LINE_TIMEOUT, **fields):
        """The first event `name` with those fields; an answer is taken once."""
        def match(e):
            return e.get("event") == name and not e.get("_taken") and \
                all(e.get(k) == v for k, v in fields.items())
        e = self.wait_for(match, f"{name} {fields or ''}".strip(), timeout)
        e["_taken"] = True
        return e

    def ask(self, command, answer, timeout=LINE_TIMEOUT):
        self.send(command)
        return self.event(answer, timeout)

    def stop(self):
        status = self.close_and_wait()
        expect(status == 0, f"{self.name} exited {status}")


class Circuit(run_interop.Group):
    def start(self, name, impl, *flags, listen=False):
        """A peer in circuit mode; only a relay listens, so that the others can
        reach each other through it alone (js peers dial a direct address as
        soon as identify gives them one)."""
        cmd = self.commands[impl] + (["--listen", LISTEN] if listen else []) + list(flags)
        peer = Peer(name, cmd, self.tmp)
        self.peers.append(peer)
        return peer

    def reserve(self, name, impl, relay):
        """A peer with a reservation on `relay`, and its reservation line."""
        peer = self.start(name, impl, "--reserve", relay.address)
        rsvp = peer.event("reservation")
        expect(rsvp.get("relay") == relay.peer_id, f"{name} reserved on {rsvp.get('relay')}")
        addr = rsvp.get("circuitAddr", "")
        expect(addr.startswith(relay.address + "/p2p-circuit") and "/p2p/" + peer.peer_id in addr,
               f"{name}'s circuit address {addr!r} is not through {relay.address}")
        return peer, rsvp


# What each side runs as a relay: its flags, and the limits it puts on circuits.
RELAYS = {
    "ravo": (["--relay"], NODE_DURATION, NODE_DATA),
    # Our client relaying for others.
    "ravo-hop": (["--relay-client", "--can-hop"], NODE_DURATION, NODE_DATA),
    # Seen from outside: the js relay announces its duration limit, which it
    # keeps in milliseconds, as that many seconds.
    "js": (["--relay", "--relay-duration", str(JS_RELAY_DURATION),
            "--relay-data", str(JS_RELAY_DATA)], JS_RELAY_DURATION * 1000, JS_RELAY_DATA),
}


def impl_of(kind):
    return kind.split("-")[0]


def start_relay(c, kind, *extra):
    flags, _, _ = RELAYS[kind]
    return c.start("relay", impl_of(kind), *(flags + list(extra)), listen=True)


def wait_status(relay, pred, what, timeout=LINE_TIMEOUT):
    """Asks our relay for its counts until they satisfy `pred`."""
    deadline = time.monotonic() + timeout
    while True:
        status = relay.ask("status", "status")
        if pred(status):
            return status
        expect(time.monotonic() < deadline, f"our relay: no {what} within {timeout} s: {status}")
        time.sleep(0.2)


def dial_through(dialer, target_addr, target):
    """Dials the circuit address, pings over it and checks it is relayed."""
    d = dialer.ask(f"dial {target_addr}", "dialled")
    expect(d.get("ok") is True, f"{dialer.name} could not dial {target_addr}: {d}")
    expect(d.get("peer") == target.peer_id, f"{dialer.name} reached {d.get('peer')}")
    expect(d.get("relayed") is True, f"{dialer.name}'s connection is not relayed: {d}")
    return d


def run_exchange(c, s):
    """A peer reserves, another dials it through the relay, pings and echoes,
    and the destination echoes back; the destination sees the relayed connection with the relay's
    limits."""
    relay = start_relay(c, s.relay)
    _, duration, data = RELAYS[s.relay]
    dest, rsvp = c.reserve("dest", s.dest, relay)
    if s.dest == "ravo":
        expect(rsvp.get("voucher") is True, f"no voucher in {rsvp}")
        expect((rsvp.get("limitDuration"), rsvp.get("limitData")) == (duration, data),
               f"the reservation's limits are not the relay's {duration} s, {data} bytes: {rsvp}")
    src = c.start("src", s.src, "--relay-client")
    dial_through(src, rsvp["circuitAddr"], dest)
    seen = dest.event("connected", peer=src.peer_id, relayed=True)
    # js gives what is left of the limits, after the connection's handshakes.
    got_duration, got_data = seen.get("limitDuration", 0), seen.get("limitData", 0)
    expect(duration - 5 <= got_duration <= duration and data - 8192 <= got_data <= data,
           f"the destination's connection does not carry the relay's limits "
           f"({duration} s, {data} bytes): {seen}")
    for peer, other in ((src, dest), (dest, src)):
        e = peer.ask(f"echo {other.peer_id} {SMALL_ECHO}", "echoed")
        expect(e.get("ok") is True, f"{peer.name} echo failed: {e}")
    if impl_of(s.relay) == "ravo":
        status = relay.ask("status", "status")
        expect(status.get("circuits") == 1 and status.get("reservations") == 1,
               f"our relay does not hold one circuit and one reservation: {status}")


def run_data_limit(c, s):
    """An echo past the data limit ends the circuit; a new circuit works and
    the relay holds one circuit again, not two."""
    relay = start_relay(c, s.relay)
    dest, rsvp = c.reserve("dest", s.dest, relay)
    src = c.start("src", s.src, "--relay-client")
    dial_through(src, rsvp["circuitAddr"], dest)
    e = src.ask(f"echo {dest.peer_id} {LARGE_ECHO}", "echoed", timeout=60)
    expect(e.get("ok") is False, f"{LARGE_ECHO} bytes went through a {NODE_DATA}-byte circuit")
    src.event("disconnected", peer=dest.peer_id)
    dial_through(src, rsvp["circuitAddr"], dest)
    e = src.ask(f"echo {dest.peer_id} {SMALL_ECHO}", "echoed")
    expect(e.get("ok") is True, f"echo over the new circuit failed: {e}")
    wait_status(relay, lambda st: st.get("circuits") == 1, "single circuit left")


def run_duration(c, s):
    """With a 5 s duration limit the circuit ends about 5 s after it opened."""
    relay = start_relay(c, s.relay, "--relay-duration", str(SHORT_DURATION))
    dest, rsvp = c.reserve("dest", s.dest, relay)
    src = c.start("src", s.src, "--relay-client")
    # The circuit starts after the dial is asked for and before it returns.
    asked = time.monotonic()
    dial_through(src, rsvp["circuitAddr"], dest)
    src.event("disconnected", timeout=SHORT_DURATION + LINE_TIMEOUT, peer=dest.peer_id)
    lived = time.monotonic() - asked
    print(f"the circuit ended {lived:.1f} s after the dial was asked for")
    expect(SHORT_DURATION - 0.5 <= lived < SHORT_DURATION + 5,
           f"the circuit ended {lived:.1f} s after the dial, not at {SHORT_DURATION} s")
    wait_status(relay, lambda st: st.get("circuits") == 0, "end of the circuit")


def run_per_peer(c, s):
    """Of 17 dialers reaching one reserved peer at once, 16 get through and the
    17th is refused with ResourceLimitExceeded; the relay holds 16 circuits."""
    # The dialers are peers of one js process: every one of them comes from
    # 127.0.0.1, which the relay would otherwise hold to its share of slots.
    relay = start_relay(c, s.relay, "--max-incoming-per-address", "0")
    dest, rsvp = c.reserve("dest", s.dest, relay)
    many = c.start("dialers", "js", "--relay-client")
    r = many.ask(f"dialmany {rsvp['circuitAddr']} {PER_PEER + 1}", "dialledMany", timeout=60)
    expect(r.get("ok") == PER_PEER and len(r.get("errors", [])) == 1,
           f"not {PER_PEER} of {PER_PEER + 1} dialers got through: {r}")
    expect("RESOURCE_LIMIT_EXCEEDED" in r["errors"][0],
           f"the refused dialer was not told ResourceLimitExceeded: {r['errors'][0]}")
    status = relay.ask("status", "status")
    expect(status.get("circuits") == PER_PEER, f"our relay holds {status} circuits")


@dataclasses.dataclass(frozen=True)
class Scenario:
    name: str
    seconds: int
    relay: str  # a key of RELAYS
    dest: str  # "js" or "ravo": reserves
    src: str  # dials the destination through the relay
    run: object


def scenario_table():
    table = []

    def add(kind, relay, dest, src, run, seconds=90):
        name = f"{kind}.{src}-via-{relay}-to-{dest}"
        table.append(Scenario(name, seconds, relay, dest, src, run))

    # Every pairing of the three roles that mixes the two implementations.
    for relay in RELAYS:
        for dest in ("js", "ravo"):
            for src in ("js", "ravo"):
                if {"js", "ravo"} <= {impl_of(relay), dest, src}:
                    add("exchange", relay, dest, src, run_exchange)
    # Our relay's limits on js peers.
    add("data-limit", "ravo", "js", "js", run_data_limit)
    add("duration", "ravo", "js", "js", run_duration)
    add("per-peer", "ravo", "js", "js", run_per_peer, 120)
    return table


def run(s, commands):
    def start(tmp):
        return Circuit(commands, tmp)
    return run_interop.run_group("ravo-relay-", start, lambda c: s.run(c, s))


def main():
    return run_interop.package_main(
        __doc__, HERE, JS_PEER, "ravo_test_peer", scenario_table(),
        lambda s: {impl_of(s.relay), s.dest, s.src, "js" if s.run is run_per_peer else s.src},
        run)


if __name__ == "__main__":
    sys.exit(main())
