#!/usr/bin/env python3
"""Runs the staged ravo_node example as a user would and checks what it prints.

Usage: run_example.py RAVO_NODE runs|refusals
Each case of the group runs the program once; a line per case says whether it
passed, and the closing line gives the counts.
"""
import json
import signal
import socket
import subprocess
import sys
import time

LIMIT_S = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config(port):
    return json.dumps({"listenAddress": "127.0.0.1", "tcpPort": port, "nat": "none",
                       "dnsAddrsNameServers": ["127.0.0.1"], "relay": True,
                       "rendezvous": False, "peerExchange": False, "logLevel": "Warn"},
                      separators=(",", ":"))


class Failed(Exception):
    pass


def expect(ok, what):
    if not ok:
        raise Failed(what)


def start(program, *args):
    return subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def read_until_ready(proc):
    """The lines the program printed up to "ready" (the node's own log lines
    among them)."""
    lines = []
    deadline = time.monotonic() + LIMIT_S
    for line in proc.stdout:
        lines.append(line.rstrip("\n"))
        if lines[-1] == "ready" or time.monotonic() > deadline:
            break
    return lines


def check_identity(lines):
    """version, "peer id: ", one or more "listening: " lines with the peer id,
    "node record: enr:", "ready", in this order."""
    ours = [l for l in lines if l.startswith(("version / ", "peer id: ", "listening: ",
                                              "node record: ", "ready"))]
    expect(len(ours) >= 5, "too few lines: %s" % lines)
    expect(ours[0].startswith("version / git commit hash: v"), "version line: %r" % ours[0])
    expect(ours[1].startswith("peer id: 16U"), "peer id line: %r" % ours[1])
    peer = ours[1][len("peer id: "):]
    listening = ours[2:-2]
    expect(listening and all(l.startswith("listening: /ip4/127.0.0.1/tcp/") and
                             l.endswith("/p2p/" + peer) for l in listening),
           "listening lines: %s" % listening)
    expect(ours[-2].startswith("node record: enr:"), "node record line: %r" % ours[-2])
    expect(ours[-1] == "ready", "last line: %r" % ours[-1])


def stops(how):
    def run(program):
        proc = start(program, config(free_port()))
        try:
            check_identity(read_until_ready(proc))
            if how != "end of input":
                # the input stays open: the signal alone must stop it
                proc.send_signal(how)
                proc.wait(timeout=LIMIT_S)
            out, err = proc.communicate(timeout=LIMIT_S)
        finally:
            proc.kill()
        expect(proc.returncode == 0, "exit code %s, stderr: %s" % (proc.returncode, err))
        expect(out.rstrip("\n").endswith("stopped"), "no closing \"stopped\": %r" % out[-300:])
        # every other line printed after "ready" is an event or a log line
        for line in out.splitlines():
            if line.startswith("{") and '"eventType"' in line:
                expect(json.loads(line)["eventType"], "event line: %r" % line)
    return run


def refused(args, text):
    def run(program):
        proc = start(program, *args)
        try:
            out, err = proc.communicate(timeout=LIMIT_S)
        finally:
            proc.kill()
        expect(proc.returncode == 1, "exit code %s" % proc.returncode)
        expect(text in err, "stderr %r lacks %r" % (err, text))
        expect("ready" not in out.splitlines(), "printed ready")
    return run


def refused_start(program):
    # a port that another socket holds: creation succeeds, the start fails
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        refused([config(holder.getsockname()[1])], "Address already in use")(program)


RUNS = [
    ("stops at the end of its input", stops("end of input")),
    ("stops on SIGTERM", stops(signal.SIGTERM)),
    ("stops on Ctrl-C", stops(signal.SIGINT)),
]
REFUSALS = [
    ("a configuration that is not an object",
     refused(["[1]"], "libravo error: handleRes fireSyncRes error: exception in createRavo when "
             "calling parseJson: configuration must be a JSON object\n")),
    ("a bad value",
     refused(['{"clusterId":65536}'],
             "exception in createRavo when parsing configuration. exc: Parsed integer outside of "
             "valid range. string that could not be parsed: 65536. expected type: uint16")),
    ("a port in use", refused_start),
]


def main(argv):
    groups = {"runs": RUNS, "refusals": REFUSALS}
    if len(argv) != 2 or argv[1] not in groups:
        print(__doc__, file=sys.stderr)
        return 2
    passed = failed = 0
    for name, run in groups[argv[1]]:
        try:
            run(argv[0])
            passed += 1
            print("ok: " + name)
        except (Failed, subprocess.TimeoutExpired) as e:
            failed += 1
            print("FAILED: %s: %s" % (name, e))
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
