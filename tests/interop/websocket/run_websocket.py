#!/usr/bin/env python3
"""Runs one WebSocket interop scenario: js-libp2p with its WebSocket transport
(js_ws_peer.mjs) against ravo_test_peer over "/ws", "/wss" and "/tls/ws",
with the listener/dialer contract of ../run_interop.py. A test CA and a
certificate for 127.0.0.1 are made with openssl for the secure forms: the js
dialer trusts the CA through NODE_EXTRA_CA_CERTS, ours checks no certificate,
as the node's secure dials do.

  run_websocket.py --list                       scenario names and time limits
  run_websocket.py --scenario NAME --ravo PATH  run one scenario of the table

Exit status: 0 passed, 1 failed, 77 skipped (ravo_test_peer not built yet).
"""

import dataclasses
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import run_interop  # noqa: E402
from run_interop import Failure  # noqa: E402

JS_PEER = os.path.join(HERE, "js_ws_peer.mjs")
SECONDS = 150


@dataclasses.dataclass(frozen=True)
class Scenario:
    name: str
    listener: str  # "js" or "ravo"
    dialer: str
    form: str  # what follows the listener's /tcp/0
    mode: str  # "basic" or "echo" of run_interop's modes
    seconds: int = SECONDS


def scenario_table():
    table = []
    for listener, dialer, form in [("ravo", "js", "/ws"), ("js", "ravo", "/ws"),
                                   ("ravo", "js", "/wss"), ("js", "ravo", "/tls/ws")]:
        for mode in ("basic", "echo"):
            name = f"{mode}.{dialer}-dials-{listener}.{form.strip('/').replace('/', '-')}"
            table.append(Scenario(name, listener, dialer, form, mode))
    return table


def make_certificates(tmp):
    """A CA and a leaf for 127.0.0.1 signed by it; (key, chain, ca) paths."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=tmp, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-days", "2", "-subj", "/CN=ravo-ws-test-ca", "-keyout", "ca.key",
        "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign")
    run("req", *ec, "-subj", "/CN=127.0.0.1", "-keyout", "leaf.key", "-out", "leaf.csr")
    with open(os.path.join(tmp, "leaf.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "leaf.ext", "-out", "leaf.pem")
    with open(os.path.join(tmp, "chain.pem"), "w") as chain:
        for name in ("leaf.pem", "ca.pem"):
            with open(os.path.join(tmp, name)) as f:
                chain.write(f.read())
    return tuple(os.path.join(tmp, n) for n in ("leaf.key", "chain.pem", "ca.pem"))


def run(s, commands):
    with tempfile.TemporaryDirectory(prefix="ravo-ws-interop-") as tmp:
        env = dict(os.environ)
        listener, dialer = list(commands[s.listener]), list(commands[s.dialer])
        if s.form != "/ws":
            try:
                key, chain, ca = make_certificates(tmp)
            except (OSError, subprocess.CalledProcessError) as e:
                return f"openssl could not make the test certificates: {e}"
            env.update(RAVO_WS_TLS_KEY=key, RAVO_WS_TLS_CERT=chain, NODE_EXTRA_CA_CERTS=ca)
            if s.listener == "ravo":
                listener += ["--tls-key", key, "--tls-cert", chain]
        return run_interop.run_pair(listener, dialer, None, "ed25519", s.mode, s.form, env)


def kinds(s):
    return {s.listener, s.dialer}


def main():
    # The suite's libp2p stack is resolved from the directory above.
    problem = run_interop.js_ready(os.path.dirname(HERE)) if "--scenario" in sys.argv else None
    if problem:
        print(f"FAIL: {problem}")
        return 1
    return run_interop.package_main(__doc__, HERE, JS_PEER, "ravo_test_peer", scenario_table(),
                                    kinds, run)


if __name__ == "__main__":
    sys.exit(main())
