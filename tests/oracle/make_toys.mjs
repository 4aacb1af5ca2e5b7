// Writes the toy circuits of the Groth16 tests as iden3 .r1cs files (version 1:
// header, constraints, wire-to-label map) with a satisfying .wtns witness
// (version 2) each, then sets each up with snarkjs offline: a new powers of
// tau, one contribution, phase 2, groth16 setup, one zkey contribution and the
// zkey's verification. Writes into the directory given (tests/testdata/groth16).
// No circuit compiler is involved: the constraints are built here.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const r = 21888242871839275222246405745257275088548364400416034343698204186575808495617n;
const mod = (v) => ((v % r) + r) % r;
const out = path.resolve(process.argv[2] ?? '../testdata/groth16');
const work = fs.mkdtempSync('/tmp/ravo-toys-');
const snarkjs = path.resolve('node_modules/.bin/snarkjs');

function u32(v) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(v);
  return b;
}
function u64(v) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(v));
  return b;
}
function fe(v) {
  const b = Buffer.alloc(32);
  let x = mod(v);
  for (let i = 0; i < 32; i++, x >>= 8n) b[i] = Number(x & 255n);
  return b;
}
const section = (type, body) => Buffer.concat([u32(type), u64(body.length), body]);

// A circuit: wires 0 (the constant one), then nOut public outputs, nIn public
// inputs, nPrv private inputs, then internal wires; constraints are [A, B, C]
// with each a map from wire to coefficient.
function writeR1cs(file, c) {
  const header = Buffer.concat([u32(32), fe(r - 0n).fill(0), u32(c.nWires), u32(c.nOut), u32(c.nIn),
    u32(c.nPrv), u64(c.nWires), u32(c.constraints.length)]);
  // The prime goes in its own bytes (fe reduces it to zero).
  let p = r;
  for (let i = 0; i < 32; i++, p >>= 8n) header[4 + i] = Number(p & 255n);
  const lc = (m) => Buffer.concat([u32(m.size), ...[...m].map(([w, k]) => Buffer.concat([u32(w), fe(k)]))]);
  const cons = Buffer.concat(c.constraints.map(([a, b, cc]) => Buffer.concat([lc(a), lc(b), lc(cc)])));
  const labels = Buffer.concat([...Array(c.nWires).keys()].map((i) => u64(i)));
  const body = Buffer.concat([section(1, header), section(2, cons), section(3, labels)]);
  fs.writeFileSync(file, Buffer.concat([Buffer.from('r1cs'), u32(1), u32(3), body]));
}
function writeWtns(file, values) {
  const header = Buffer.alloc(4 + 32 + 4);
  header.writeUInt32LE(32, 0);
  let p = r;
  for (let i = 0; i < 32; i++, p >>= 8n) header[4 + i] = Number(p & 255n);
  header.writeUInt32LE(values.length, 36);
  const body = Buffer.concat(values.map(fe));
  fs.writeFileSync(file, Buffer.concat([Buffer.from('wtns'), u32(2), u32(2), section(1, header), section(2, body)]));
}

// A builder that keeps the witness beside the constraints.
function circuit(nOut, nIn, nPrv, inputs) {
  const c = { nOut, nIn, nPrv, nWires: 1 + nOut + nIn + nPrv, constraints: [], w: [1n, ...inputs] };
  c.wire = (value) => {
    c.w.push(mod(value));
    return c.nWires++;
  };
  c.lc = (terms) => new Map(terms);
  c.val = (m) => mod([...m].reduce((s, [w, k]) => s + c.w[w] * k, 0n));
  c.mul = (a, b, target) => {
    const v = mod(c.val(a) * c.val(b));
    const t = target ?? c.wire(v);
    if (target !== undefined) c.w[target] = v;
    c.constraints.push([a, b, c.lc([[t, 1n]])]);
    return t;
  };
  return c;
}

const toys = {
  // y = x³ + x + 5: wire 1 the output y, wire 2 the private x.
  cubic: () => {
    const x = 3n;
    const c = circuit(1, 0, 1, [0n, x]);
    const x2 = c.mul(c.lc([[2, 1n]]), c.lc([[2, 1n]]));
    const x3 = c.mul(c.lc([[x2, 1n]]), c.lc([[2, 1n]]));
    c.mul(c.lc([[x3, 1n], [2, 1n], [0, 5n]]), c.lc([[0, 1n]]), 1);
    return { c, power: 9 };
  },
  // 300 products: w₁ = x·x, wₖ₊₁ = wₖ·x, the last one the public output.
  chain: () => {
    const c = circuit(1, 0, 1, [0n, 7n]);
    let prev = 2;
    for (let i = 0; i < 299; i++) prev = c.mul(c.lc([[prev, 1n]]), c.lc([[2, 1n]]));
    c.mul(c.lc([[prev, 1n]]), c.lc([[2, 1n]]), 1);
    return { c, power: 9 };
  },
  // Five public inputs (wires 1 to 5) and a private x, each input used.
  public5: () => {
    const c = circuit(0, 5, 1, [11n, 12n, 13n, 14n, r - 15n, 6n]);
    const s = c.mul(c.lc([[6, 1n]]), c.lc([[6, 1n]]));
    const t1 = c.mul(c.lc([[s, 1n]]), c.lc([[1, 1n]]));
    const t2 = c.mul(c.lc([[t1, 1n], [2, 1n]]), c.lc([[3, 1n]]));
    c.mul(c.lc([[t2, 1n], [4, 2n]]), c.lc([[5, 1n], [0, 1n]]));
    return { c, power: 9 };
  },
  // About the RLN circuit's size: 5 public inputs and 5,900 constraints.
  rlnsize: () => {
    const c = circuit(0, 5, 1, [21n, 22n, 23n, 24n, 25n, 9n]);
    let prev = 6;
    for (let i = 0; i < 5900; i++) prev = c.mul(c.lc([[prev, 1n], [1 + (i % 5), 1n]]), c.lc([[6, 1n]]));
    return { c, power: 13 };
  },
};

const run = (...args) => execFileSync(snarkjs, args, { cwd: work, stdio: ['ignore', 'ignore', 'inherit'] });
fs.mkdirSync(out, { recursive: true });
for (const name of process.argv.slice(3).length ? process.argv.slice(3) : Object.keys(toys)) {
  const { c, power } = toys[name]();
  writeR1cs(path.join(out, `${name}.r1cs`), c);
  writeWtns(path.join(out, `${name}.wtns`), c.w);
  const pot = `pot${power}`;
  if (!fs.existsSync(path.join(work, `${pot}_final.ptau`))) {
    run('powersoftau', 'new', 'bn128', String(power), `${pot}_0.ptau`);
    run('powersoftau', 'contribute', `${pot}_0.ptau`, `${pot}_1.ptau`, '--name=ravo', '-e=ravo toy entropy');
    run('powersoftau', 'prepare', 'phase2', `${pot}_1.ptau`, `${pot}_final.ptau`);
  }
  const r1cs = path.join(out, `${name}.r1cs`);
  run('wtns', 'check', r1cs, path.join(out, `${name}.wtns`));
  run('groth16', 'setup', r1cs, `${pot}_final.ptau`, `${name}_0.zkey`);
  run('zkey', 'contribute', `${name}_0.zkey`, path.join(out, `${name}.zkey`), '--name=ravo', '-e=ravo zkey entropy');
  run('zkey', 'verify', r1cs, `${pot}_final.ptau`, path.join(out, `${name}.zkey`));
  run('zkey', 'export', 'verificationkey', path.join(out, `${name}.zkey`), path.join(out, `${name}_vkey.json`));
  console.log(`${name}: ${c.constraints.length} constraints, ${c.nWires} wires`);
}
fs.rmSync(work, { recursive: true, force: true });
