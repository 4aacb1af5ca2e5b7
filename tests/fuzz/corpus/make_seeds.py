#!/usr/bin/env python3
# Writes the seed inputs of the fuzz targets whose input starts with a header
# or has a fixed layout, one directory per target beside this script: random
# bytes would seldom get past the header, and the bounded runs of the test
# command would spend their time on the first check. Each seed is a valid (or
# nearly valid) input made by hand from the format, or taken from the tests'
# published vectors; the fuzzer mutates from there. Run it again after a
# format changes; it rewrites every seed it knows and nothing else.
import json
import os
import shutil
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = os.path.join(HERE, "..", "..", "testdata")


def seed(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def uvarint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def pb_len(field, body):
    return uvarint(field << 3 | 2) + uvarint(len(body)) + body


def pb_varint(field, v):
    return uvarint(field << 3) + uvarint(v)


def framed(body):
    return uvarint(len(body)) + body


def testdata(*path):
    with open(os.path.join(TESTDATA, *path)) as f:
        return json.load(f)


# ---- the prover's formats ----

def witness_graph():
    # The magic, the node count, length-prefixed node records, the metadata
    # (witness signals, named inputs) and the trailer with its offset.
    def graph(nodes, signals, inputs):
        out = b"wtns.graph.001" + struct.pack("<Q", len(nodes))
        for n in nodes:
            out += framed(n)
        meta = pb_len(1, b"".join(uvarint(s) for s in signals))
        for name, (offset, length) in inputs.items():
            desc = pb_varint(1, offset) + pb_varint(2, length)
            meta += pb_len(2, pb_len(1, name.encode()) + pb_len(2, desc))
        at = len(out)
        return out + framed(meta) + struct.pack("<Q", at)

    inp = lambda i: pb_len(1, pb_varint(1, i) if i else b"")
    op = lambda code, a, b: pb_len(4, (pb_varint(1, code) if code else b"") +
                                   (pb_varint(2, a) if a else b"") + (pb_varint(3, b) if b else b""))
    uno = lambda code, a: pb_len(3, (pb_varint(1, code) if code else b"") + pb_varint(2, a))
    tres = lambda a, b, c: pb_len(5, pb_varint(2, a) + pb_varint(3, b) + pb_varint(4, c))
    mont = lambda v: pb_len(2, pb_len(1, pb_len(1, v)))
    # x * x + 3, its negation, and a conditional: a graph the calculator runs.
    seed("witness_graph_fuzz", "square_plus_three",
         graph([inp(0), inp(1), mont(b"\x03"), op(0, 1, 1), op(2, 3, 2), uno(0, 4), tres(1, 4, 5)],
               [0, 4, 5, 6], {"x": (1, 1)}))
    # Every operation once on two inputs.
    nodes = [inp(0), inp(1), inp(2)] + [op(code, 1, 2) for code in range(20)]
    seed("witness_graph_fuzz", "every_operation", graph(nodes, list(range(len(nodes))), {"a": (1, 2)}))


def proving_key():
    for name in ("cubic.key", "public5.key"):
        shutil.copy(os.path.join(TESTDATA, "groth16", name), os.path.join(HERE, "proving_key_fuzz", name))


def rln_formats():
    fr = lambda v: v.to_bytes(32, "little")
    # Identity secret, limit, message id, the path's elements and indexes,
    # x and the external nullifier.
    depth = 20
    witness = (fr(7) + fr(100) + fr(1) + struct.pack("<Q", depth) + b"".join(fr(i + 1) for i in range(depth)) +
               struct.pack("<Q", depth) + bytes(i % 2 for i in range(depth)) + fr(5) + fr(9))
    seed("rln_formats_fuzz", "witness_depth_20", witness)
    seed("rln_formats_fuzz", "identity_tuple", fr(1) + fr(2) + fr(3) + fr(4))
    seed("rln_formats_fuzz", "proof_values", b"".join(fr(v) for v in (11, 12, 13, 14, 15)))


def rln_core():
    # The selector (an operation, or from 0xF0 a creation), where the input
    # splits into its two parts, the leaf index, then the two parts.
    fr = lambda v: v.to_bytes(32, "little")
    def call(selector, index, a, b=b""):
        n = len(a) + len(b)
        for d1 in range(256):
            if 3 + d1 * n // 255 == 3 + len(a):
                return bytes([selector, d1, index]) + a + b
        raise ValueError("no split for %d|%d" % (len(a), len(b)))
    config = (b'{"resources_folder":"tree_height_20/","tree_config":{"cache_capacity":15000,'
              b'"mode":"high_throughput","compression":false,"flush_every_ms":500}}')
    seed("rln_core_fuzz", "new_with_config", call(0xF1, 0, config))
    key = open(os.path.join(TESTDATA, "groth16", "cubic.key"), "rb").read()
    graph = open(os.path.join(HERE, "witness_graph_fuzz", "square_plus_three"), "rb").read()
    for pad in range(300):
        try:
            seed("rln_core_fuzz", "new_with_key_and_graph", call(0xF0, 0, key, graph + bytes(pad)))
            break
        except ValueError:
            pass
    ops = {"set_leaf": 2, "get_proof": 10, "seeded_key_gen": 18, "hash": 25, "poseidon_hash": 26}
    seed("rln_core_fuzz", "set_leaf", call(ops["set_leaf"], 5, fr(3)))
    seed("rln_core_fuzz", "get_proof", call(ops["get_proof"], 5, b""))
    seed("rln_core_fuzz", "seeded_key_gen", call(ops["seeded_key_gen"], 0, b"a seed"))
    seed("rln_core_fuzz", "hash", call(ops["hash"], 0, struct.pack("<Q", 6) + b"signal"))
    seed("rln_core_fuzz", "poseidon_hash", call(ops["poseidon_hash"], 0, struct.pack("<Q", 2) + fr(1) + fr(2)))


def rln_metadata():
    # Persisted value, chain id, contract address, the root count and five
    # root slots: 204 bytes.
    for count in (0, 1, 5):
        record = (struct.pack("<Q", 17) + struct.pack("<Q", 1337) + bytes(range(1, 21)) +
                  struct.pack("<Q", count) + b"".join(bytes([r + 1]) * 32 for r in range(5)))
        seed("rln_metadata_fuzz", "roots_%d" % count, record)


def rln_proof():
    # The relay message's proof field: the seven fields of 335 bytes.
    proof = (pb_len(1, bytes(128)) + b"".join(pb_len(f, bytes([f]) * 32) for f in range(2, 8)))
    assert len(proof) == 335
    seed("rln_proof_fuzz", "seven_fields", proof)


# ---- multiplexers and streams ----

def yamux():
    def frame(type_, flags, stream, length, payload=b""):
        return struct.pack(">BBHII", 0, type_, flags, stream, length) + payload
    frames = (frame(1, 1, 1, 0) + frame(0, 0, 1, 5, b"hello") + frame(1, 0, 1, 1024) +
              frame(2, 1, 0, 7) + frame(0, 4, 1, 0) + frame(3, 0, 0, 0))
    # The first byte picks the mode (headers, a dialled or an accepting
    # session) and how many piece sizes follow.
    for mode, name in ((0, "headers"), (4, "dialled_session"), (8, "accepting_session")):
        seed("yamux_fuzz", name, bytes([mode]) + frames)
    seed("yamux_fuzz", "pieces_of_three", bytes([8 + 1, 2]) + frames)


def mplex():
    def frame(stream, flag, data=b""):
        return uvarint(stream << 3 | flag) + uvarint(len(data)) + data
    frames = (frame(1, 0, b"a") + frame(1, 2, b"hello") + frame(1, 1, b"back") + frame(1, 4) +
              frame(2, 0) + frame(2, 6) + frame(3, 0, b"c") + frame(3, 3))
    for mode, name in ((0, "frames"), (4, "muxer")):
        seed("mplex_fuzz", name, bytes([mode]) + frames)


def lpstream():
    ms = framed(b"/multistream/1.0.0\n")
    # Byte 0 picks the reader, byte 1 the chunk size and its parameter.
    seed("lpstream_fuzz", "length_prefixed", bytes([0, 0x10]) + framed(b"a message"))
    seed("lpstream_fuzz", "handle", bytes([3, 4]) + ms + framed(b"/b\n") + framed(b"ls\n") + framed(b"/a\n"))
    seed("lpstream_fuzz", "select", bytes([4, 5]) + ms + framed(b"na\n") + framed(b"/b\n"))
    seed("lpstream_fuzz", "several", bytes([5, 3]) + framed(b"one") + framed(b"") + framed(b"three"))


def websocket():
    def frame(opcode, payload, mask=None, fin=True, rsv1=False):
        head = bytes([(0x80 if fin else 0) | (0x40 if rsv1 else 0) | opcode])
        n = len(payload)
        bit = 0x80 if mask else 0
        if n < 126:
            head += bytes([bit | n])
        else:
            head += bytes([bit | 126]) + struct.pack(">H", n)
        if mask:
            head += mask
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return head + payload

    def deflated(text):
        c = zlib.compressobj(wbits=-15)
        out = c.compress(text) + c.flush(zlib.Z_SYNC_FLUSH)
        return out[:-4]

    mask = b"\x01\x02\x03\x04"
    close = struct.pack(">H", 1000) + b"bye"
    plain = (frame(1, b"hello", fin=False) + frame(0, b" there") + frame(2, bytes(200)) + frame(9, b"p") +
             frame(10, b"") + frame(8, close))
    masked = (frame(1, b"hello", mask) + frame(9, b"ping", mask) + frame(2, bytes(130), mask) + frame(8, close, mask))
    # The first byte: masked frames (we serve), permessage-deflate and its
    # parameters.
    seed("ws_session_fuzz", "client_frames", bytes([0]) + plain)
    seed("ws_session_fuzz", "server_frames", bytes([1]) + masked)
    seed("ws_session_fuzz", "deflated", bytes([2]) + frame(1, deflated(b"compressed text"), rsv1=True) +
         frame(1, deflated(b"again compressed text"), rsv1=True) + frame(8, close))
    head = ("GET /chat HTTP/1.1\nHost: example.com\nUpgrade: websocket\nConnection: Upgrade\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\nSec-WebSocket-Version: 13\n").encode()
    # The first byte picks the server's protocols, extensions and hooks; the
    # head ends at the NUL, then the frames.
    seed("ws_upgrade_fuzz", "plain", bytes([0]) + head + b"\0" + masked)
    seed("ws_upgrade_fuzz", "protocol_and_deflate", bytes([3]) + head +
         b"Sec-WebSocket-Protocol: chat, superchat\nSec-WebSocket-Extensions: permessage-deflate; "
         b"client_max_window_bits\n\0" + masked)
    seed("ws_upgrade_fuzz", "hooks", bytes([12]) + head + b"X-Echo: yes\nOrigin: http://example.com\n\0")
    # Hostile inflation: frames of a flags byte, a 16-bit length and the
    # payload; the first byte picks the role and the parameters.
    frames = b""
    for text in (b"first message", b"second message, sharing the window"):
        data = deflated(text)
        frames += bytes([0x41]) + struct.pack(">H", len(data)) + data
    seed("ws_deflate_fuzz", "two_messages", bytes([0]) + frames)
    seed("ws_deflate_fuzz", "server_no_takeover", bytes([1 | 8 | 16]) + frames)


# ---- HTTP ----

def http():
    get = b"GET /relay/v1/messages/%2Fravo%2F2?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8645\r\nAccept: */*\r\n\r\n"
    post = (b"POST /relay/v1/auto/messages HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            b"Content-Length: 13\r\n\r\n{\"payload\":1}")
    chunked = (b"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nTrailer: t\r\n\r\n")
    for name, data in (("get", get), ("post", post), ("chunked", chunked)):
        seed("http_request_head_fuzz", name, data)
        seed("http_server_request_fuzz", name, data)
    seed("http_server_request_fuzz", "two_requests", get + post)
    seed("http_response_fuzz", "sized", b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello")
    seed("http_response_fuzz", "chunked",
         b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n")
    seed("http_response_fuzz", "until_close", b"HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\nnot here")


# ---- DNS, node records, discovery ----

def dns():
    def name(text):
        return b"".join(bytes([len(p)]) + p.encode() for p in text.split(".")) + b"\0"
    header = struct.pack(">HHHHHH", 0x1234, 0x8180, 1, 3, 0, 0)
    question = name("nodes.example.org") + struct.pack(">HH", 16, 1)
    txt = b"enrtree-root:v1 e=JWXYDBPXYWG6FX3GMDIBFA6CJ4 l=C7HRFPF3BLGF3YR4DY5KX3SMBE seq=1"
    answers = (b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, 60, len(txt) + 1) + bytes([len(txt)]) + txt +
               b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([127, 0, 0, 1]) +
               b"\xc0\x0c" + struct.pack(">HHIH", 28, 1, 60, 16) + bytes(15) + b"\x01")
    seed("dns_fuzz", "txt_a_aaaa", header + question + answers)
    seed("dns_fuzz", "refused", struct.pack(">HHHHHH", 7, 0x8185, 1, 0, 0, 0) + name("x.y") + struct.pack(">HH", 1, 1))


def node_records():
    seed("enr_text_fuzz", "eip778", testdata("enr", "eip778.json")["record"])
    for i, r in enumerate(testdata("dnsdisc", "eip1459_example.json")["zone"]):
        text = r["content"]
        if r["name"] != "@" and not text.startswith("enrtree://"):
            # A subtree entry after its name, as the hash check reads it.
            seed("dnsdisc_entry_fuzz", "named_%d" % i, r["name"] + "\n" + text)
        seed("dnsdisc_entry_fuzz", "entry_%d" % i, text)


def discv5():
    for p in testdata("discv5", "wire_vectors.json")["packets"]:
        name = "".join(c if c.isalnum() else "_" for c in p["name"].lower()).strip("_")
        seed("discv5_packet_fuzz", "raw_" + "_".join(filter(None, name.split("_"))),
             bytes([0]) + bytes.fromhex(p["packet_hex"].removeprefix("0x")))
    # Plain headers, masked by the target: the static part ("discv5", the
    # version, the flag, the nonce, the authdata size), authdata, ciphertext.
    static = lambda flag, size: b"discv5" + struct.pack(">HB", 1, flag) + bytes(range(12)) + struct.pack(">H", size)
    message = static(0, 32) + bytes([0xAA]) * 32 + bytes(20)
    whoareyou = static(1, 24) + bytes(range(16)) + struct.pack(">Q", 1)
    handshake = static(2, 34 + 64 + 33) + bytes([0xAA]) * 32 + bytes([64, 33]) + bytes(64) + b"\x02" + bytes(32) + bytes(20)
    for name, header in (("message", message), ("whoareyou", whoareyou), ("handshake", handshake)):
        seed("discv5_packet_fuzz", "plain_" + name, bytes([1]) + header)
    # A sealed PING (request id 1, enr-seq 2) and a FINDNODE.
    seed("discv5_packet_fuzz", "sealed_ping", bytes([2, 0x01]) + bytes([0xC4, 0x01, 0x02]))
    seed("discv5_packet_fuzz", "message_findnode", bytes([4, 0x03, 0xC5, 0x01, 0xC3, 0x82, 0x01, 0x00]))


def main():
    for make in (witness_graph, proving_key, rln_core, rln_formats, rln_metadata, rln_proof, yamux, mplex, lpstream,
                 websocket, http, dns, node_records, discv5):
        make()


if __name__ == "__main__":
    os.makedirs(os.path.join(HERE, "proving_key_fuzz"), exist_ok=True)
    main()
