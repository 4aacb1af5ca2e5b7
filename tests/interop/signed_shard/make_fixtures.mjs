// Writes fixtures.json: messages for the protected-shard validator, signed by
// @noble/secp256k1 over a digest that this script computes itself with
// @noble/hashes, so that neither side's code checks its own output. Run it
// again (node make_fixtures.mjs) only when the cases change; the output is
// deterministic (RFC 6979 nonces, fixed keys and clock).
//
// The digest: SHA-256 of pubsub topic, payload, content topic, timestamp as
// 8 bytes little-endian (two's complement), one ephemeral byte (1 or 0). Some
// cases sign a wrong layout on purpose: the timestamp big-endian, or the
// ephemeral byte left out.
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as secp from '@noble/secp256k1';
import { hmac } from '@noble/hashes/hmac.js';
import { sha256 } from '@noble/hashes/sha2.js';

secp.hashes.hmacSha256 = (key, msg) => hmac(sha256, key, msg);
secp.hashes.sha256 = sha256;

const utf8 = (s) => new TextEncoder().encode(s);
const hex = (b) => Buffer.from(b).toString('hex');
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const int64Bytes = (value, littleEndian) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigInt64(0, value, littleEndian);
  return b;
};

const SECOND = 1_000_000_000n;
const now = 1_767_000_000n * SECOND;
const clusterId = 16;
const secrets = [sha256(utf8('signed shard fixture key 0')), sha256(utf8('signed shard fixture key 1'))];
const keys = secrets.map((s) => hex(secp.getPublicKey(s, false)));
const topic = (shard) => `/ravo/2/rs/${clusterId}/${shard}`;

function digest(m, layout) {
  const parts = [utf8(m.pubsubTopic), m.payload, utf8(m.contentTopic)];
  parts.push(int64Bytes(m.timestamp, layout !== 'big-endian timestamp'));
  if (layout !== 'no ephemeral byte') parts.push(Uint8Array.of(m.ephemeral ? 1 : 0));
  return sha256(concat(...parts));
}

function sign(m, signer, layout) {
  return secp.sign(digest(m, layout), secrets[signer], { prehash: false });
}

const messages = [];
function add(name, { shard = 1, timestamp = now - 10n * SECOND, ephemeral = false, signer = 0,
                     layout = 'right', meta = (sig) => sig } = {}) {
  const m = {
    pubsubTopic: topic(shard),
    payload: utf8(`payload of ${name}`),
    contentTopic: '/fixture/1/signed/proto',
    timestamp,
    ephemeral,
  };
  messages.push({
    name,
    pubsubTopic: m.pubsubTopic,
    payload: hex(m.payload),
    contentTopic: m.contentTopic,
    timestamp: m.timestamp.toString(),
    ephemeral: m.ephemeral,
    meta: hex(meta(sign(m, signer, layout))),
  });
}

const n = secp.Point.CURVE().n;
const highS = (sig) => {
  const s = secp.Signature.fromBytes(sig);
  return new secp.Signature(s.r, n - s.s).toBytes();
};

add('signed');
add('signed ephemeral', { ephemeral: true });
add('299 s old', { timestamp: now - 299n * SECOND });
add('300 s old', { timestamp: now - 300n * SECOND });
add('200 s ahead', { timestamp: now + 200n * SECOND });
add('300 s ahead', { timestamp: now + 300n * SECOND });
add('timestamp 0', { timestamp: 0n });
add('timestamp -2^63', { timestamp: -(2n ** 63n) });
add('63 bytes of meta', { meta: (sig) => sig.slice(0, 63) });
add('trailing meta', { meta: (sig) => concat(sig, utf8('trailing')) });
add('big-endian timestamp', { layout: 'big-endian timestamp' });
add('no ephemeral byte', { layout: 'no ephemeral byte' });
add('high S', { meta: highS });
add('signed by second key', { signer: 1 });
add('shard 2 by second key', { shard: 2, signer: 1 });
add('shard 2 by first key', { shard: 2, signer: 0 });

const out = { now: now.toString(), clusterId, keys, messages };
const here = dirname(fileURLToPath(import.meta.url));
writeFileSync(join(here, 'fixtures.json'), JSON.stringify(out, null, 2) + '\n');
