// The chain fixture of the RLN tests: deploys circomlibjs' Poseidon contract
// and rln/Membership.sol (compiled here for prague by the pinned solc),
// registers identities, and writes their keystores with the keystore tests'
// independent writer (tests/oracle/keystore_writer.mjs).
//
//   node rln_fixture.mjs CONFIG_JSON
//
// CONFIG: {"rpc": url, "out": directory, "maxRateLimit": n,
//          "contract": address (optional: register on it instead of deploying),
//          "at": address (optional, when deploying: the deployed contract's code
//                and storage are then copied there with anvil_setCode and
//                anvil_setStorageAt, and the members registered there),
//          "members": [{"seed": text, "limit": n, "password": text (optional:
//                       no keystore without one)}]}
// Prints one JSON line: {"chainId", "poseidon", "contract", "members": [{"seed",
// "index", "limit", "idCommitment", "idSecretHash" (hex, little-endian),
// "keystore", "password", "txHash"}], "root": the tree's root computed here
// from the leaves registered by this run (hex, little-endian; only when it
// deployed the contract)}.
// Every transaction comes from a key of its own, funded with anvil_setBalance,
// with nonces counted here.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildPoseidon, poseidonContract } from 'circomlibjs';
import { Contract, ContractFactory, JsonRpcProvider, Wallet } from 'ethers';
import solc from 'solc';

const here = dirname(fileURLToPath(import.meta.url));
const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const P = 21888242871839275222246405745257275088548364400416034343698204186575808495617n;

function compileMembership() {
  const input = {
    language: 'Solidity',
    sources: { 'Membership.sol': { content: readFileSync(join(here, 'rln', 'Membership.sol'), 'utf8') } },
    settings: { evmVersion: 'prague', outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } } },
  };
  const output = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (output.errors ?? []).filter((e) => e.severity === 'error');
  if (errors.length) throw new Error(errors.map((e) => e.formattedMessage).join('\n'));
  const c = output.contracts['Membership.sol'].Membership;
  return { abi: c.abi, bytecode: '0x' + c.evm.bytecode.object };
}

const sha = (text) => BigInt('0x' + createHash('sha256').update(text).digest('hex'));
const le32 = (n) => {
  const out = [];
  for (let i = 0; i < 32; i++) out.push(Number((n >> BigInt(8 * i)) & 0xffn));
  return out;
};
const hexOf = (bytes) => Buffer.from(bytes).toString('hex');

// The receipt of a sent transaction, asked for until it is there. ethers'
// own waits look again only when a block newer than the one they saw first
// arrives, and anvil mines each transaction a moment after answering its
// send, with no block after it: a wait that began between the two never ends.
async function mined(hash) {
  for (const until = Date.now() + 60000; Date.now() < until;) {
    const receipt = await provider.getTransactionReceipt(hash);
    if (receipt) return receipt;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error('transaction ' + hash + ' was not mined');
}
async function deployed(factory, ...args) {
  const contract = await factory.deploy(...args);
  const receipt = await mined(contract.deploymentTransaction().hash);
  if (receipt.status !== 1) throw new Error('a deployment failed');
  return receipt.contractAddress.toLowerCase();
}

const provider = new JsonRpcProvider(config.rpc, undefined, { staticNetwork: true, batchMaxCount: 1 });
const chainId = (await provider.getNetwork()).chainId;
const poseidon = await buildPoseidon();
const H = (xs) => poseidon.F.toObject(poseidon(xs));

const wallet = new Wallet('0x' + createHash('sha256').update('rln fixture sender ' + (config.contract ?? 'deploy')).digest('hex'), provider);
await provider.send('anvil_setBalance', [wallet.address, '0x3635c9adc5dea00000']);
let nonce = await provider.getTransactionCount(wallet.address, 'latest');

const { abi, bytecode } = compileMembership();
let contractAddress = config.contract;
let poseidonAddress = null;
if (!contractAddress) {
  const hasher = new ContractFactory(poseidonContract.generateABI(2), poseidonContract.createCode(2), wallet);
  poseidonAddress = await deployed(hasher, { nonce: nonce++ });
  // The black box's hash on the chain is the library's.
  const onChain = await new Contract(poseidonAddress, poseidonContract.generateABI(2), provider)['poseidon(uint256[2])']([1n, 2n]);
  if (onChain !== H([1n, 2n])) throw new Error('the Poseidon contract disagrees with circomlibjs');
  const factory = new ContractFactory(abi, bytecode, wallet);
  contractAddress = await deployed(factory, poseidonAddress, BigInt(config.maxRateLimit ?? 20), { nonce: nonce++ });
  if (config.at) {
    // The contract's fixed slots all lie in the first 64; its mappings are
    // still empty, and the hasher's address is in the code.
    const at = config.at.toLowerCase();
    await provider.send('anvil_setCode', [at, await provider.getCode(contractAddress)]);
    for (let slot = 0; slot < 64; slot++) {
      const key = '0x' + slot.toString(16).padStart(64, '0');
      const value = await provider.getStorage(contractAddress, slot);
      if (BigInt(value) !== 0n) await provider.send('anvil_setStorageAt', [at, key, value]);
    }
    contractAddress = at;
  }
}
const contract = new Contract(contractAddress, abi, wallet);

const members = [];
const leaves = [];
for (const m of config.members ?? []) {
  const trapdoor = sha(m.seed + ' trapdoor') % P;
  const nullifier = sha(m.seed + ' nullifier') % P;
  const secret = H([trapdoor, nullifier]);
  const commitment = H([secret]);
  const tx = await contract.register(commitment, m.limit, [], { nonce: nonce++, gasLimit: 3000000 });
  const receipt = await mined(tx.hash);
  if (receipt.status !== 1) throw new Error('registration of ' + m.seed + ' failed');
  const event = contract.interface.parseLog(receipt.logs[2]);
  const index = Number(event.args[2]);
  leaves[index] = H([commitment, BigInt(m.limit)]);
  const record = {
    seed: m.seed, index, limit: m.limit, idCommitment: hexOf(le32(commitment)),
    idSecretHash: hexOf(le32(secret)), txHash: receipt.hash, keystore: null, password: m.password ?? null,
  };
  if (m.password !== undefined) {
    record.keystore = join(config.out, 'keystore-' + m.seed + '.json');
    const list = join(config.out, 'membership-' + m.seed + '.json');
    writeFileSync(list, JSON.stringify([{
      membershipContract: { chainId: String(chainId), address: contractAddress },
      treeIndex: index,
      identityCredential: {
        idTrapdoor: le32(trapdoor), idNullifier: le32(nullifier), idSecretHash: le32(secret), idCommitment: le32(commitment),
      },
      userMessageLimit: m.limit,
    }]));
    execFileSync(process.execPath, [join(here, '..', '..', 'oracle', 'keystore_writer.mjs'), '--keystore', record.keystore, m.password, list]);
  }
  members.push(record);
}

// The root off the chain: level by level over the leaves, empty subtrees
// standing in for what is missing.
function offChainRoot() {
  let level = new Map(leaves.map((v, i) => [i, v]));
  let zero = 0n;
  for (let l = 0; l < 20; l++) {
    const up = new Map();
    for (const i of level.keys()) {
      const p = i >> 1;
      if (up.has(p)) continue;
      up.set(p, H([level.get(2 * p) ?? zero, level.get(2 * p + 1) ?? zero]));
    }
    zero = H([zero, zero]);
    level = up;
  }
  return level.get(0) ?? zero;
}
const root = config.contract ? null : hexOf(le32(offChainRoot()));
process.stdout.write(JSON.stringify({ chainId: String(chainId), poseidon: poseidonAddress, contract: contractAddress, members, root }) + '\n');
provider.destroy();
