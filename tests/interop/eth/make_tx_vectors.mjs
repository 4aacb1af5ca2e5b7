// Signs a table of transaction requests with one key using two independent
// signers, ethers and @ethereumjs/tx, and writes the rows with their raw
// signed transactions to tests/testdata/eth/transactions.json. It fails when
// the two disagree on any row; with --check it fails when the file it would
// write differs from the committed one.
//
//   node make_tx_vectors.mjs [--check]
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Transaction, Wallet } from 'ethers';
import { createLegacyTx, createAccessList2930Tx, createFeeMarket1559Tx, createBlob4844Tx,
         createEOACode7702Tx } from '@ethereumjs/tx';
import { createCustomCommon, Mainnet, Hardfork } from '@ethereumjs/common';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', '..', 'testdata', 'eth', 'transactions.json');
const key = '0x' + '46'.repeat(32);
const addr = (d) => '0x' + d.repeat(40 / d.length);
const word = (s) => '0x' + s.padStart(64, '0');

// The requests, in the JSON form of the node's call arguments; "type" is the
// layout the node must choose for them.
const rows = [
  { name: 'legacy EIP-155 (the EIP-155 example)', type: 0,
    request: { nonce: '0x9', gasPrice: '0x4a817c800', gas: '0x5208', to: addr('35'),
               value: '0xde0b6b3a7640000', chainId: '0x1' } },
  { name: 'legacy without EIP-155, no to, zero value', type: 0,
    request: { nonce: '0x0', gasPrice: '0x1', gas: '0xf4240', data: '0x6001600055' } },
  { name: 'EIP-2930 with access-list keys', type: 1,
    request: { chainId: '0x539', nonce: '0x1', gasPrice: '0x2', gas: '0xc350', to: addr('ab'),
               value: '0x0', data: '0x01', accessList: [
                 { address: addr('cd'), storageKeys: [word('1'), word('f'.repeat(64))] },
                 { address: addr('ef'), storageKeys: [] }] } },
  { name: 'EIP-1559, zero fees and nonce, empty access list', type: 2,
    request: { chainId: '0x539', nonce: '0x0', maxPriorityFeePerGas: '0x0',
               maxFeePerGas: '0x0', gas: '0x5208', to: addr('12'), value: '0x5', accessList: [] } },
  { name: 'EIP-1559 with both data and input: input is the payload', type: 2,
    request: { chainId: '0x539', nonce: '0x7', maxPriorityFeePerGas: '0x3b9aca00',
               maxFeePerGas: '0xb2d05e00', gas: '0x186a0', to: addr('34'),
               data: '0xdeadbeef', input: '0x6d4ce63c' } },
  { name: 'EIP-4844 with versioned hashes', type: 3,
    request: { chainId: '0x539', nonce: '0x2', maxPriorityFeePerGas: '0x1', maxFeePerGas: '0x2',
               gas: '0x5208', to: addr('56'), value: '0x0', maxFeePerBlobGas: '0x3',
               blobVersionedHashes: ['0x01' + '22'.repeat(31), '0x01' + '33'.repeat(31)] } },
  { name: 'EIP-7702 with an authorization list', type: 4,
    request: { chainId: '0x539', nonce: '0x3', maxPriorityFeePerGas: '0x1', maxFeePerGas: '0x2',
               gas: '0x186a0', to: addr('78'), value: '0x1',
               authorizationList: [{ chainId: '0x539', address: addr('9a'), nonce: '0x0',
                                     yParity: '0x1', r: '0x1234', s: '0x5678' }] } },
];

const big = (h) => (h === undefined ? undefined : BigInt(h));
const payloadOf = (r) => r.input ?? r.data ?? '0x';

function withEthers(row) {
  const r = row.request;
  const tx = {
    type: row.type, nonce: Number(big(r.nonce ?? '0x0')), gasLimit: big(r.gas ?? '0x0'),
    to: r.to ?? null, value: big(r.value ?? '0x0'), data: payloadOf(r),
  };
  if (r.chainId !== undefined) tx.chainId = big(r.chainId);
  if (row.type <= 1) tx.gasPrice = big(r.gasPrice ?? '0x0');
  if (row.type >= 2) {
    tx.maxPriorityFeePerGas = big(r.maxPriorityFeePerGas ?? '0x0');
    tx.maxFeePerGas = big(r.maxFeePerGas ?? '0x0');
  }
  if (row.type >= 1) tx.accessList = r.accessList ?? [];
  if (row.type === 3) {
    tx.maxFeePerBlobGas = big(r.maxFeePerBlobGas ?? '0x0');
    tx.blobVersionedHashes = r.blobVersionedHashes;
  }
  if (row.type === 4) {
    tx.authorizationList = r.authorizationList.map((a) => ({
      chainId: big(a.chainId), address: a.address, nonce: big(a.nonce),
      signature: { r: word(a.r.slice(2)), s: word(a.s.slice(2)), yParity: Number(big(a.yParity)) },
    }));
  }
  const t = Transaction.from(tx);
  if (row.type === 0 && r.chainId === undefined) t.chainId = 0n;
  const signed = new Wallet(key).signingKey.sign(t.unsignedHash);
  t.signature = signed;
  return t.serialized;
}

function withEthereumjs(row) {
  const r = row.request;
  const chainId = big(r.chainId ?? '0x1');
  const hardfork = row.type === 0 && r.chainId === undefined ? Hardfork.TangerineWhistle : Hardfork.Prague;
  const common = createCustomCommon({ chainId: Number(chainId) }, Mainnet, { hardfork });
  if (row.type === 3) common.customCrypto = { kzg: {} };
  const data = {
    nonce: r.nonce ?? '0x0', gasLimit: r.gas ?? '0x0', to: r.to, value: r.value ?? '0x0',
    data: payloadOf(r), gasPrice: r.gasPrice, maxPriorityFeePerGas: r.maxPriorityFeePerGas,
    maxFeePerGas: r.maxFeePerGas, accessList: r.accessList ?? [],
    maxFeePerBlobGas: r.maxFeePerBlobGas, blobVersionedHashes: r.blobVersionedHashes,
    authorizationList: r.authorizationList,
  };
  if (row.type >= 1) data.chainId = r.chainId;
  const make = [createLegacyTx, createAccessList2930Tx, createFeeMarket1559Tx, createBlob4844Tx,
                createEOACode7702Tx][row.type];
  const keyBytes = Uint8Array.from(Buffer.from(key.slice(2), 'hex'));
  const tx = make(data, { common }).sign(keyBytes);
  return '0x' + Buffer.from(tx.serialize()).toString('hex');
}

const vectors = [];
for (const row of rows) {
  const a = withEthers(row);
  const b = withEthereumjs(row);
  if (a !== b) {
    console.error(`the signers disagree on "${row.name}":\n  ethers      ${a}\n  ethereumjs  ${b}`);
    process.exit(1);
  }
  vectors.push({ name: row.name, type: row.type, request: row.request, raw: a });
}
const text = JSON.stringify({ key, vectors }, null, 2) + '\n';
if (process.argv.includes('--check')) {
  if (readFileSync(out, 'utf8') !== text) {
    console.error(`${out} is not what the signers give; rerun without --check`);
    process.exit(1);
  }
} else {
  writeFileSync(out, text);
}
