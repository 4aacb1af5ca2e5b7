// Answers hashing requests with circomlibjs's Poseidon and @noble/hashes'
// Keccak-256, as the oracles of our Poseidon and hash_to_field. Reads a JSON
// array of {op, args} from stdin, prints the array of answers (decimal strings
// and hex).
import { chacha20orig } from '@noble/ciphers/chacha.js';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { buildPoseidon } from 'circomlibjs';

const poseidon = await buildPoseidon();
const r = 21888242871839275222246405745257275088548364400416034343698204186575808495617n;
const modPow = (b, e, m) => {
  let out = 1n;
  for (b %= m; e > 0n; e >>= 1n, b = (b * b) % m) if (e & 1n) out = (out * b) % m;
  return out;
};
// 2^-256 mod r: a drawn value V is read as a Montgomery form, V · 2^-256.
const rInv256 = modPow(modPow(2n, 256n, r), r - 2n, r);
const hash = (...xs) => poseidon.F.toObject(poseidon(xs));

// Identity keys from a seed: ChaCha20 (the original, 8-byte zero nonce) keyed
// with Keccak-256 of the seed; each element from four little-endian words.
function seededKeys(seedHex, extended) {
  const stream = chacha20orig(keccak_256(Buffer.from(seedHex, 'hex')), new Uint8Array(8), new Uint8Array(1024));
  let at = 0;
  const word = () => {
    let v = 0n;
    for (let i = 7; i >= 0; i--) v = (v << 8n) | BigInt(stream[at + i]);
    at += 8;
    return v;
  };
  const draw = () => {
    for (;;) {
      const w = [word(), word(), word(), word()];
      w[3] &= (1n << 62n) - 1n;
      const v = w[0] | (w[1] << 64n) | (w[2] << 128n) | (w[3] << 192n);
      if (v < r) return (v * rInv256) % r;
    }
  };
  if (!extended) {
    const secret = draw();
    return [secret, hash(secret)].map(String);
  }
  const trapdoor = draw(), nullifier = draw();
  const secret = hash(trapdoor, nullifier);
  return [trapdoor, nullifier, secret, hash(secret)].map(String);
}
const hex = (b) => Buffer.from(b).toString('hex');
const ops = {
  poseidon: (...inputs) => poseidon.F.toObject(poseidon(inputs.map(BigInt))).toString(),
  // The RLN membership root: the leaf P(P(secret), limit) folded up the path,
  // the node as the right child where the bit is 1.
  rlnRoot: (secret, limit, path, bits) => {
    let node = hash(hash(BigInt(secret)), BigInt(limit));
    path.forEach((p, i) => {
      node = bits[i] ? hash(BigInt(p), node) : hash(node, BigInt(p));
    });
    return node.toString();
  },
  keccak256: (h) => hex(keccak_256(Buffer.from(h, 'hex'))),
  seededKeygen: (seedHex) => seededKeys(seedHex, false),
  extendedSeededKeygen: (seedHex) => seededKeys(seedHex, true),
};

let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', () => {
  const answers = JSON.parse(input).map(({ op, args }) => {
    try {
      return ops[op](...args);
    } catch (e) {
      return { error: String(e.message ?? e) };
    }
  });
  process.stdout.write(JSON.stringify(answers));
  process.exit(0);
});
