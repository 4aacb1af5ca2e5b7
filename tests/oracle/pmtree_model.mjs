// A model of the RLN membership tree on circomlibjs's Poseidon: a sparse
// binary tree of a given depth whose unset leaves are zero and whose nodes are
// Poseidon(left, right). Reads a JSON array of {op: "tree", args: [depth,
// [[index, leaf], ...], [proof indices]]} from stdin and answers each with
// {root, proofs: [{siblings, directions}]}, elements as decimal strings.
import { buildPoseidon } from 'circomlibjs';

const poseidon = await buildPoseidon();
const hash = (l, r) => poseidon.F.toObject(poseidon([l, r]));

function tree(depth, leaves, proofIndices) {
  const empty = [0n];
  for (let h = 1; h <= depth; h++) empty.push(hash(empty[h - 1], empty[h - 1]));
  // levels[h]: the nodes of height h that differ from the empty subtree.
  const levels = [new Map(leaves.map(([i, v]) => [BigInt(i), BigInt(v)]))];
  const at = (h, i) => levels[h].get(i) ?? empty[h];
  for (let h = 1; h <= depth; h++) {
    const next = new Map();
    for (const i of levels[h - 1].keys()) {
      const p = i >> 1n;
      if (!next.has(p)) next.set(p, hash(at(h - 1, p * 2n), at(h - 1, p * 2n + 1n)));
    }
    levels.push(next);
  }
  const proofs = proofIndices.map((index) => {
    const siblings = [], directions = [];
    let i = BigInt(index);
    for (let h = 0; h < depth; h++, i >>= 1n) {
      siblings.push(String(at(h, i ^ 1n)));
      directions.push(Number(i & 1n));
    }
    return { siblings, directions };
  });
  return { root: String(at(depth, 0n)), proofs };
}

let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', () => {
  const answers = JSON.parse(input).map(({ op, args }) => (op === 'tree' ? tree(...args) : { error: 'unknown op' }));
  process.stdout.write(JSON.stringify(answers));
  process.exit(0);
});
