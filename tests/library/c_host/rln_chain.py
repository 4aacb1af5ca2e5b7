#!/usr/bin/env python3
"""A local chain with our membership contract, for the RLN host.

    rln_chain.py INTEROP_ETH_DIR

Starts anvil from the package in INTEROP_ETH_DIR on a free 127.0.0.1 port
with the chain id 59141, and runs its RLN fixture script, which deploys the
Poseidon and membership contracts and registers alice and bob (limit 2 each)
with a keystore each. Prints one JSON line, {"rpc": HTTP url, "contract": address,
"alice": keystore path, "bob": keystore path}, with the passwords
"alice-password" and "bob-password"; or {"skip": why} when the packages are
not installed, {"error": why} when the chain could not be set up. Stops anvil
and removes the keystores when its standard input closes.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def say(record):
    print(json.dumps(record), flush=True)


def main():
    eth = os.path.abspath(sys.argv[1])
    anvil = os.path.join(eth, "node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil")
    node = shutil.which("node")
    needed = [anvil] + [os.path.join(eth, "node_modules", p) for p in ("circomlibjs", "ethers", "solc")]
    needed += [os.path.join(eth, "../../oracle/node_modules/@noble", p) for p in ("hashes", "ciphers")]
    missing = [p for p in needed if not os.path.exists(p)]
    if not node or missing:
        say({"skip": "not installed: " + ", ".join(missing or ["node"])})
        sys.stdin.read()
        return
    work = tempfile.mkdtemp(prefix="rln_chain_")
    chain = None
    try:
        # Anvil's output goes to a file: it logs every call, and a pipe nobody
        # drains would stop it.
        log_path = os.path.join(work, "anvil.log")
        with open(log_path, "w") as log:
            chain = subprocess.Popen(
                [anvil, "--host", "127.0.0.1", "--port", "0", "--chain-id", "59141",
                 "--hardfork", "prague"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        port = None
        deadline = time.monotonic() + 60
        while port is None and time.monotonic() < deadline and chain.poll() is None:
            with open(log_path) as log:
                found = re.search(r"Listening on 127\.0\.0\.1:(\d+)", log.read())
            if found:
                port = int(found.group(1))
            else:
                time.sleep(0.02)
        if port is None:
            say({"error": "anvil did not start"})
            sys.stdin.read()
            return
        config = {
            "rpc": "http://127.0.0.1:%d" % port, "out": work, "maxRateLimit": 20,
            "members": [{"seed": "alice", "limit": 2, "password": "alice-password"},
                        {"seed": "bob", "limit": 2, "password": "bob-password"}],
        }
        config_path = os.path.join(work, "config.json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        try:
            done = subprocess.run([node, os.path.join(eth, "rln_fixture.mjs"), config_path],
                                  capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            done = None
        if done is None or done.returncode != 0:
            say({"error": "the fixture failed: " + (done.stderr[-500:] if done else "timed out")})
            sys.stdin.read()
            return
        fixture = json.loads(done.stdout)
        keystores = {m["seed"]: m["keystore"] for m in fixture["members"]}
        say({"rpc": "http://127.0.0.1:%d" % port, "contract": fixture["contract"],
             "alice": keystores["alice"], "bob": keystores["bob"]})
        sys.stdin.read()
    finally:
        if chain is not None:
            chain.terminate()
            chain.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
