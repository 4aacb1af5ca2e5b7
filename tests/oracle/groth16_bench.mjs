// The JavaScript references of bench/groth16_bench.cpp, timed warm (after a
// first run) on the files the bench writes or the toys' files. Prints one JSON
// line: {"seconds": the median time of one operation, "result": ...}.
//
//   node groth16_bench.mjs msm-g1|msm-g2 POINTS.json
//   node groth16_bench.mjs prove ZKEY WTNS
//   node groth16_bench.mjs verify VKEY.json PUBLIC.json PROOF.json
//   node groth16_bench.mjs poseidon N
import fs from 'node:fs';
import { buildPoseidon } from 'circomlibjs';
import { buildBn128 } from 'ffjavascript';
import * as snarkjs from 'snarkjs';

const [mode, ...args] = process.argv.slice(2);
const readJson = (f) => JSON.parse(fs.readFileSync(f, 'utf8'));

async function timed(runs, op) {
  await op();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t = process.hrtime.bigint();
    await op();
    times.push(Number(process.hrtime.bigint() - t) / 1e9);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

function scalarBuffer(scalars) {
  const b = new Uint8Array(32 * scalars.length);
  scalars.forEach((s, i) => {
    let v = BigInt(s);
    for (let k = 0; k < 32; k++, v >>= 8n) b[32 * i + k] = Number(v & 255n);
  });
  return b;
}

let out;
if (mode === 'msm-g1' || mode === 'msm-g2') {
  const curve = await buildBn128();
  const G = mode === 'msm-g1' ? curve.G1 : curve.G2;
  const { points, scalars } = readJson(args[0]);
  const size = G.F.n8 * 2;
  const bases = new Uint8Array(size * points.length);
  // Coordinates go in as BigInts: fromObject does not read decimal strings.
  const big = (c) => (Array.isArray(c) ? c.map(BigInt) : BigInt(c));
  const one = mode === 'msm-g1' ? 1n : [1n, 0n];
  points.forEach((p, i) => G.toRprLEM(bases, i * size, G.fromObject([big(p[0]), big(p[1]), one])));
  const sc = scalarBuffer(scalars);
  let result;
  const seconds = await timed(5, async () => {
    result = await G.multiExpAffine(bases, sc);
  });
  out = { seconds, result: G.toObject(G.toAffine(result)).slice(0, 2).map((c) => (Array.isArray(c) ? c.map(String) : String(c))) };
  await curve.terminate();
} else if (mode === 'prove') {
  const seconds = await timed(3, () => snarkjs.groth16.prove(args[0], args[1]));
  out = { seconds };
} else if (mode === 'verify') {
  const [vkey, pub, proof] = args.map(readJson);
  let valid;
  const seconds = await timed(10, async () => {
    valid = await snarkjs.groth16.verify(vkey, pub, proof);
  });
  out = { seconds, result: valid };
} else if (mode === 'poseidon') {
  const poseidon = await buildPoseidon();
  const inputs = Array.from({ length: Number(args[0]) }, (_, i) => BigInt(i + 1) * 123456789n);
  const per = 2000;
  const seconds = (await timed(5, () => {
    for (let i = 0; i < per; i++) poseidon(inputs);
  })) / per;
  out = { seconds };
}
process.stdout.write(JSON.stringify(out) + '\n');
process.exit(0);
