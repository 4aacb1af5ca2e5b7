#!/usr/bin/env python3
"""Runs one discovery interop scenario: a few discovery nodes on their own
127.0.0.N, each either the JavaScript peer (discv5_peer.mjs, @chainsafe/discv5)
or ours (ravo_discv5_peer), with the same command line and answer lines. The
runner sends one command at a time and checks each answer.

  run_discv5.py --list                                  scenario names and time limits
  run_discv5.py --scenario NAME --ravo PATH [--node N]  run one scenario

Exit status: 0 passed, 1 failed, 77 skipped (ravo_discv5_peer not built yet).
"""

import dataclasses
import json
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The suite's runner, one directory up: its helpers serve here too.
sys.path.insert(0, os.path.dirname(HERE))
import run_interop  # noqa: E402
from run_interop import Failure, expect  # noqa: E402

JS_PEER = os.path.join(HERE, "discv5_peer.mjs")
# The independent implementation speaks the standard id only.
PROTOCOL_ID = "discv5"
LINE_TIMEOUT = 30
# Lookups toward the nodes not met yet, after the first random one.
LOOKUP_ROUNDS = 10
LOOKUP_DEADLINE = 60
KINDS = ["ravo", "js"]


@dataclasses.dataclass(frozen=True)
class Scenario:
    name: str
    kind: str  # "ping", "findnode", "lookup" or "enr"
    first: str  # "js" or "ravo": the initiator, the asker, the reader
    second: str  # the recipient, the answerer, the record's maker
    seconds: int


def scenario_table():
    table = []
    for first in KINDS:
        for second in KINDS:
            table.append(Scenario(f"ping.{first}-pings-{second}", "ping", first, second, 30))
            table.append(Scenario(f"findnode.{first}-asks-{second}", "findnode", first, second, 60))
            if first != second:
                table.append(Scenario(f"enr.{first}-reads-{second}", "enr", first, second, 30))
    table.append(Scenario("lookup.two-js-two-ravo", "lookup", "js", "ravo", 120))
    return table


def free_udp_port(ip):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((ip, 0))
        return s.getsockname()[1]


def log_distance(a, b):
    return (int(a, 16) ^ int(b, 16)).bit_length()


class Peer(run_interop.Child):
    """One running discovery node: its record, its stdin and its answers."""

    def __init__(self, name, cmd, ip, tmp, bootstrap=()):
        self.ip = ip
        self.port = free_udp_port(ip)
        args = ["--bind", f"{ip}:{self.port}", "--protocol-id", PROTOCOL_ID]
        for enr in bootstrap:
            args += ["--bootstrap", enr]
        with open(os.path.join(tmp, f"{name}.stderr"), "w") as log:
            super().__init__(name, cmd + args, log)
        line = self.next_line(LINE_TIMEOUT, "record")
        expect(line.startswith("enr:"), f"{name} printed {line!r}, not its record")
        self.enr = line
        self.record = None  # as its own side reads it; see `describe`

    def ask(self, command, timeout=LINE_TIMEOUT):
        """Sends one command and returns its answer, which must be ok."""
        self.send(command)
        verb = command.split(" ")[0]
        line = self.next_line(timeout, f"answer to {verb}")
        try:
            answer = json.loads(line)
        except json.JSONDecodeError:
            raise Failure(f"{self.name} printed a line that is not JSON: {line!r}")
        expect(answer.get("ok") is True, f"{self.name}: {verb} failed: {answer.get('error')}")
        return answer

    def describe(self):
        """Its own record, decoded by its own side."""
        self.record = self.ask(f"decode {self.enr}")["record"]
        expect(self.record["enr"] == self.enr and self.record["ip"] == self.ip and
               self.record["udp"] == self.port,
               f"{self.name}'s record {self.record} does not announce {self.ip}:{self.port}")
        return self

    def stop(self):
        status = self.close_and_wait()
        expect(status == 0, f"{self.name} exited {status}")


class Network(run_interop.Group):
    """The scenario's nodes; each on its own 127.0.0.N, from 127.0.0.2 up."""

    def start(self, name, kind, bootstrap=()):
        ip = f"127.0.0.{len(self.peers) + 2}"
        peer = Peer(name, self.commands[kind], ip, self.tmp, bootstrap)
        self.peers.append(peer)
        return peer.describe()


def expect_record(got, peer, what):
    """`got` is `peer`'s record, byte for byte, with the same id and fields."""
    expect(got == peer.record, f"{what}: {got} is not {peer.name}'s record {peer.record}")


def ids(records):
    return {r["nodeId"] for r in records}


def wait_table(peer, cond, what):
    """Asks for the table until `cond` holds of its node ids."""
    deadline = time.monotonic() + LINE_TIMEOUT
    while not cond(ids(peer.ask("table")["records"])):
        expect(time.monotonic() < deadline, f"{peer.name}'s table never held {what}")
        time.sleep(0.2)


def run_ping(net, s):
    a = net.start("initiator", s.first)
    b = net.start("recipient", s.second)
    # No session yet: the first PING goes through the whole handshake, with
    # the initiator's side starting it. The second goes the other way over the
    # session it left.
    for src, dst in ((a, b), (b, a)):
        pong = src.ask(f"ping {dst.enr}")
        expect(pong["enrSeq"] == dst.record["seq"],
               f"{dst.name} answered enr-seq {pong['enrSeq']}, its record has {dst.record['seq']}")
        expect((pong["ip"], pong["port"]) == (src.ip, src.port),
               f"{dst.name} saw {src.name} at {pong['ip']}:{pong['port']}, "
               f"not {src.ip}:{src.port}")


def run_findnode(net, s):
    asker = net.start("asker", s.first)
    answerer = net.start("answerer", s.second)
    third = net.start("third", s.first)
    # The answerer meets the third node: a record in its table that answered.
    answerer.ask(f"add {third.enr}")
    answerer.ask(f"ping {third.enr}")
    wait_table(answerer, lambda t: third.record["nodeId"] in t, f"{third.name}")

    own = asker.ask(f"findnode {answerer.enr} 0")["records"]
    expect(len(own) == 1, f"FINDNODE [0] gave {len(own)} records")
    expect_record(own[0], answerer, "FINDNODE [0]")

    d = log_distance(answerer.record["nodeId"], third.record["nodeId"])
    found = asker.ask(f"findnode {answerer.enr} {d}")["records"]
    match = [r for r in found if r["nodeId"] == third.record["nodeId"]]
    expect(match, f"FINDNODE [{d}] gave {len(found)} records, none of {third.name}")
    expect_record(match[0], third, f"FINDNODE [{d}]")
    expect(all(log_distance(answerer.record["nodeId"], r["nodeId"]) == d for r in found),
           f"FINDNODE [{d}] gave records at other distances")


def run_lookup(net, s):
    boot = net.start("js1", "js")
    nodes = [boot, net.start("js2", "js", [boot.enr]), net.start("ravo1", "ravo", [boot.enr]),
             net.start("ravo2", "ravo", [boot.enr])]
    kind = {p.name: p.name[:-1] for p in nodes}
    # The JavaScript side's lookup over an empty table waits out its whole
    # lookup timeout, so the tables are filled first: every other node holds
    # the bootstrap node (ours at once, js2 by adding it), and the bootstrap
    # node holds ours once they have queried it. It learns js2 only from js2's
    # first lookup, so the lookups run js1, js2, then ours.
    for p in nodes[1:]:
        wait_table(p, lambda t: boot.record["nodeId"] in t, boot.name)
    ours = {q.record["nodeId"] for q in nodes[2:]}
    wait_table(boot, lambda t: ours <= t, "ravo1 and ravo2")
    # Each node runs one random lookup, then looks up toward each node of the
    # other side that it has not met yet. Random lookups alone ask only the
    # distances around their random targets, so a node that lies close to the
    # one node that knows it is met by chance only (100 random lookups missed
    # one about once in twenty runs); a lookup toward it asks its very
    # distance.
    names = {q.record["nodeId"]: q.name for q in nodes}
    for p in nodes:
        others = {q.record["nodeId"]: q for q in nodes if kind[q.name] != kind[p.name]}
        met = {r["nodeId"]: r for r in p.ask("lookup", timeout=LOOKUP_DEADLINE)["records"]}
        for rounds in range(LOOKUP_ROUNDS):
            missing = [i for i in others if i not in met]
            if not missing:
                break
            for r in p.ask(f"lookup {missing[0]}", timeout=LOOKUP_DEADLINE)["records"]:
                met[r["nodeId"]] = r
        else:
            tables = {q.name: sorted(names.get(i, i) for i in ids(q.ask("table")["records"]))
                      for q in nodes}
            raise Failure(f"{p.name}'s lookups met {sorted(names.get(i, i) for i in met)} "
                          f"but not all of {sorted(o.name for o in others.values())}; "
                          f"tables: {tables}")
        for node_id, q in others.items():
            expect_record(met[node_id], q, f"{p.name}'s lookup")


def run_enr(net, s):
    # The maker reads its own record (`describe`); the reader must read the
    # same record out of the text form (and the JavaScript side also out of
    # the bytes).
    maker = net.start("maker", s.second)
    reader = net.start("reader", s.first)
    expect_record(reader.ask(f"decode {maker.enr}")["record"], maker, f"{reader.name}'s reading")


RUNNERS = {"ping": run_ping, "findnode": run_findnode, "lookup": run_lookup, "enr": run_enr}


def run(s, commands):
    return run_interop.run_group("ravo-discv5-", lambda tmp: Network(commands, tmp),
                                 lambda net: RUNNERS[s.kind](net, s))


def main():
    return run_interop.package_main(__doc__, HERE, JS_PEER, "ravo_discv5_peer", scenario_table(),
                                    lambda s: {s.first, s.second}, run)


if __name__ == "__main__":
    sys.exit(main())
