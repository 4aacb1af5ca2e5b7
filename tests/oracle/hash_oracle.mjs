// Answers hashing requests with circomlibjs's Poseidon and @noble/hashes'
// Keccak-256, as the oracles of our Poseidon and hash_to_field. Reads a JSON
// array of {op, args} from stdin, prints the array of answers (decimal strings
// and hex).
import { keccak_256 } from '@noble/hashes/sha3.js';
import { buildPoseidon } from 'circomlibjs';

const poseidon = await buildPoseidon();
const hex = (b) => Buffer.from(b).toString('hex');
const ops = {
  poseidon: (...inputs) => poseidon.F.toObject(poseidon(inputs.map(BigInt))).toString(),
  keccak256: (h) => hex(keccak_256(Buffer.from(h, 'hex'))),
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
