#!/usr/bin/env python3
"""Independent vectors of the mixnet's packets, chunks and addresses.

Written from the format's description alone, on Python's hashlib/hmac and the
`cryptography` package (X25519, AES-128-CTR), so that the C++ code is checked
against a second reading of the same formulas. Every input is fixed: mix keys,
ephemeral scalars, the reply-block key and identifier, message bytes and the
clock. With --check FILE it regenerates the vectors and fails unless FILE holds
exactly them; otherwise it prints them.
"""

import hashlib
import hmac as hmac_mod
import json
import sys

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import serialization

K = 16
HOP = 94
BLOCK = 112
MAX_PATH = 5
PATH = 3
BETA = MAX_PATH * BLOCK + K  # 576
MESSAGE = 3968
PADDED = 3962
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def sha256(b):
    return hashlib.sha256(b).digest()


def stream(label, n):
    """n deterministic bytes named by label."""
    out = b""
    i = 0
    while len(out) < n:
        out += sha256(label.encode() + i.to_bytes(4, "big"))
        i += 1
    return out[:n]


def x25519(scalar, point):
    # `cryptography` clamps the scalar as X25519 prescribes.
    return X25519PrivateKey.from_private_bytes(scalar).exchange(X25519PublicKey.from_public_bytes(point))


def public(scalar):
    return X25519PrivateKey.from_private_bytes(scalar).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def kdf(b):
    return sha256(b)[:16]


def mac(key, data):
    return hmac_mod.new(key, data, hashlib.sha256).digest()[:16]


def aes_ctr(key, iv, data):
    enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def aes_ctr_at(key, iv, data, start):
    hi, lo = iv[:8], int.from_bytes(iv[8:], "big")
    lo = (lo + start // 16) % (1 << 64)
    return aes_ctr(key, iv[:8] + lo.to_bytes(8, "big"), data)


def keys_of(secret):
    return {label: kdf(label.encode() + secret)
            for label in ("mac_key", "aes_key", "iv", "delta_aes_key", "delta_iv")}


def b58(b):
    n = int.from_bytes(b, "big")
    s = ""
    while n:
        n, r = divmod(n, 58)
        s = B58[r] + s
    return "1" * (len(b) - len(b.lstrip(b"\0"))) + s


def secp_peer_id(label):
    d = int.from_bytes(sha256(label.encode()), "big") % (2**256 - 2**32 - 977) or 1
    pub = ec.derive_private_key(d, ec.SECP256K1()).public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)
    # Identity multihash of the protobuf key (type 2 = secp256k1, 33-byte data).
    key_pb = b"\x08\x02\x12\x21" + pub
    return b"\x00" + bytes([len(key_pb)]) + key_pb


def hop_address(ip, port, peer, relayed=None, quic=False):
    text = "/ip4/%s/%s/%d%s/p2p/%s" % (ip, "udp" if quic else "tcp", port, "/quic-v1" if quic else "", b58(peer))
    b = bytes(int(p) for p in ip.split(".")) + bytes([1 if quic else 0]) + port.to_bytes(2, "big") + peer
    if relayed is not None:
        text += "/p2p-circuit/p2p/" + b58(relayed)
        b += relayed
    return text, b + bytes(HOP - len(b))


def compute_alpha(pubs, x):
    blinders = [x]
    alphas, secrets, out_blinders = [], [], []
    alpha = None
    for i, y in enumerate(pubs):
        alpha = public(x) if i == 0 else x25519(blinders[i], alpha)
        s = y
        for b in blinders:
            s = x25519(b, s)
        b_i = sha256(alpha + s)
        blinders.append(b_i)
        alphas.append(alpha)
        secrets.append(s)
        out_blinders.append(b_i)
    return alphas, secrets, out_blinders


def filler_of(secrets):
    filler = b""
    for i in range(len(secrets) - 1):
        k = keys_of(secrets[i])
        filler = aes_ctr_at(k["aes_key"], k["iv"], filler + bytes(BLOCK), BETA - BLOCK * i)
    return filler


def beta_gamma(secrets, hops, delays, dest, ident):
    filler = filler_of(secrets)
    n = len(secrets)
    betas, gammas = [None] * n, [None] * n
    for i in reversed(range(n)):
        k = keys_of(secrets[i])
        if i == n - 1:
            plain = dest + delays[i].to_bytes(2, "big") + ident + bytes((MAX_PATH - PATH) * BLOCK + K)
            beta = aes_ctr(k["aes_key"], k["iv"], plain) + filler
        else:
            plain = hops[i + 1] + delays[i].to_bytes(2, "big") + gammas[i + 1] + betas[i + 1][:BETA - BLOCK]
            beta = aes_ctr(k["aes_key"], k["iv"], plain)
        betas[i], gammas[i] = beta, mac(k["mac_key"], beta)
    return filler, betas, gammas


def delta_of(secrets, content):
    delta = bytes(K) + content
    for s in reversed(secrets):
        k = keys_of(s)
        delta = aes_ctr(k["delta_aes_key"], k["delta_iv"], delta)
    return delta


def peel(packet, priv):
    """One hop's view: returns (kind, fields, next packet or payload)."""
    alpha, beta, gamma, payload = packet[:32], packet[32:608], packet[608:624], packet[624:]
    s = x25519(priv, alpha)
    k = keys_of(s)
    assert mac(k["mac_key"], beta) == gamma
    delta = aes_ctr(k["delta_aes_key"], k["delta_iv"], payload)
    view = aes_ctr(k["aes_key"], k["iv"], beta + bytes(BLOCK))
    if view[112:352] == bytes(240):
        if view[94:112] == bytes(18):
            assert delta[:16] == bytes(16)
            return "exit", {"destination": view[:94].hex()}, delta[16:]
        return "reply", {"id": view[96:112].hex()}, delta
    blinder = sha256(alpha + s)
    nxt = x25519(blinder, alpha) + view[112:688] + view[96:112] + delta
    return "intermediate", {"next_hop": view[:94].hex(), "delay": int.from_bytes(view[94:96], "big")}, nxt


def sphinx_case():
    privs = [stream("mix key %d" % i, 32) for i in range(3)]
    pubs = [public(p) for p in privs]
    addrs = [hop_address("127.0.0.1", 60001 + i, secp_peer_id("mix node %d" % i)) for i in range(3)]
    hops = [a[1] for a in addrs]
    dest_text, dest = hop_address("10.1.2.3", 4001, secp_peer_id("destination"))
    delays = [2, 1000, 0]
    x = stream("ephemeral forward", 32)
    content = stream("message content", MESSAGE)

    alphas, secrets, blinders = compute_alpha(pubs, x)
    filler, betas, gammas = beta_gamma(secrets, hops, delays, dest, bytes(K))
    delta = delta_of(secrets, content)
    packet = alphas[0] + betas[0] + gammas[0] + delta
    peeled = []
    cur = packet
    for i in range(3):
        kind, fields, out = peel(cur, privs[i])
        entry = {"status": kind, **fields}
        if kind == "intermediate":
            entry["packet"] = out.hex()
            cur = out
        else:
            entry["message"] = out.hex()
        peeled.append(entry)
    forward = {
        "mix_private_keys": [p.hex() for p in privs], "mix_public_keys": [p.hex() for p in pubs],
        "hop_addresses": [a[0] for a in addrs], "hops": [h.hex() for h in hops],
        "destination_address": dest_text, "destination": dest.hex(), "delays": delays,
        "ephemeral": x.hex(), "message": content.hex(),
        "alphas": [a.hex() for a in alphas], "shared_secrets": [s.hex() for s in secrets],
        "blinders": [b.hex() for b in blinders], "filler": filler.hex(),
        "betas": [b.hex() for b in betas], "gammas": [g.hex() for g in gammas],
        "delta": delta.hex(), "packet": packet.hex(), "peeled": peeled,
    }

    # A reply block over the same nodes in reverse, answered and opened.
    order = [2, 1, 0]
    r_pubs = [pubs[i] for i in order]
    r_hops = [hops[i] for i in order]
    r_delays = [3, 4, 0]
    rx = stream("ephemeral surb", 32)
    surb_id = stream("surb id", 16)
    surb_key = stream("surb key", 16)
    r_alphas, r_secrets, _ = compute_alpha(r_pubs, rx)
    _, r_betas, r_gammas = beta_gamma(r_secrets, r_hops, r_delays, bytes(HOP), surb_id)
    header = r_alphas[0] + r_betas[0] + r_gammas[0]
    answer = stream("answer content", MESSAGE)
    kk = keys_of(surb_key)
    reply_packet = header + aes_ctr(kk["delta_aes_key"], kk["delta_iv"], bytes(K) + answer)
    cur = reply_packet
    r_peeled = []
    for i in order:
        kind, fields, out = peel(cur, privs[i])
        entry = {"status": kind, **fields}
        if kind == "intermediate":
            entry["packet"] = out.hex()
            cur = out
        else:
            entry["delta_prime"] = out.hex()
            delta_prime = out
        r_peeled.append(entry)
    opened = delta_prime
    for key in [surb_key] + r_secrets:
        k = keys_of(key)
        opened = aes_ctr(k["delta_aes_key"], k["delta_iv"], opened)
    surb = {
        "order": order, "delays": r_delays, "ephemeral": rx.hex(), "id": surb_id.hex(), "key": surb_key.hex(),
        "shared_secrets": [s.hex() for s in r_secrets], "header": header.hex(),
        "serialized": (r_hops[0] + header + surb_key).hex(),
        "answer": answer.hex(), "reply_packet": reply_packet.hex(), "peeled": r_peeled,
        "opened": opened[16:].hex(),
    }
    return forward, surb


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def seqno(peer, message, unix_ms):
    v = int.from_bytes(sha256(peer)[:4], "big")
    c = int.from_bytes(sha256(message + unix_ms.to_bytes(8, "big", signed=True))[:4], "big")
    v = (v + c) % (1 << 32)
    return 0 if v == 0xFFFFFFFF else v


def chunk_cases():
    peer = secp_peer_id("sender")
    unix_ms = 1767225600 * 1000
    cases = []
    for codec, n in (("/jiv/ravo/lightpush/3.0.0", 3), ("c" * 200, 0), ("/x", PADDED - 3)):
        body = stream("chunk body %d" % n, n)
        mix_message = varint(len(codec)) + codec.encode() + body
        pad = PADDED - len(mix_message)
        seq = seqno(peer, mix_message, unix_ms)
        chunk = pad.to_bytes(2, "big") + bytes(pad) + mix_message + seq.to_bytes(4, "big")
        cases.append({"codec": codec, "body": body.hex(), "mix_message": mix_message.hex(),
                      "seqno": seq, "chunk": chunk.hex()})
    return {"peer_id": peer.hex(), "unix_ms": unix_ms, "cases": cases}


def address_cases():
    a, b = secp_peer_id("address a"), secp_peer_id("address b")
    out = []
    for args in ((("1.2.3.4", 4001, a), {}), (("1.2.3.4", 4001, a), {"quic": True}),
                 (("192.168.0.255", 0, a, b), {}), (("8.8.8.8", 65535, a, b), {"quic": True})):
        text, enc = hop_address(*args[0], **args[1])
        out.append({"address": text, "bytes": enc.hex()})
    return out


def vectors():
    forward, surb = sphinx_case()
    return {"note": "generated by tools/mix-vectors/mix_vectors.py; do not edit",
            "forward": forward, "surb": surb, "chunks": chunk_cases(), "addresses": address_cases()}


def main():
    text = json.dumps(vectors(), indent=1, sort_keys=True) + "\n"
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            if f.read() != text:
                sys.exit("%s differs from what the generator writes" % sys.argv[2])
        return
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
