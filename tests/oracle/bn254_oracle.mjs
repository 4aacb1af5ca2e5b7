// Answers arithmetic requests on BN254 with @noble/curves, as the oracle of our
// fields, groups and pairing. Reads a JSON array of {op, args} from stdin and
// prints the array of answers. Field elements are decimal strings, Fq2 values
// [c0, c1], Fq12 values the twelve Fq coefficients lowest first, points
// [x, y] in affine form or null at infinity.
import { bn254 } from '@noble/curves/bn254.js';

const { Fp, Fp2, Fp12, Fr } = bn254.fields;

const big = (s) => BigInt(s);
const fp2 = (a) => Fp2.create({ c0: big(a[0]), c1: big(a[1]) });
const fp6 = (a) => ({ c0: fp2(a.slice(0, 2)), c1: fp2(a.slice(2, 4)), c2: fp2(a.slice(4, 6)) });
const fp12 = (a) => ({ c0: fp6(a.slice(0, 6)), c1: fp6(a.slice(6, 12)) });
const out2 = (x) => [x.c0.toString(), x.c1.toString()];
const out6 = (x) => [...out2(x.c0), ...out2(x.c1), ...out2(x.c2)];
const out12 = (x) => [...out6(x.c0), ...out6(x.c1)];
const g1 = (p) => (p === null ? bn254.G1.Point.ZERO : bn254.G1.Point.fromAffine({ x: big(p[0]), y: big(p[1]) }));
const g2 = (p) => (p === null ? bn254.G2.Point.ZERO : bn254.G2.Point.fromAffine({ x: fp2(p[0]), y: fp2(p[1]) }));
const outG1 = (p) => (p.is0() ? null : ((a) => [a.x.toString(), a.y.toString()])(p.toAffine()));
const outG2 = (p) => (p.is0() ? null : ((a) => [out2(a.x), out2(a.y)])(p.toAffine()));
const mul = (p, k) => (big(k) === 0n ? p.multiply(1n).subtract(p) : p.multiply(big(k)));
const sqrt = (F, a) => {
  try {
    return F.sqrt(a);
  } catch {
    return null;
  }
};

const ops = {
  'fr.add': (a, b) => Fr.add(big(a), big(b)).toString(),
  'fr.sub': (a, b) => Fr.sub(big(a), big(b)).toString(),
  'fr.mul': (a, b) => Fr.mul(big(a), big(b)).toString(),
  'fr.inv': (a) => Fr.inv(big(a)).toString(),
  'fr.sqrt': (a) => sqrt(Fr, big(a))?.toString() ?? null,
  'fq.add': (a, b) => Fp.add(big(a), big(b)).toString(),
  'fq.sub': (a, b) => Fp.sub(big(a), big(b)).toString(),
  'fq.mul': (a, b) => Fp.mul(big(a), big(b)).toString(),
  'fq.inv': (a) => Fp.inv(big(a)).toString(),
  'fq.sqrt': (a) => sqrt(Fp, big(a))?.toString() ?? null,
  'fq2.mul': (a, b) => out2(Fp2.mul(fp2(a), fp2(b))),
  'fq2.inv': (a) => out2(Fp2.inv(fp2(a))),
  'fq2.frob': (a) => out2(Fp2.frobeniusMap(fp2(a), 1)),
  'fq12.mul': (a, b) => out12(Fp12.mul(fp12(a), fp12(b))),
  'fq12.inv': (a) => out12(Fp12.inv(fp12(a))),
  'fq12.frob': (a) => out12(Fp12.frobeniusMap(fp12(a), 1)),
  'g1.add': (p, q) => outG1(g1(p).add(g1(q))),
  'g1.double': (p) => outG1(g1(p).double()),
  'g1.mul': (p, k) => outG1(mul(g1(p), k)),
  'g2.add': (p, q) => outG2(g2(p).add(g2(q))),
  'g2.double': (p) => outG2(g2(p).double()),
  'g2.mul': (p, k) => outG2(mul(g2(p), k)),
  pairing: (p, q) => out12(bn254.pairing(g1(p), g2(q))),
  pairingBatch: (...pairs) => out12(bn254.pairingBatch(pairs.map(([p, q]) => ({ g1: g1(p), g2: g2(q) })))),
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
});
