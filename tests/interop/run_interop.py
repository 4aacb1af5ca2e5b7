#!/usr/bin/env python3
"""Runs one interop scenario: a listener peer and a dialer peer, each either the
JavaScript libp2p peer (js_peer.mjs) or ours (ravo_test_peer), with the same
command line and output contract.

The listener prints its /p2p/ address as its first stdout line and serves until
its stdin closes; the dialer prints one JSON line that this script checks
against what the listener said about itself.

  run_interop.py --list                      scenario names and time limits
  run_interop.py --scenario NAME --ravo PATH run one scenario of the table
  run_interop.py --listener CMD --dialer CMD [--muxer M] [--key K] [--mode M]
                                             run two arbitrary peer commands

Exit status: 0 passed, 1 failed, 77 skipped (ravo_test_peer not built yet;
under CI=true that fails too).
"""

import argparse
import dataclasses
import hashlib
import json
import os
import queue
import shlex
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import ci_support  # noqa: E402

JS_PEER = os.path.join(HERE, "js_peer.mjs")
NODE_MODULES = os.path.join(HERE, "node_modules")
# Written by scripts/test after `npm ci`: the hash of the lock file installed.
LOCK_STAMP = os.path.join(NODE_MODULES, ".ravo-lock-sha256")

MUXER_IDS = {"yamux": "/yamux/1.0.0", "mplex": "/mplex/6.7.0"}
# Both sides offer yamux first when no muxer is named.
DEFAULT_MUXER = "yamux"
# Identity-multihash peer ids of each key type start the same way in base58.
PEER_ID_PREFIX = {"ed25519": "12D3KooW", "secp256k1": "16Uiu2HA"}
REQUIRED_PROTOCOLS = ["/ipfs/id/1.0.0", "/ipfs/ping/1.0.0", "/echo/1.0.0"]
ECHO_STREAMS = 50
ECHO_SIZES = [1, 64 * 1024, 1024 * 1024]
IDLE_SECONDS = 35

# The stalled mode: before the dialer starts, STALLED_CONNECTIONS hostile
# connections to the listener stall in the ways below. They come from an address
# of their own (STALLED_SOURCE), as an attacker's would: the listener bounds the
# pending handshakes of each address, so an honest dialer that shared theirs
# would rightly wait with them. The dialer must still get through within
# STALLED_DIALER_LIMIT seconds, and the listener must close each stalled
# connection once its upgrade's time limit (UPGRADE_LIMIT) has passed, within
# CLOSE_MARGIN. The listener's connection limit is raised above them.
NOISE_PROPOSAL = b"\x13/multistream/1.0.0\n\x07/noise\n"
# Noise message 1: its length, then an ephemeral key (the X25519 base point).
NOISE_MESSAGE_1 = b"\x00\x20" + b"\x09" + bytes(31)
STALLS = [  # (connections, bytes sent before stalling)
    (70, b""),                                  # connects and sends nothing
    (10, b"\x13/multist"),                      # half the multistream header
    (10, NOISE_PROPOSAL + b"\x00\x20\x01\x02"),  # half of Noise message 1
    (10, NOISE_PROPOSAL + NOISE_MESSAGE_1),      # message 1, never message 3
]
STALLED_CONNECTIONS = sum(n for n, _ in STALLS)
STALLED_SOURCE = "127.0.0.2"
STALLED_DIALER_LIMIT = 10
UPGRADE_LIMIT = 30
CLOSE_MARGIN = 5

# What each mode adds to the dialer's command line, and to the listener's.
MODE_ARGS = {
    "basic": [],
    "echo": ["--echo-streams", str(ECHO_STREAMS)],
    "idle": ["--idle-seconds", str(IDLE_SECONDS)],
    "record": ["--check-record"],
    "stalled": [],
}
LISTENER_ARGS = {"stalled": ["--max-connections", str(2 * STALLED_CONNECTIONS)]}
# Seconds a dialer of each mode may take, and a listener to print its address
# and to exit once its stdin closes; what a mode needs besides.
DIALER_TIMEOUT = {"basic": 30, "echo": 60, "idle": IDLE_SECONDS + 30, "record": 30,
                  "stalled": 30}
EXTRA_TIME = {"stalled": UPGRADE_LIMIT + CLOSE_MARGIN}
ADDRESS_TIMEOUT = 30
STOP_TIMEOUT = 15


@dataclasses.dataclass(frozen=True)
class Scenario:
    name: str
    listener: str  # "js" or "ravo"
    dialer: str
    muxer: str | None  # None: both sides offer both
    key: str
    mode: str  # a key of MODE_ARGS


def scenario_table():
    impls = ["js", "ravo"]
    pairs = [(listener, dialer) for listener in impls for dialer in impls]
    # The extra modes are about meeting the other implementation; ravo against
    # itself is left to its own tests.
    mixed = [p for p in pairs if p != ("ravo", "ravo")]
    table = []

    def add(mode, listener, dialer, muxer, key):
        name = f"{mode}.{dialer}-dials-{listener}.{muxer or 'any'}.{key}"
        table.append(Scenario(name, listener, dialer, muxer, key, mode))

    for listener, dialer in pairs:
        for muxer in MUXER_IDS:
            for key in PEER_ID_PREFIX:
                add("basic", listener, dialer, muxer, key)
    for listener, dialer in mixed:
        for muxer in MUXER_IDS:
            add("echo", listener, dialer, muxer, "ed25519")
            add("idle", listener, dialer, muxer, "ed25519")
        for key in PEER_ID_PREFIX:
            add("record", listener, dialer, None, key)
    # Our listener under stalling connections, with an honest dialer of ours and
    # one of the other implementation.
    for dialer in impls:
        add("stalled", "ravo", dialer, None, "ed25519")
    return table


class Failure(Exception):
    pass


def strip_peer(addr):
    return addr.split("/p2p/")[0]


def read_lines(stream, lines):
    """Feeds a child's stdout into a queue and keeps draining it, so that a
    chatty child never blocks on a full pipe."""
    for line in stream:
        lines.put(line.rstrip("\n"))
    lines.put(None)


def expect(cond, what):
    if not cond:
        raise Failure(what)


class Child:
    """A peer program run as a child: its stdout lines come through `lines`
    (None once it has closed; see read_lines), its stderr goes to `stderr` (an
    open file, or subprocess.PIPE for the caller to drain), and commands go to
    its stdin, whose end is the sign that the runner is done with it."""

    def __init__(self, name, cmd, stderr, env=None):
        self.name = name
        try:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=stderr, text=True, env=env)
        except OSError as e:
            raise Failure(f"cannot start {name} ({cmd[0]}): {e}")
        self.lines = queue.Queue()
        threading.Thread(target=read_lines, args=(self.proc.stdout, self.lines),
                         daemon=True).start()

    def next_line(self, timeout, what):
        """Its next stdout line, failing when it prints none within `timeout`
        seconds or ends first; `what` names the line in the failure."""
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise Failure(f"{self.name}: no {what} within {timeout} s")
        if line is None:
            raise Failure(f"{self.name} exited ({self.proc.wait()}) before its {what}")
        return line

    def send(self, line):
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise Failure(f"{self.name} stopped reading commands")

    def close_and_wait(self):
        """Closes its stdin and returns its exit status; kills it and fails
        when it has not exited within STOP_TIMEOUT seconds."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return self.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure(f"{self.name} did not exit within {STOP_TIMEOUT} s of its stdin closing")


class Listener(Child):
    def __init__(self, cmd, log, env=None):
        super().__init__("listener", cmd, log, env)

    def address(self):
        return self.next_line(ADDRESS_TIMEOUT, "address")


def check_address(addr, key, form=""):
    """The peer id of a listener address /ip4/127.0.0.1/tcp/PORT<form>/p2p/ID."""
    parts = addr.split("/")
    tail = form.split("/")[1:]
    n = len(tail)
    if len(parts) != 7 + n or parts[1:3] != ["ip4", "127.0.0.1"] or parts[3] != "tcp" \
            or parts[5:5 + n] != tail or parts[5 + n] != "p2p":
        raise Failure(f"listener address {addr!r} is not /ip4/127.0.0.1/tcp/PORT{form}/p2p/ID")
    peer_id = parts[6 + n]
    if key and not peer_id.startswith(PEER_ID_PREFIX[key]):
        raise Failure(f"listener peer id {peer_id} is not of a {key} key")
    return peer_id


def check_result(result, addr, peer_id, muxer, mode):
    """Raises Failure with the first thing in the dialer's JSON that is wrong."""
    def expect(cond, what):
        if not cond:
            raise Failure(f"{what}: {json.dumps(result)}")

    def has_addr(xs):
        return isinstance(xs, list) and all(isinstance(x, str) for x in xs) and \
            strip_peer(addr) in map(strip_peer, xs)

    def numbers(xs, n):
        return isinstance(xs, list) and len(xs) == n and all(
            isinstance(x, (int, float)) and not isinstance(x, bool) and x >= 0 for x in xs)

    expect(result.get("ok") is True, "dialer reported failure")
    expect(result.get("peerId") == peer_id, f"peerId is not the listener's {peer_id}")
    expect(numbers(result.get("rttsMs"), 3), "rttsMs is not three round-trip times")
    protocols = result.get("protocols")
    expect(isinstance(protocols, list) and all(p in protocols for p in REQUIRED_PROTOCOLS),
           f"protocols lack one of {REQUIRED_PROTOCOLS}")
    agent = result.get("agentVersion")
    expect(isinstance(agent, str) and agent != "", "agentVersion is missing")
    expect(has_addr(result.get("listenAddrs")), f"listenAddrs lack {strip_peer(addr)}")
    observed = result.get("observedAddr")
    expect(isinstance(observed, str) and observed.startswith("/ip4/127.0.0.1/tcp/"),
           "observedAddr is not a loopback TCP address")
    expect(result.get("muxer") == MUXER_IDS[muxer or DEFAULT_MUXER],
           f"muxer is not {MUXER_IDS[muxer or DEFAULT_MUXER]}")
    if mode == "echo":
        total = sum(ECHO_SIZES[i % len(ECHO_SIZES)] for i in range(ECHO_STREAMS))
        expect(result.get("echo") == {"streams": ECHO_STREAMS, "bytes": total},
               f"echo is not {ECHO_STREAMS} streams of {total} bytes in all")
    elif mode == "idle":
        idle = result.get("idle") or {}
        expect(idle.get("seconds") == IDLE_SECONDS and numbers(idle.get("rttsMs"), 3),
               f"idle is not {IDLE_SECONDS} s followed by three pings")
    elif mode == "record":
        record = result.get("signedPeerRecord") or {}
        expect(isinstance(record.get("seq"), str) and record["seq"].isdigit(),
               "signedPeerRecord has no sequence number")
        expect(has_addr(record.get("addrs")), f"signedPeerRecord addrs lack {strip_peer(addr)}")


class Stalled:
    """The hostile connections of the stalled mode: each sends its few bytes,
    then neither sends nor reads anything more."""

    def __init__(self, addr):
        port = int(addr.split("/")[4])
        self.socks = []
        for count, data in STALLS:
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", port),
                                             source_address=(STALLED_SOURCE, 0))
                if data:
                    s.sendall(data)
                self.socks.append((s, time.monotonic()))

    def wait_closed(self):
        """Waits until the listener has closed every connection, each within
        its limit; returns how long after opening they closed, or raises."""
        lived = []
        for s, opened in self.socks:
            deadline = opened + UPGRADE_LIMIT + CLOSE_MARGIN
            try:
                while True:
                    s.settimeout(max(deadline - time.monotonic(), 0.01))
                    if not s.recv(4096):
                        break
            except ConnectionResetError:
                pass
            except socket.timeout:
                raise Failure(f"a stalled connection was still open {UPGRADE_LIMIT} s + "
                              f"{CLOSE_MARGIN} s after it was opened")
            lived.append(time.monotonic() - opened)
        return lived

    def close(self):
        for s, _ in self.socks:
            s.close()


def tail(path, limit=4000):
    try:
        with open(path, errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return "(not started)"
    return text if len(text) <= limit else "...\n" + text[-limit:]


def run_pair(listener_cmd, dialer_cmd, muxer, key, mode, form="", env=None):
    """Runs one listener/dialer pair, the listener on /ip4/127.0.0.1/tcp/0<form>
    (a WebSocket form, or plain TCP) and both with the environment `env`;
    returns None on success or the reason."""
    common = (["--muxer", muxer] if muxer else []) + (["--key", key] if key else [])
    with tempfile.TemporaryDirectory(prefix="ravo-interop-") as tmp:
        listener_log = os.path.join(tmp, "listener.stderr")
        dialer_log = os.path.join(tmp, "dialer.stderr")
        listener = None
        stalled = None
        failure = None
        started = time.monotonic()
        try:
            with open(listener_log, "w") as log:
                listener = Listener(listener_cmd + ["--listen", "/ip4/127.0.0.1/tcp/0" + form] +
                                    common + LISTENER_ARGS.get(mode, []), log, env)
            addr = listener.address()
            peer_id = check_address(addr, key, form)
            print(f"listener: {addr}")
            if mode == "stalled":
                stalled = Stalled(addr)
                print(f"{len(stalled.socks)} stalled connections open")
            cmd = dialer_cmd + ["--dial", addr] + common + MODE_ARGS[mode]
            dialed = time.monotonic()
            with open(dialer_log, "w") as log:
                try:
                    dialer = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=log, text=True, env=env,
                                            timeout=DIALER_TIMEOUT[mode])
                except subprocess.TimeoutExpired:
                    raise Failure(f"dialer did not finish within {DIALER_TIMEOUT[mode]} s")
                except OSError as e:
                    raise Failure(f"cannot start dialer {cmd[0]}: {e}")
            dialer_seconds = time.monotonic() - dialed
            lines = dialer.stdout.splitlines()
            print(f"dialer ({dialer.returncode}, {dialer_seconds:.2f} s): {dialer.stdout.strip()}")
            if len(lines) != 1:
                raise Failure(f"dialer printed {len(lines)} lines instead of one JSON line")
            try:
                result = json.loads(lines[0])
            except json.JSONDecodeError as e:
                raise Failure(f"dialer output is not JSON: {e}")
            check_result(result, addr, peer_id, muxer, mode)
            if dialer.returncode != 0:
                raise Failure(f"dialer reported success but exited {dialer.returncode}")
            if stalled:
                if dialer_seconds > STALLED_DIALER_LIMIT:
                    raise Failure(f"the dialer took {dialer_seconds:.1f} s past the stalled "
                                  f"connections (limit {STALLED_DIALER_LIMIT} s)")
                lived = stalled.wait_closed()
                print(f"stalled connections closed {min(lived):.1f} to {max(lived):.1f} s "
                      "after they were opened")
        except Failure as e:
            failure = str(e)
        finally:
            if stalled:
                stalled.close()
            if listener is not None:
                try:
                    status = listener.close_and_wait()
                    if status != 0 and failure is None:
                        failure = f"listener exited {status} after its stdin closed"
                except Failure as e:
                    failure = failure or str(e)
        print(f"took {time.monotonic() - started:.1f} s")
        if failure is not None:
            for name, path in (("listener", listener_log), ("dialer", dialer_log)):
                print(f"--- {name} stderr ---\n{tail(path)}")
        return failure


def js_ready(here=HERE):
    """None when the npm package in `here` is installed from its lock file,
    else what is wrong."""
    node_modules = os.path.join(here, "node_modules")
    if not os.path.isdir(node_modules):
        return f"{node_modules} is missing: run `npm ci` in {here} (scripts/test does)"
    try:
        with open(os.path.join(node_modules, os.path.basename(LOCK_STAMP))) as f:
            stamp = f.read().strip()
    except FileNotFoundError:
        return None  # installed by hand; trust it
    with open(os.path.join(here, "package-lock.json"), "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != stamp:
            return f"{node_modules} is older than package-lock.json: run `npm ci` in {here}"
    return None


# ---- the package suites in the directories below (pubsub/, discv5/) ----

class Group:
    """The peers that one scenario of a package suite starts, each with the
    command of its kind in `commands` and its stderr in the directory `tmp`."""

    def __init__(self, commands, tmp):
        self.commands = commands
        self.tmp = tmp
        self.peers = []

    def stop_all(self):
        """Stops every peer (its `stop`), then raises the first failure."""
        failure = None
        for peer in self.peers:
            try:
                peer.stop()
            except Failure as e:
                failure = failure or str(e)
        self.peers = []
        if failure:
            raise Failure(failure)


def run_group(prefix, start, body):
    """Runs one scenario of a package suite: `start(tmp)` makes its group of
    peers, which keep their stderr in the fresh directory tmp, `body(group)`
    runs the scenario, and the group's `stop_all` ends every peer whatever
    happened. Prints the time taken and, on failure, each stderr file's tail;
    returns the failure text, or None."""
    with tempfile.TemporaryDirectory(prefix=prefix) as tmp:
        group = start(tmp)
        started = time.monotonic()
        failure = None
        try:
            body(group)
        except Failure as e:
            failure = str(e)
        finally:
            try:
                group.stop_all()
            except Failure as e:
                failure = failure or str(e)
        print(f"took {time.monotonic() - started:.1f} s")
        if failure:
            for path in sorted(os.listdir(tmp)):
                print(f"--- {path} ---\n{tail(os.path.join(tmp, path))}")
        return failure


def package_main(doc, here, js_peer, program, table, kinds, run):
    """The command line of a package suite's runner (`doc` tells it): --list,
    or --scenario NAME of `table` with --ravo PATH of `program` and --node.
    `kinds(s)` names the implementations scenario s runs ("js", "ravo");
    `run(s, commands)` runs it with each kind's command and returns its failure
    text, or None."""
    sys.stdout.reconfigure(line_buffering=True)
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="print 'NAME TIMEOUT' per scenario")
    parser.add_argument("--scenario", help="scenario of the table to run")
    parser.add_argument("--ravo", help=f"path of {program}")
    parser.add_argument("--node", default="node", help="node executable")
    args = parser.parse_args()

    if args.list:
        for s in table:
            print(s.name, s.seconds)
        return 0
    by_name = {s.name: s for s in table}
    if args.scenario not in by_name:
        parser.error(f"no scenario {args.scenario}")
    s = by_name[args.scenario]
    used = kinds(s)
    if "ravo" in used and (not args.ravo or not os.access(args.ravo, os.X_OK)):
        return ci_support.missing(f"{args.ravo or program} is not built yet")
    problem = js_ready(here) if "js" in used else None
    if problem:
        print(f"FAIL: {problem}")
        return 1
    failure = run(s, {"js": [args.node, js_peer], "ravo": [args.ravo]})
    if failure:
        print(f"FAIL: {failure}")
        return 1
    print("PASS")
    return 0


def main():
    sys.stdout.reconfigure(line_buffering=True)
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="print 'NAME TIMEOUT' per scenario")
    parser.add_argument("--scenario", help="scenario of the table to run")
    parser.add_argument("--ravo", help="path of ravo_test_peer")
    parser.add_argument("--node", default="node", help="node executable")
    parser.add_argument("--listener", help="listener peer command (shell words)")
    parser.add_argument("--dialer", help="dialer peer command (shell words)")
    parser.add_argument("--muxer", choices=sorted(MUXER_IDS))
    parser.add_argument("--key", choices=sorted(PEER_ID_PREFIX))
    parser.add_argument("--mode", default="basic", choices=list(MODE_ARGS))
    args = parser.parse_args()

    table = scenario_table()
    if args.list:
        for s in table:
            print(s.name, DIALER_TIMEOUT[s.mode] + EXTRA_TIME.get(s.mode, 0) + ADDRESS_TIMEOUT +
                  STOP_TIMEOUT)
        return 0

    if args.scenario:
        by_name = {s.name: s for s in table}
        if args.scenario not in by_name:
            parser.error(f"no scenario {args.scenario}")
        s = by_name[args.scenario]
        if "ravo" in (s.listener, s.dialer):
            if not args.ravo or not os.access(args.ravo, os.X_OK):
                return ci_support.missing(f"{args.ravo or 'ravo_test_peer'} is not built yet; "
                                          "this scenario runs once it is")
        if "js" in (s.listener, s.dialer):
            problem = js_ready()
            if problem:
                print(f"FAIL: {problem}")
                return 1
        cmds = {"js": [args.node, JS_PEER], "ravo": [args.ravo]}
        listener_cmd, dialer_cmd = cmds[s.listener], cmds[s.dialer]
        muxer, key, mode = s.muxer, s.key, s.mode
    elif args.listener and args.dialer:
        listener_cmd, dialer_cmd = shlex.split(args.listener), shlex.split(args.dialer)
        muxer, key, mode = args.muxer, args.key, args.mode
    else:
        parser.error("give --list, --scenario, or both --listener and --dialer")

    failure = run_pair(listener_cmd, dialer_cmd, muxer, key, mode)
    if failure:
        print(f"FAIL: {failure}")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
