// The independent side of the discovery interop suite: one @chainsafe/discv5
// node on a UDP socket, used through its public API only. Same command line and
// output as ravo_discv5_peer (see README.md here):
//
//   --bind IP:PORT [--protocol-id ID] [--bootstrap ENR]...
//   [--tcp PORT] [--field KEY=HEX]...
//
// --tcp and --field (only here) put a "tcp" port and byte fields (such as
// "ravo2", "rs", "rsv") into the node's record before it starts.
//
// Prints its record's "enr:" text as its first line, then answers each stdin
// line with one JSON line, {"ok":true,...} or {"ok":false,"error":TEXT}:
//
//   add ENR               addEnr: "added" (whether the table holds it after)
//   ping ENR              sendPing: "enrSeq" (decimal text), "ip", "port"
//   findnode ENR D[,D]... sendFindNode: "records"
//   lookup [NODEID]       findNode toward that id (hex), else findRandomNode: "records"
//   table                 kadValues: "records"
//   decode ENR            "record", read from the text form and from the bytes
//                         (both must give the same record)
//
// A record in an answer is {"enr","nodeId" (hex),"seq" (decimal text),"ip",
// "udp"}. The implementation speaks the standard protocol id only, so
// --protocol-id must be "discv5" when given. At the end of stdin it stops the
// node and exits 0.
import "../polyfill.mjs";
import { createInterface } from "node:readline";
import { Discv5 } from "@chainsafe/discv5";
import { ENR, SignableENR } from "@chainsafe/enr";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { multiaddr } from "@multiformats/multiaddr";

function fail(message) {
  process.stderr.write(message + "\n");
  process.exit(2);
}

function parseArgs(argv) {
  const o = { bootstrap: [], fields: [] };
  for (let i = 0; i < argv.length; ++i) {
    const value = () => {
      if (i + 1 >= argv.length) fail(`${argv[i]} needs a value`);
      return argv[++i];
    };
    const a = argv[i];
    if (a === "--bind") {
      const v = value();
      const colon = v.lastIndexOf(":");
      if (colon < 0) fail("--bind needs IP:PORT");
      o.ip = v.slice(0, colon);
      o.port = Number(v.slice(colon + 1));
    } else if (a === "--protocol-id") {
      if (value() !== "discv5") fail("this implementation speaks protocol id discv5 only");
    } else if (a === "--bootstrap") {
      o.bootstrap.push(value());
    } else if (a === "--tcp") {
      o.tcp = Number(value());
    } else if (a === "--field") {
      const v = value();
      const eq = v.indexOf("=");
      if (eq <= 0 || !/^([0-9a-fA-F]{2})*$/.test(v.slice(eq + 1))) fail("--field needs KEY=HEX");
      o.fields.push([v.slice(0, eq), Uint8Array.from(Buffer.from(v.slice(eq + 1), "hex"))]);
    } else {
      fail(`unknown argument ${a}`);
    }
  }
  if (o.ip === undefined) fail("--bind is required");
  return o;
}

function record(enr) {
  return {
    enr: enr.encodeTxt(),
    nodeId: enr.nodeId,
    seq: enr.seq.toString(),
    ip: enr.ip ?? null,
    udp: enr.udp ?? null,
  };
}

const records = (enrs) => ({ ok: true, records: enrs.map(record) });

function ipText(ip) {
  if (ip.type === 4) return Array.from(ip.octets).join(".");
  const words = [];
  for (let i = 0; i < 16; i += 2) words.push(((ip.octets[i] << 8) | ip.octets[i + 1]).toString(16));
  return words.join(":");
}

function parseDistances(text) {
  return text.split(",").map((d) => {
    if (!/^\d+$/.test(d) || Number(d) > 256) throw new Error(`invalid distance: ${d}`);
    return Number(d);
  });
}

async function answer(node, words) {
  const [command, ...args] = words;
  const arity = (n) => {
    if (args.length !== n) throw new Error(`${command} needs ${n} arguments`);
  };
  switch (command) {
    case "add": {
      arity(1);
      const enr = ENR.decodeTxt(args[0]);
      node.addEnr(enr);
      return { ok: true, added: node.getKadValue(enr.nodeId) !== undefined };
    }
    case "ping": {
      arity(1);
      const pong = await node.sendPing(ENR.decodeTxt(args[0]));
      return { ok: true, enrSeq: pong.enrSeq.toString(), ip: ipText(pong.addr.ip), port: pong.addr.port };
    }
    case "findnode":
      arity(2);
      return records(await node.sendFindNode(ENR.decodeTxt(args[0]), parseDistances(args[1])));
    case "lookup":
      if (args.length > 1) throw new Error("lookup needs at most 1 argument");
      return records(await (args.length ? node.findNode(args[0]) : node.findRandomNode()));
    case "table":
      arity(0);
      return records(node.kadValues());
    case "decode": {
      arity(1);
      const fromText = ENR.decodeTxt(args[0]);
      const bytes = Buffer.from(args[0].slice("enr:".length), "base64url");
      const fromBytes = ENR.decode(new Uint8Array(bytes));
      const a = JSON.stringify(record(fromText));
      if (a !== JSON.stringify(record(fromBytes))) throw new Error("text and bytes decode differently");
      return { ok: true, record: record(fromText) };
    }
    default:
      throw new Error(`unknown command ${command}`);
  }
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const privateKey = await generateKeyPair("secp256k1");
  const enr = SignableENR.createFromPrivateKey(privateKey);
  enr.ip = o.ip;
  enr.udp = o.port;
  if (o.tcp !== undefined) enr.tcp = o.tcp;
  for (const [k, v] of o.fields) enr.set(k, v);
  const node = Discv5.create({
    enr,
    privateKey,
    bindAddrs: { ip4: multiaddr(`/ip4/${o.ip}/udp/${o.port}`) },
    // The record announces the bound address; votes must not move it.
    config: { enrUpdate: false },
  });
  await node.start();
  for (const b of o.bootstrap) node.addEnr(b);
  process.stdout.write(node.enr.encodeTxt() + "\n");

  // One command at a time, in order, as ours answers them.
  const lines = createInterface({ input: process.stdin });
  for await (const line of lines) {
    const words = line.split(" ").filter((w) => w !== "");
    if (words.length === 0) continue;
    let out;
    try {
      out = await answer(node, words);
    } catch (e) {
      out = { ok: false, error: String(e?.message ?? e) };
    }
    process.stdout.write(JSON.stringify(out) + "\n");
  }
  await node.stop();
  process.exit(0);
}

main().catch((e) => {
  process.stderr.write(`${e?.stack ?? e}\n`);
  process.exit(1);
});
