// The independent side of the record interop tests: protobufjs (with
// ravo_message.proto) and @chainsafe/enr, and for the Ethereum primitives
// @ethereumjs/rlp, @noble/curves and @noble/hashes, used through their public
// APIs only. Reads a JSON array of requests on stdin and prints a JSON array of
// answers, one per request, in order. Bytes travel as hex; 64-bit numbers as
// decimal texts.
//
//   {"op":"pbEncode","msg":{payload,contentTopic,meta,version,timestamp,ephemeral,proof}}
//       -> {"hex"}
//   {"op":"pbDecode","hex"}            -> {"msg"}
//   {"op":"pbEncodeAs","proto","type","obj"} -> {"hex"}   (any message of a .proto
//       file here; the object in protobufjs's JSON form: bytes as base64, 64-bit
//       numbers as decimal texts, field names in lower camel case)
//   {"op":"pbDecodeAs","proto","type","hex"} -> {"json"}  (that form of the fields
//       present, in field order, as one JSON text)
//   {"op":"enrDecode","hex"}           -> {"seq","kvs":{key:hex},"peerId"}   (verifies)
//   {"op":"enrDecodeTxt","txt"}        -> the same, from the "enr:" text form
//   {"op":"enrMake","privateKey","seq","kvs":{key:hex}} -> {"hex","txt","peerId"}
//
// RLP values in requests and answers: a hex text ("0x…") is a byte string, an
// array is a list, and {"int": "decimal"} an unsigned integer (requests only).
//
//   {"op":"rlpEncode","value"}                  -> {"hex"}
//   {"op":"rlpDecode","hex"}                    -> {"value"}
//   {"op":"ethKey","privateKey"}                -> {"publicKey" (64 bytes), "compressed", "address"}
//   {"op":"sign","privateKey","hash"}           -> {"r","s","recovery"}   (no prehash, low s)
//   {"op":"ecdh","privateKey","publicKey"}      -> {"secret"}  (the compressed shared point)
// Store query records (store_query.proto), bytes in base64 and 64-bit numbers
// as decimal texts, as protobufjs's object form has them:
//
//   {"op":"storeEncode","type":"StoreQueryRequest"|…,"obj"} -> {"hex"}
//   {"op":"storeDecode","type","hex"}                        -> {"obj"}
// A request that fails answers {"error": message}.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import protobuf from "protobufjs";
import { ENR, SignableENR } from "@chainsafe/enr";
import * as RLP from "@ethereumjs/rlp";
import { secp256k1 } from "@noble/curves/secp256k1.js";
import { keccak_256 } from "@noble/hashes/sha3.js";

const here = fileURLToPath(new URL(".", import.meta.url));
const root = protobuf.loadSync(here + "ravo_message.proto");
const RavoMessage = root.lookupType("ravo.RavoMessage");
const storeRoot = protobuf.loadSync(here + "store_query.proto");

const schemas = new Map();
function lookupType(proto, type) {
  if (!/^[a-z_]+\.proto$/.test(proto)) throw new Error("bad proto file name " + proto);
  if (!schemas.has(proto)) schemas.set(proto, protobuf.loadSync(here + proto));
  return schemas.get(proto).lookupType(type);
}

const toHex = (b) => Buffer.from(b).toString("hex");
const fromHex = (h) => new Uint8Array(Buffer.from(h.startsWith("0x") ? h.slice(2) : h, "hex"));

function toRlpInput(v) {
  if (Array.isArray(v)) return v.map(toRlpInput);
  if (typeof v === "object" && v !== null && "int" in v) return BigInt(v.int);
  return fromHex(v);
}

function fromRlpDecoded(d) {
  if (Array.isArray(d)) return d.map(fromRlpDecoded);
  return "0x" + toHex(d);
}

function handle(req) {
  switch (req.op) {
    case "storeEncode": {
      const T = storeRoot.lookupType("ravo." + req.type);
      return { hex: toHex(T.encode(T.fromObject(req.obj)).finish()) };
    }
    case "storeDecode": {
      const T = storeRoot.lookupType("ravo." + req.type);
      return { obj: T.toObject(T.decode(fromHex(req.hex)), { bytes: String, longs: String }) };
    }
    case "pbEncode": {
      const m = req.msg;
      const obj = { payload: fromHex(m.payload), contentTopic: m.contentTopic };
      if ("meta" in m) obj.meta = fromHex(m.meta);
      if ("version" in m) obj.version = m.version;
      if ("timestamp" in m) obj.timestamp = m.timestamp;
      if ("ephemeral" in m) obj.ephemeral = m.ephemeral;
      if ("proof" in m) obj.proof = fromHex(m.proof);
      const err = RavoMessage.verify(RavoMessage.fromObject(obj));
      if (err) throw new Error(err);
      return { hex: toHex(RavoMessage.encode(RavoMessage.fromObject(obj)).finish()) };
    }
    case "pbDecode": {
      const decoded = RavoMessage.decode(fromHex(req.hex));
      const o = RavoMessage.toObject(decoded, { longs: String, defaults: true });
      return {
        msg: {
          payload: toHex(o.payload),
          contentTopic: o.contentTopic,
          meta: toHex(o.meta),
          version: o.version,
          timestamp: o.timestamp,
          ephemeral: o.ephemeral,
          proof: toHex(o.proof),
        },
      };
    }
    case "pbEncodeAs": {
      const T = lookupType(req.proto, req.type);
      const msg = T.fromObject(req.obj);
      const err = T.verify(msg);
      if (err) throw new Error(err);
      return { hex: toHex(T.encode(msg).finish()) };
    }
    case "pbDecodeAs": {
      const T = lookupType(req.proto, req.type);
      const o = T.toObject(T.decode(fromHex(req.hex)), { longs: String, bytes: String });
      return { json: JSON.stringify(o) };
    }
    case "enrDecode":
    case "enrDecodeTxt": {
      const enr = req.op === "enrDecode" ? ENR.decode(fromHex(req.hex)) : ENR.decodeTxt(req.txt);
      const kvs = {};
      for (const [k, v] of enr.kvs) kvs[k] = toHex(v);
      return { seq: enr.seq.toString(), kvs, peerId: enr.peerId.toString() };
    }
    case "enrMake": {
      const kvs = {};
      for (const [k, v] of Object.entries(req.kvs)) kvs[k] = fromHex(v);
      const enr = SignableENR.createV4(fromHex(req.privateKey), kvs);
      enr.seq = BigInt(req.seq);
      return { hex: toHex(enr.encode()), txt: enr.encodeTxt(), peerId: enr.peerId.toString() };
    }
    case "rlpEncode":
      return { hex: toHex(RLP.encode(toRlpInput(req.value))) };
    case "rlpDecode":
      return { value: fromRlpDecoded(RLP.decode(fromHex(req.hex))) };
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
