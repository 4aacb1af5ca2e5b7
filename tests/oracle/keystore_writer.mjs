// Writes the key files and keystores that the keystore tests read, with
// writers independent of ours: @noble/hashes (PBKDF2 over the twelve HMACs,
// scrypt, Keccak-256 for the MAC, SHA-256 for the credential keys) and
// @noble/ciphers (AES-128-CTR) for the entries, and the Web3 secret-storage
// writers of ethers (encryptKeystoreJsonSync) and keythereum (dump).
// Salts and IVs are derived from the entries' names, so a rerun writes the
// same files. Usage: node keystore_writer.mjs OUTDIR
// or, for the keystores of chain fixtures:
//   node keystore_writer.mjs --keystore FILE PASSWORD MEMBERSHIPS_JSON
// writes one keystore holding each membership (JSON forms, a list) under the
// password.
import { readFileSync, writeFileSync } from 'node:fs';
import { ctr } from '@noble/ciphers/aes.js';
import { hmac } from '@noble/hashes/hmac.js';
import { pbkdf2 } from '@noble/hashes/pbkdf2.js';
import { scrypt } from '@noble/hashes/scrypt.js';
import { sha224, sha256, sha384, sha512 } from '@noble/hashes/sha2.js';
import { keccak_224, keccak_256, keccak_384, keccak_512, sha3_224, sha3_256, sha3_384, sha3_512 } from '@noble/hashes/sha3.js';
import { encryptKeystoreJsonSync, Wallet } from 'ethers';
import keythereum from 'keythereum';

const out = process.argv[2];
const hex = (b) => Buffer.from(b).toString('hex');
const utf8 = (s) => new TextEncoder().encode(s);
const derived = (label, n) => sha256(utf8(label)).slice(0, n);
const prfs = {
  sha224, sha256, sha384, sha512,
  keccak224: keccak_224, keccak256: keccak_256, keccak384: keccak_384, keccak512: keccak_512,
  sha3_224, sha3_256, sha3_384, sha3_512,
};

// A membership's JSON form, its identity drawn from the seed.
function membership(seed, chainId, address, treeIndex, userMessageLimit) {
  const bytes = (part) => Array.from(sha256(utf8(seed + part)));
  return {
    membershipContract: { chainId, address },
    treeIndex,
    identityCredential: {
      idTrapdoor: bytes('trapdoor'), idNullifier: bytes('nullifier'),
      idSecretHash: bytes('secret'), idCommitment: bytes('commitment'),
    },
    userMessageLimit,
  };
}
const credentialKey = (m) => hex(sha256(utf8(m.membershipContract.chainId + m.membershipContract.address + String(m.treeIndex)))).toUpperCase();

// One entry: the key derived by `kdf`, the plaintext under AES-128-CTR, the
// MAC Keccak-256(key[16..32] ‖ ciphertext).
function entry(name, password, plaintext, kdf, { iv = derived('iv ' + name, 16), extra = {} } = {}) {
  const salt = derived('salt ' + name, 32);
  let key, kdfparams;
  if (kdf.kdf === 'scrypt') {
    key = scrypt(utf8(password), salt, { N: kdf.n, r: kdf.r, p: kdf.p, dkLen: 32, maxmem: 2 ** 31 });
    kdfparams = { dklen: 32, n: kdf.n, r: kdf.r, p: kdf.p, salt: hex(salt) };
  } else {
    key = pbkdf2(prfs[kdf.prf], utf8(password), salt, { c: kdf.c, dkLen: 32 });
    kdfparams = { dklen: 32, c: kdf.c, prf: 'hmac-' + kdf.prf, salt: hex(salt) };
  }
  const ciphertext = ctr(key.slice(0, 16), iv).encrypt(plaintext);
  const mac = keccak_256(new Uint8Array([...key.slice(16, 32), ...ciphertext]));
  return {
    name, password, plaintext: hex(plaintext),
    keyfile: {
      ...extra,
      crypto: { cipher: 'aes-128-ctr', cipherparams: { iv: hex(iv) }, ciphertext: hex(ciphertext), kdf: kdf.kdf, kdfparams, mac: hex(mac) },
    },
  };
}

const text = (m) => utf8(JSON.stringify(m));
if (process.argv[2] === '--keystore') {
  const [file, password, list] = process.argv.slice(3);
  const given = JSON.parse(readFileSync(list, 'utf8'));
  const credentials = Object.fromEntries(given.map((m) => {
    const key = credentialKey(m);
    return [key, entry('fixture ' + key, password, text(m), { kdf: 'pbkdf2', prf: 'sha256', c: 4096 }).keyfile];
  }));
  writeFileSync(file, JSON.stringify({ application: 'ravo-rln-relay', appIdentifier: '01234567890abcdef', credentials, version: '0.2' }) + '\n');
  process.exit(0);
}

const memberships = [
  membership('alice', '1337', '0x0123456789abcdef0123456789abcdef01234567', 4, 10),
  membership('bob', '11155111', '0xfedcba9876543210fedcba9876543210fedcba98', 17, 100),
  membership('carol', '1337', '0x0123456789abcdef0123456789abcdef01234567', 9, 1),
];
const entries = [];
for (const prf of Object.keys(prfs))
  entries.push(entry('pbkdf2-' + prf, 'password of ' + prf, text(memberships[0]), { kdf: 'pbkdf2', prf, c: 2048 }));
entries.push(entry('scrypt', 'scrypt password', text(memberships[1]), { kdf: 'scrypt', n: 1024, r: 8, p: 1 }));
// scrypt wants N below 2^(16·r): the default N of 2^18 takes r = 2 at least.
entries.push(entry('scrypt-default-n', 'n', text(memberships[1]), { kdf: 'scrypt', n: 262144, r: 2, p: 1 }));
entries.push(entry('pbkdf2-default-c', 'c', text(memberships[0]), { kdf: 'pbkdf2', prf: 'sha256', c: 1000000 }));
entries.push(entry('pbkdf2-one', 'one', text(memberships[0]), { kdf: 'pbkdf2', prf: 'sha256', c: 1 }));
entries.push(entry('empty-password', '', text(memberships[2]), { kdf: 'pbkdf2', prf: 'sha256', c: 16 }));
entries.push(entry('counter-wrap', 'wrap', utf8('a plaintext that runs over three counter blocks!'),
  { kdf: 'pbkdf2', prf: 'sha256', c: 16 }, { iv: new Uint8Array(16).fill(0xff), extra: { version: 3, id: 'ignored', address: [1, 2] } }));
entries.push(entry('null-payload', 'null', utf8('null'), { kdf: 'pbkdf2', prf: 'sha256', c: 16 }));
writeFileSync(`${out}/entries.json`, JSON.stringify({ entries }, null, 1) + '\n');

// Keystores around the entries: one with a single credential, one with two.
const keystore = (pairs) => JSON.stringify({
  application: 'ravo-rln-relay', appIdentifier: '01234567890abcdef',
  credentials: Object.fromEntries(pairs.map(([m, e]) => [credentialKey(m), e.keyfile])),
  version: '0.2',
});
const byName = (n) => entries.find((e) => e.name === n);
writeFileSync(`${out}/keystore-one.json`, keystore([[memberships[0], byName('pbkdf2-sha256')]]) + '\n');
writeFileSync(`${out}/keystore-two.json`,
  keystore([[memberships[0], byName('pbkdf2-keccak256')], [memberships[1], byName('scrypt')]]) + '\n');
writeFileSync(`${out}/memberships.json`,
  JSON.stringify({ memberships: memberships.map((m) => ({ key: credentialKey(m), membership: m })) }, null, 1) + '\n');

// Web3 secret-storage files of two other writers; their plaintext is the
// private key.
const privateKey = derived('private key', 32);
const wallet = new Wallet('0x' + hex(privateKey));
const ethers = encryptKeystoreJsonSync({ address: wallet.address, privateKey: wallet.privateKey }, 'ethers password',
  { salt: derived('salt ethers', 32), iv: derived('iv ethers', 16), uuid: derived('uuid ethers', 16), scrypt: { N: 1024, r: 8, p: 1 } });
writeFileSync(`${out}/ethers-keyfile.json`, ethers + '\n');
const parsed = JSON.parse(ethers);
parsed.crypto = parsed.Crypto;
delete parsed.Crypto;
writeFileSync(`${out}/ethers-keyfile-crypto.json`, JSON.stringify(parsed) + '\n');
const kt = keythereum.dump('keythereum password', Buffer.from(privateKey), Buffer.from(derived('salt keythereum', 32)),
  Buffer.from(derived('iv keythereum', 16)), { kdf: 'pbkdf2', cipher: 'aes-128-ctr', kdfparams: { c: 4096, dklen: 32, prf: 'hmac-sha256' } });
writeFileSync(`${out}/keythereum-keyfile.json`, JSON.stringify(kt) + '\n');
writeFileSync(`${out}/writers.json`, JSON.stringify({
  ethers: { password: 'ethers password', plaintext: hex(privateKey) },
  keythereum: { password: 'keythereum password', plaintext: hex(privateKey) },
}, null, 1) + '\n');
