#!/usr/bin/env python3
"""Serves a DNS node list for a C host, until the host closes this script's
standard input (or ends, which closes it too).

Usage: dns_node_list.py ADDRESS RECORD...

The list holds the given "enr:" records and, last, one record without an
address; tests/interop/dnsdisc/make_tree.mjs writes it under the domain
"nodes.test", and dnsmasq serves it on ADDRESS, port 53 (the port node-list
resolvers ask). Once dnsmasq has bound its socket, one JSON line goes to
standard output:
  {"url": the list's "enrtree://" URL,
   "otherKeyUrl": the same domain under another list's key,
   "noRootUrl": the list's key at a domain that has no root}
or {"skip": why} when node, the script's packages or dnsmasq are missing, or
{"error": what failed}. Whatever happens after dnsmasq started, it is stopped
before this script ends, and the temporary directory is removed.
"""
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

INTEROP = Path(__file__).resolve().parents[2] / "interop"
MAKE_TREE = INTEROP / "dnsdisc" / "make_tree.mjs"
PACKAGES = ["@chainsafe/enr", "@noble/curves", "@noble/hashes", "@scure/base"]
# Throw-away signing keys of the two lists and of the leaf without an address.
LIST_KEY = "11" * 32
OTHER_LIST_KEY = "22" * 32
BARE_LEAF_KEY = "33" * 32
PR_SET_PDEATHSIG = 1


def answer(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def missing():
    if not shutil.which("node"):
        return "node is not installed"
    if not shutil.which("dnsmasq"):
        return "dnsmasq (package dnsmasq-base) is not installed"
    for package in PACKAGES:
        if not (INTEROP / "records" / "node_modules" / package).is_dir():
            return "the package %s of tests/interop/records is not installed" % package
    return None


def write_lists(records, conf):
    requests = [
        {"privateKey": LIST_KEY, "domain": "nodes.test", "seq": 1,
         "leaves": records + [{"privateKey": BARE_LEAF_KEY}], "conf": conf},
        {"privateKey": OTHER_LIST_KEY, "domain": "other.test", "seq": 1, "leaves": [],
         "conf": conf},
    ]
    made = subprocess.run(["node", str(MAKE_TREE)], input=json.dumps(requests), text=True,
                          capture_output=True, timeout=60)
    if made.returncode != 0:
        raise RuntimeError("make_tree.mjs failed: " + made.stderr.strip())
    lists = json.loads(made.stdout)
    key = lists[0]["url"].split("@")[0]
    other_key = lists[1]["url"].split("@")[0]
    return {"url": lists[0]["url"], "otherKeyUrl": other_key + "@nodes.test",
            "noRootUrl": key + "@missing.test"}


def die_with_parent():
    # dnsmasq goes with this script even when it is killed outright.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def start_dnsmasq(address, conf):
    args = ["dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces", "--port=53",
            "--pid-file=", "--log-facility=-", "--listen-address=" + address, "-C", conf,
            "--local=/test/"]
    if os.geteuid() == 0:
        args += ["--user=root", "--group=root"]
    dns = subprocess.Popen(args, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                           preexec_fn=die_with_parent)
    # It reports "started" once its socket is bound, or exits.
    for line in dns.stderr:
        sys.stderr.write("dnsmasq: " + line)
        if "started" in line:
            break
    if dns.poll() is not None:
        raise RuntimeError("dnsmasq did not start on %s:53" % address)
    # Its later lines are passed on, so that it never blocks on a full pipe.
    threading.Thread(target=lambda: [sys.stderr.write("dnsmasq: " + l) for l in dns.stderr],
                     daemon=True).start()
    return dns


def stop(dns):
    dns.terminate()
    try:
        dns.wait(timeout=5)
    except subprocess.TimeoutExpired:
        dns.kill()
        dns.wait()


def main(argv):
    if len(argv) < 1:
        print(__doc__, file=sys.stderr)
        return 2
    reason = missing()
    if reason:
        answer({"skip": reason})
        return 0
    # A SIGTERM (a test's time limit) ends the script through its clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    directory = tempfile.mkdtemp(prefix="ravo_c_host_dns_")
    dns = None
    try:
        conf = os.path.join(directory, "lists.conf")
        urls = write_lists(argv[1:], conf)
        dns = start_dnsmasq(argv[0], conf)
        answer(urls)
        sys.stdin.buffer.read()
    except Exception as e:
        answer({"error": str(e)})
        return 1
    finally:
        if dns:
            stop(dns)
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
