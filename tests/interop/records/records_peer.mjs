// The independent side of the record interop tests: protobufjs (with
// ravo_message.proto) and @chainsafe/enr, used through their public APIs only.
// Reads a JSON array of requests on stdin and prints a JSON array of answers,
// one per request, in order. Bytes travel as hex; 64-bit numbers as decimal
// texts.
//
//   {"op":"pbEncode","msg":{payload,contentTopic,meta,version,timestamp,ephemeral,proof}}
//       -> {"hex"}
//   {"op":"pbDecode","hex"}            -> {"msg"}
//   {"op":"enrDecode","hex"}           -> {"seq","kvs":{key:hex},"peerId"}   (verifies)
//   {"op":"enrDecodeTxt","txt"}        -> the same, from the "enr:" text form
//   {"op":"enrMake","privateKey","seq","kvs":{key:hex}} -> {"hex","txt","peerId"}
// A request that fails answers {"error": message}.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import protobuf from "protobufjs";
import { ENR, SignableENR } from "@chainsafe/enr";

const here = fileURLToPath(new URL(".", import.meta.url));
const root = protobuf.loadSync(here + "ravo_message.proto");
const RavoMessage = root.lookupType("ravo.RavoMessage");

const toHex = (b) => Buffer.from(b).toString("hex");
const fromHex = (h) => new Uint8Array(Buffer.from(h, "hex"));

function handle(req) {
  switch (req.op) {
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
