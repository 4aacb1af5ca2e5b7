#!/usr/bin/env python3
"""Runs the staged ravo_node example as a user would and checks what it prints.

Usage: run_example.py RAVO_NODE runs|refusals
Each case of the group runs the program once; a line per case says whether it
passed (or why it was skipped), and the closing line gives the counts.
Exit status: 0 every case passed, 1 one failed, 77 (CTest's skip) none failed
but one was skipped, so that a group that checked less than it holds is not
recorded as a pass. Under CI (CI=true or 1) a case that would skip fails.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import ci_support  # noqa: E402

LIMIT_S = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config(port, **extra):
    members = {"listenAddress": "127.0.0.1", "tcpPort": port, "nat": "none",
               "dnsAddrsNameServers": ["127.0.0.1"], "relay": True, "rendezvous": False,
               "peerExchange": False, "logLevel": "Warn"}
    members.update(extra)
    return json.dumps(members, separators=(",", ":"))


def config_file(text):
    """A file holding `text`, as a user keeps a configuration; its path."""
    fd, path = tempfile.mkstemp(prefix="ravo_node_", suffix=".json")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    return path


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def expect(ok, what):
    if not ok:
        raise Failed(what)


# The program runs in a directory of its own: a node keeps its files (the
# store's database) in its working directory.
WORKDIR = tempfile.mkdtemp(prefix="ravo_node_")


def start(program, *args):
    return subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=WORKDIR)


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


def stops(how, from_file=False):
    def run(program):
        argument = config(free_port())
        if from_file:
            argument = config_file(argument)
        proc = start(program, argument)
        try:
            check_identity(read_until_ready(proc))
            if how != "end of input":
                # the input stays open: the signal alone must stop it
                proc.send_signal(how)
                proc.wait(timeout=LIMIT_S)
            out, err = proc.communicate(timeout=LIMIT_S)
        finally:
            proc.kill()
            if from_file:
                os.unlink(argument)
        expect(proc.returncode == 0, "exit code %s, stderr: %s" % (proc.returncode, err))
        expect(out.rstrip("\n").endswith("stopped"), "no closing \"stopped\": %r" % out[-300:])
        # every other line printed after "ready" is an event or a log line
        for line in out.splitlines():
            if line.startswith("{") and '"eventType"' in line:
                expect(json.loads(line)["eventType"], "event line: %r" % line)
    return run


def prints_usage(program):
    proc = start(program, "--help")
    out, err = proc.communicate(timeout=LIMIT_S)
    expect(proc.returncode == 0, "exit code %s" % proc.returncode)
    expect(out.startswith("usage: ") and "--selftest" in out and "CONFIG" in out,
           "usage: %r" % out)


# A node-list link that parses; nothing serves it, the resolver stays silent.
TREE_URL = "enrtree://AJ434ZT67HOLXLCVUBRJLTUHBMDQFG743MW44KGZLHZICWYW7ALZQ@nodes.example.org"


def stopped_after_version(program, path):
    """Runs the host on the configuration file `path` (removed afterwards),
    sends SIGTERM once the host has printed its version line, and returns what
    it printed, checking that it exited cleanly with a closing "stopped"."""
    try:
        proc = start(program, path)
        try:
            first = proc.stdout.readline()
            expect(first.startswith("version / "), "first line: %r" % first)
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=LIMIT_S)
        finally:
            proc.kill()
    finally:
        os.unlink(path)
    expect(proc.returncode == 0, "exit code %s, stderr: %s" % (proc.returncode, err))
    lines = out.splitlines()
    expect(lines and lines[-1] == "stopped", "no closing \"stopped\": %r" % out[-300:])
    return out


def stops_while_starting(program):
    """SIGTERM after the version line: whether it finds the node being created
    or started (which waits on a DNS resolver that never answers), the node
    stops without ever becoming ready. A host that looked at its signals only
    once ready finished the start first and printed "ready"."""
    resolver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ip = "127.136.%d.%d" % ((os.getpid() >> 8) & 0xff, os.getpid() & 0xff)
    try:
        resolver.bind((ip, 53))
    except OSError as e:
        raise Skipped("no UDP port 53 on the loopback for a silent resolver: %s" % e)
    path = config_file(config(free_port(), dnsDiscoveryUrl=TREE_URL, dnsAddrsNameServers=[ip]))
    try:
        out = stopped_after_version(program, path)
    finally:
        resolver.close()
    expect("ready" not in out.splitlines(), "became ready: %r" % out[-300:])


def rln_config(port, url, contract="0x0000000000000000000000000000000000000001"):
    return config(port, rlnRelay=True, rlnRelayDynamic=True, rlnRelayChainId=59141,
                  ethClientUrls=[url], rlnRelayEthContractAddress=contract,
                  rlnRelayUserMessageLimit=2, rlnEpochSizeSec=600)


def stops_while_waiting_on_ethereum(program):
    """SIGTERM after the version line while the creation retries an Ethereum
    endpoint that refuses every connection: the creation ends and the node
    stops. A library that let the creation run through its retries held the
    stop for a minute."""
    refusing = "http://127.0.0.1:%d/" % free_port()
    stopped_after_version(program, config_file(rln_config(free_port(), refusing)))


LATE_METRICS = ["libp2p_rendezvous_register", "libp2p_rendezvous_discover",
                "libp2p_rendezvous_registered", "libp2p_rendezvous_namespaces",
                "rendezvousPeerFoundTotal", "discovery_challenge_evictions"]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serves_late_metrics(program):
    """Rendezvous is on by default; its metrics, and one of discv5's, were
    declared by the node's worker, against the registry's thread rule, with a
    "metrics error" line each."""
    port = free_port()
    proc = start(program, config(free_port(), rendezvous=True, discv5Discovery=True,
                                 discv5UdpPort=free_udp_port(), metricsServer=True,
                                 metricsServerAddress="127.0.0.1", metricsServerPort=port))
    try:
        check_identity(read_until_ready(proc))
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=LIMIT_S) as r:
            metrics = r.read().decode()
        out, err = proc.communicate(timeout=LIMIT_S)
    finally:
        proc.kill()
    for name in LATE_METRICS:
        expect("# TYPE %s " % name in metrics, "/metrics lacks %s" % name)
    expect("metrics error" not in out + err, "a registry error: %r" % (out + err)[-500:])
    expect(proc.returncode == 0, "exit code %s" % proc.returncode)


def refused(args, text, code=1):
    def run(program):
        proc = start(program, *args)
        try:
            out, err = proc.communicate(timeout=LIMIT_S)
        finally:
            proc.kill()
        expect(proc.returncode == code, "exit code %s" % proc.returncode)
        expect(text in err, "stderr %r lacks %r" % (err, text))
        expect("ready" not in out.splitlines(), "printed ready")
    return run


def refused_start(program):
    # a port that another socket holds: creation succeeds, the start fails
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        refused([config(holder.getsockname()[1])], "Address already in use")(program)


def refused_metrics_port(program):
    # The start fails, and its text says so: it no longer says that the node
    # goes on "in current state".
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        taken = holder.getsockname()[1]
        refused([config(free_port(), metricsServer=True, metricsServerAddress="127.0.0.1",
                        metricsServerPort=taken)],
                "Starting monitoring and external interfaces failed: Starting metrics server "
                "failed: metrics HTTP server start failed: ")(program)


def refused_from_file(text, expected):
    def run(program):
        path = config_file(text)
        try:
            refused([path], expected)(program)
        finally:
            os.unlink(path)
    return run


RUNS = [
    ("stops at the end of its input", stops("end of input")),
    ("stops on SIGTERM", stops(signal.SIGTERM)),
    ("stops on Ctrl-C", stops(signal.SIGINT)),
    ("reads its configuration from a file", stops("end of input", from_file=True)),
    ("prints its usage for --help", prints_usage),
    ("a stop signal while it starts stops it", stops_while_starting),
    ("a stop signal while it waits on an Ethereum endpoint stops it",
     stops_while_waiting_on_ethereum),
    ("serves the rendezvous and discovery metrics", serves_late_metrics),
]
DB_FORMS = ("accepted forms: sqlite://PATH (sqlite://:memory: for a database in memory) and "
            "postgres://USER:PASSWORD@HOST:PORT/NAME")
REFUSALS = [
    ("a configuration that is not an object",
     refused(["[1]"], "libravo error: handleRes fireSyncRes error: exception in createRavo when "
             "calling parseJson: configuration must be a JSON object\n")),
    ("a bad value",
     refused(['{"clusterId":65536}'],
             "exception in createRavo when parsing configuration. exc: Parsed integer outside of "
             "valid range. string that could not be parsed: 65536. expected type: uint16")),
    ("a port in use", refused_start),
    ("a configuration file that is not there",
     refused(["/nonexistent/ravo.json"],
             "cannot read the configuration file /nonexistent/ravo.json: No such file", code=2)),
    ("a shifted port above 65535 (from a file)",
     refused_from_file(config(65530, portsShift=10),
                       "Configuration error: tcpPort 65530 plus portsShift 10 is 65540, above "
                       "the highest port 65535")),
    ("a sqlite URL without a path",
     refused([config(free_port(), store=True, storeMessageDbUrl="sqlite://")],
             "the sqlite URL names no file; " + DB_FORMS)),
    ("a database URL of no accepted form",
     refused([config(free_port(), store=True, storeMessageDbUrl="mysql://db")],
             "invalid 'db url' option format; " + DB_FORMS)),
    ("a store synchronisation without a window",
     refused([config(free_port(), store=True, storeSync=True, storeSyncRange=0)],
             "Configuration error: storeSyncRange is 0")),
    ("a metrics port in use", refused_metrics_port),
    ("a contract address that is not one",
     refused([rln_config(free_port(), "http://127.0.0.1:1/", contract="0xzz")],
             "rlnRelay.ethContractAddress is not \"0x\" and 40 hexadecimal digits: hex string "
             "too short")),
]


def main(argv):
    groups = {"runs": RUNS, "refusals": REFUSALS}
    if len(argv) != 2 or argv[1] not in groups:
        print(__doc__, file=sys.stderr)
        return 2
    passed = failed = skipped = 0
    for name, run in groups[argv[1]]:
        try:
            run(argv[0])
            passed += 1
            print("ok: " + name)
        except Skipped as e:
            if ci_support.in_ci():
                failed += 1
                print("FAILED: %s: %s (required under CI)" % (name, e))
            else:
                skipped += 1
                print("skipped: %s: %s" % (name, e))
        except (Failed, subprocess.TimeoutExpired) as e:
            failed += 1
            print("FAILED: %s: %s" % (name, e))
    shutil.rmtree(WORKDIR, ignore_errors=True)
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    if failed:
        return 1
    return ci_support.SKIP if skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
