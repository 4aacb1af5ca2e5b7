// The independent side of the Ethereum-primitive interop tests: @ethereumjs/rlp
// for RLP, @noble/curves and @noble/hashes for secp256k1 keys, signatures,
// ECDH and addresses, used through their public APIs only. Reads a JSON array
// of requests on stdin and prints a JSON array of answers, one per request, in
// order. Bytes travel as hex.
//
// RLP values in requests and answers: a hex text ("0x…") is a byte string, an
// array is a list, and {"int": "decimal"} an unsigned integer (requests only).
//
//   {"op":"rlpEncode","value"}                  -> {"hex"}
//   {"op":"rlpDecode","hex"}                    -> {"value"}
//   {"op":"ethKey","privateKey"}                -> {"publicKey" (64 bytes), "compressed", "address"}
//   {"op":"sign","privateKey","hash"}           -> {"r","s","recovery"}   (no prehash, low s)
//   {"op":"ecdh","privateKey","publicKey"}      -> {"secret"}  (the compressed shared point)
// A request that fails answers {"error": message}.
import { readFileSync } from "node:fs";
import * as RLP from "@ethereumjs/rlp";
import { secp256k1 } from "@noble/curves/secp256k1.js";
import { keccak_256 } from "@noble/hashes/sha3.js";

const toHex = (b) => Buffer.from(b).toString("hex");
const fromHex = (h) => new Uint8Array(Buffer.from(h.startsWith("0x") ? h.slice(2) : h, "hex"));

function toInput(v) {
  if (Array.isArray(v)) return v.map(toInput);
  if (typeof v === "object" && v !== null && "int" in v) return BigInt(v.int);
  return fromHex(v);
}

function fromDecoded(d) {
  if (Array.isArray(d)) return d.map(fromDecoded);
  return "0x" + toHex(d);
}

function handle(req) {
  switch (req.op) {
    case "rlpEncode":
      return { hex: toHex(RLP.encode(toInput(req.value))) };
    case "rlpDecode":
      return { value: fromDecoded(RLP.decode(fromHex(req.hex))) };
    case "ethKey": {
      const full = secp256k1.getPublicKey(fromHex(req.privateKey), false).slice(1);
      return {
        publicKey: toHex(full),
        compressed: toHex(secp256k1.getPublicKey(fromHex(req.privateKey), true)),
        address: "0x" + toHex(keccak_256(full).slice(12)),
      };
    }
    case "sign": {
      const sig = secp256k1.sign(fromHex(req.hash), fromHex(req.privateKey), {
        prehash: false,
        lowS: true,
        format: "recovered",
      });
      const parsed = secp256k1.Signature.fromBytes(sig, "recovered");
      return {
        r: parsed.r.toString(16).padStart(64, "0"),
        s: parsed.s.toString(16).padStart(64, "0"),
        recovery: parsed.recovery,
      };
    }
    case "ecdh":
      return {
        secret: toHex(secp256k1.getSharedSecret(fromHex(req.privateKey), fromHex(req.publicKey), true)),
      };
    default:
      throw new Error("unknown op " + req.op);
  }
}

const requests = JSON.parse(readFileSync(0, "utf8"));
const answers = requests.map((req) => {
  try {
    return handle(req);
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
});
process.stdout.write(JSON.stringify(answers) + "\n");
