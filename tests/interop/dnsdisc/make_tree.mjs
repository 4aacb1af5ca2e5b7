// Writes an EIP-1459 node list, independently of libravo's tree client: the
// leaves, branches of at most ten children, the empty link subtree and the
// root, signed with @noble/curves' secp256k1 over @noble/hashes' Keccak-256;
// entry names and the link key in @scure/base's unpadded base32. Leaves are
// given as "enr:" texts (records of running nodes) or made here with
// @chainsafe/enr. All four packages come from ../records/node_modules and are
// used through their public APIs only.
//
// Reads a JSON array of lists to write on stdin, each
//   {"privateKey": hex (the list's signing key), "domain", "seq",
//    "leaves": ["enr:…" | {"privateKey": hex, "ip", "tcp", "udp", "kvs": {key: hex}}],
//    "conf": path (optional)}
// and prints an array of answers, one per list, in order:
//   {"url": "enrtree://…@domain", "txt": {name: text}, "leaves": ["enr:…"]}.
// With "conf", writes there one dnsmasq "txt-record=" line per name, each
// text whole in one quoted string (dnsmasq cuts it into 255-byte strings);
// lists that name the same file are written one after the other into it.
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs'

const modules = new URL('../records/node_modules/', import.meta.url)
const load = (path) => import(new URL(path, modules))
const { SignableENR } = await load('@chainsafe/enr/lib/index.js')
const { secp256k1 } = await load('@noble/curves/secp256k1.js')
const { keccak_256 } = await load('@noble/hashes/sha3.js')
const { base32nopad } = await load('@scure/base/index.js')

const fromHex = (h) => new Uint8Array(Buffer.from(h.startsWith('0x') ? h.slice(2) : h, 'hex'))
const utf8 = (s) => new TextEncoder().encode(s)
const base64url = (b) => Buffer.from(b).toString('base64url')
const hashName = (text) => base32nopad.encode(keccak_256(utf8(text)).slice(0, 16))
const BranchWidth = 10
const written = new Set()

function leafText(leaf) {
  if (typeof leaf === 'string') return leaf
  const kvs = {}
  for (const [k, v] of Object.entries(leaf.kvs ?? {})) kvs[k] = fromHex(v)
  const enr = SignableENR.createV4(fromHex(leaf.privateKey), kvs)
  if (leaf.ip !== undefined) enr.ip = leaf.ip
  if (leaf.tcp !== undefined) enr.tcp = leaf.tcp
  if (leaf.udp !== undefined) enr.udp = leaf.udp
  return enr.encodeTxt()
}

function writeList(req) {
  const txt = new Map()
  const publish = (text) => {
    const name = hashName(text)
    txt.set(name, text)
    return name
  }
  const branch = (names) => publish('enrtree-branch:' + names.join(','))

  const leaves = req.leaves.map(leafText)
  // Layers of branches until one names them all.
  let layer = leaves.map(publish)
  do {
    const next = []
    for (let at = 0; at < layer.length || at === 0; at += BranchWidth)
      next.push(branch(layer.slice(at, at + BranchWidth)))
    layer = next
  } while (layer.length > 1)
  const eroot = layer[0]
  const lroot = branch([])

  const signingKey = fromHex(req.privateKey)
  const content = `enrtree-root:v1 e=${eroot} l=${lroot} seq=${req.seq}`
  const sig = secp256k1.Signature.fromBytes(
    secp256k1.sign(keccak_256(utf8(content)), signingKey, { prehash: false, lowS: true, format: 'recovered' }),
    'recovered'
  )
  const rs = fromHex(sig.r.toString(16).padStart(64, '0') + sig.s.toString(16).padStart(64, '0'))
  const root = `${content} sig=${base64url(new Uint8Array([...rs, sig.recovery]))}`

  const names = { [req.domain]: root }
  for (const [name, text] of txt) names[`${name}.${req.domain}`] = text
  const url = `enrtree://${base32nopad.encode(secp256k1.getPublicKey(signingKey, true))}@${req.domain}`

  if (req.conf) {
    const lines = Object.entries(names).map(([name, text]) => `txt-record=${name},"${text}"\n`)
    ;(written.has(req.conf) ? appendFileSync : writeFileSync)(req.conf, lines.join(''))
    written.add(req.conf)
  }
  return { url, txt: names, leaves }
}

const requests = JSON.parse(readFileSync(0, 'utf8'))
process.stdout.write(JSON.stringify(requests.map(writeList)) + '\n')
