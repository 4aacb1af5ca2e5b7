// A js-libp2p light client of the peer-exchange and metadata protocols, run as a
// black box against our node: libp2p with TCP, Noise and yamux (the packages of
// tests/interop), protobufjs on peer_exchange.proto and metadata.proto, and
// @chainsafe/enr, all through their public APIs.
//
//   --dial MULTIADDR        the node to talk to
//   --cluster N             serve "/jiv/ravo/metadata/1.0.0" with cluster N and
//                           shards --shards (comma-separated; default none)
//   --px N                  ask the node for N records; print
//                           {"event":"px","status":…,"records":[{"hex","peerId","seq"}]}
//                           where each record was decoded and verified
//   --ask-metadata          ask the node's metadata service; print
//                           {"event":"metadata","clusterId":…,"shards":[…]}
//
// After its requests it prints {"event":"ready","peerId"} and stays connected until
// stdin closes, printing {"event":"served-metadata","clusterId":…} whenever the
// node asks its metadata. Failures print {"event":"error","error":…} and exit 1.
import '../polyfill.mjs'
import { fileURLToPath } from 'node:url'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import protobuf from 'protobufjs'
import { ENR } from '@chainsafe/enr'

const PX = '/jiv/ravo/peer-exchange/2.0.0-alpha1'
const METADATA = '/jiv/ravo/metadata/1.0.0'
const TIMEOUT_MS = 10_000

const here = fileURLToPath(new URL('.', import.meta.url))
const PeerExchangeRpc = protobuf.loadSync(here + 'peer_exchange.proto').lookupType('ravo.PeerExchangeRpc')
const RavoMetadata = protobuf.loadSync(here + 'metadata.proto').lookupType('ravo.RavoMetadata')

const toHex = (b) => Buffer.from(b).toString('hex')
const print = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

function parseArgs (argv) {
  const o = { shards: [] }
  for (let i = 0; i < argv.length; i++) {
    const v = () => argv[++i]
    switch (argv[i]) {
      case '--dial': o.dial = v(); break
      case '--cluster': o.cluster = Number(v()); break
      case '--shards': o.shards = v().split(',').filter((s) => s !== '').map(Number); break
      case '--px': o.px = v(); break
      case '--ask-metadata': o.askMetadata = true; break
      default: throw new Error(`unknown argument ${argv[i]}`)
    }
  }
  if (o.dial === undefined) throw new Error('--dial is required')
  return o
}

// The length-prefixed frames of a stream: an unsigned varint count, then the bytes.
function frame (bytes) {
  const head = []
  let n = bytes.length
  do {
    head.push((n & 0x7f) | (n > 0x7f ? 0x80 : 0))
    n >>>= 7
  } while (n > 0)
  return Buffer.concat([Buffer.from(head), Buffer.from(bytes)])
}

async function readFrame (stream) {
  let buf = Buffer.alloc(0)
  for await (const chunk of stream) {
    buf = Buffer.concat([buf, Buffer.from(chunk.subarray())])
    let n = 0
    let shift = 0
    for (let at = 0; at < buf.length && at < 10; at++) {
      n += (buf[at] & 0x7f) * 2 ** shift
      shift += 7
      if ((buf[at] & 0x80) === 0) {
        if (buf.length >= at + 1 + n) return buf.subarray(at + 1, at + 1 + n)
        break
      }
    }
  }
  throw new Error('stream ended before a whole frame')
}

function metadataRecord (cluster, shards) {
  return RavoMetadata.encode(RavoMetadata.fromObject({ clusterId: cluster, shardsPlain: shards, shards })).finish()
}

async function askRecords (node, peer, count) {
  const stream = await node.dialProtocol(peer, PX, { signal: AbortSignal.timeout(TIMEOUT_MS) })
  stream.send(frame(PeerExchangeRpc.encode(PeerExchangeRpc.fromObject({
    request: { numPeers: count }, response: {}
  })).finish()))
  const answer = PeerExchangeRpc.toObject(PeerExchangeRpc.decode(await readFrame(stream)), { longs: String })
  await stream.close()
  const records = (answer.response.peerInfos ?? []).map((info) => {
    const enr = ENR.decode(info.enr)
    return { hex: toHex(info.enr), peerId: enr.peerId.toString(), seq: enr.seq.toString() }
  })
  print({ event: 'px', status: answer.response.statusCode, records })
}

async function askMetadata (node, peer, o) {
  const stream = await node.dialProtocol(peer, METADATA, { signal: AbortSignal.timeout(TIMEOUT_MS) })
  stream.send(frame(metadataRecord(o.cluster ?? 0, o.shards)))
  const answer = RavoMetadata.toObject(RavoMetadata.decode(await readFrame(stream)))
  await stream.close()
  print({ event: 'metadata', clusterId: answer.clusterId, shards: answer.shards ?? [] })
}

async function main () {
  const o = parseArgs(process.argv.slice(2))
  const node = await createLibp2p({
    privateKey: await generateKeyPair('Ed25519'),
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify() },
    connectionMonitor: { enabled: false }
  })
  if (o.cluster !== undefined) {
    await node.handle(METADATA, async (stream) => {
      try {
        const asked = RavoMetadata.toObject(RavoMetadata.decode(await readFrame(stream)))
        stream.send(frame(metadataRecord(o.cluster, o.shards)))
        await stream.close()
        print({ event: 'served-metadata', clusterId: asked.clusterId })
      } catch (err) {
        stream.abort(err)
      }
    })
  }
  const peer = multiaddr(o.dial)
  await node.dial(peer, { signal: AbortSignal.timeout(TIMEOUT_MS) })
  if (o.px !== undefined) await askRecords(node, peer, o.px)
  if (o.askMetadata) await askMetadata(node, peer, o)
  print({ event: 'ready', peerId: node.peerId.toString() })
  await new Promise((resolve) => {
    process.stdin.on('end', resolve)
    process.stdin.on('close', resolve)
    process.stdin.resume()
  })
  await Promise.race([node.stop(), new Promise((resolve) => setTimeout(resolve, 5000))])
}

main().then(() => process.exit(0), (err) => {
  print({ event: 'error', error: String(err && err.message ? err.message : err) })
  process.exit(1)
})
