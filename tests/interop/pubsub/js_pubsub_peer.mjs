// The JavaScript pub/sub peer of the interop suite: one libp2p node (TCP, Noise,
// yamux, identify) with the floodsub or the gossipsub router. It has the same
// command line and output as ravo_test_peer's router mode (see README.md), so
// run_pubsub.py can put either program anywhere in a topology:
//
//   --router floodsub|gossipsub|relay --topic TOPIC [--listen MULTIADDR] [--dial MULTIADDR]...
//   [--key ed25519|secp256k1] [--reject-prefix HEX] [--d N] [--dlow N] [--dhigh N] [--dout N]
//   [--max-message-size BYTES]
//
// It listens (by default on /ip4/127.0.0.1/tcp/0), subscribes to the topic,
// prints its full /p2p/ address as its first line, then dials each --dial
// address. Each stdin line "publish HEX" publishes those bytes and is answered
// with {"event":"published","peers":N}; the end of stdin stops the peer. Every
// other stdout line is one JSON event: "subscribed"/"unsubscribed" when a
// remote subscription is recorded, "message" for each delivered message.
// Floodsub messages are signed and every message must be signed (StrictSign);
// gossipsub runs as the node's relay does, unsigned (StrictNoSign, with the
// router's default message id), and also prints {"event":"mesh",...} whenever
// the topic's mesh (as getMeshPeers reports it) changes.
//
// --router relay runs gossipsub as above, with the node's message record as
// the data, encoded and decoded by protobufjs from ../records/ravo_message.proto:
// "publish HEX" publishes a message with that payload (content topic
// RELAY_CONTENT_TOPIC, the current time in nanoseconds) and answers with the
// message's fields beside "peers"; "raw HEX" publishes those bytes as they
// are. A delivered message prints its "payload", "contentTopic", "timestamp"
// (decimal text) and "meta" beside "data", or "undecodable": true.
//
// It uses only the packages' public API. Diagnostics go to stderr.
import '../polyfill.mjs'
import { createInterface } from 'node:readline'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair, publicKeyToProtobuf } from '@libp2p/crypto/keys'
import { floodsub } from '@libp2p/floodsub'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import protobuf from 'protobufjs'

const RELAY_CONTENT_TOPIC = '/interop/1/relay/proto'
const RavoMessage = protobuf
  .loadSync(new URL('../records/ravo_message.proto', import.meta.url).pathname)
  .lookupType('ravo.RavoMessage')

const STOP_TIMEOUT_MS = 5_000
const DIAL_TIMEOUT_MS = 10_000
const USAGE = 'usage: js_pubsub_peer.mjs --router floodsub|gossipsub|relay --topic TOPIC ' +
  '[--listen MULTIADDR] [--dial MULTIADDR]... [--key ed25519|secp256k1] [--reject-prefix HEX] ' +
  '[--d N] [--dlow N] [--dhigh N] [--dout N] [--max-message-size BYTES]'
const MESH_POLL_MS = 50

class UsageError extends Error {}

function degree (name, text) {
  const n = Number(text)
  if (!Number.isInteger(n) || n < 0) throw new UsageError(`${name} needs a non-negative integer`)
  return n
}

function bytesOf (name, text) {
  const n = Number(text)
  if (!Number.isSafeInteger(n) || n <= 0) throw new UsageError(`${name} needs a positive byte count`)
  return n
}

function parseArgs (argv) {
  const opts = { key: 'ed25519', listen: '/ip4/127.0.0.1/tcp/0', dial: [] }
  const value = (i) => {
    if (i + 1 >= argv.length) throw new UsageError(`${argv[i]} needs a value`)
    return argv[i + 1]
  }
  for (let i = 0; i < argv.length; i++) {
    switch (argv[i]) {
      case '--router': opts.router = value(i); i++; break
      case '--topic': opts.topic = value(i); i++; break
      case '--listen': opts.listen = value(i); i++; break
      case '--dial': opts.dial.push(value(i)); i++; break
      case '--key': opts.key = value(i); i++; break
      case '--reject-prefix': opts.rejectPrefix = Buffer.from(value(i), 'hex'); i++; break
      case '--d': opts.D = degree(argv[i], value(i)); i++; break
      case '--dlow': opts.Dlo = degree(argv[i], value(i)); i++; break
      case '--dhigh': opts.Dhi = degree(argv[i], value(i)); i++; break
      case '--dout': opts.Dout = degree(argv[i], value(i)); i++; break
      case '--max-message-size': opts.maxMessageSize = bytesOf(argv[i], value(i)); i++; break
      default: throw new UsageError(`unknown argument ${argv[i]}`)
    }
  }
  if (!['floodsub', 'gossipsub', 'relay'].includes(opts.router)) {
    throw new UsageError(`unknown router ${opts.router}`)
  }
  if (opts.topic === undefined) throw new UsageError('--topic is required')
  if (!['ed25519', 'secp256k1'].includes(opts.key)) {
    throw new UsageError(`unknown key type ${opts.key}`)
  }
  return opts
}

function print (event) {
  process.stdout.write(JSON.stringify(event) + '\n')
}

const hex = (bytes) => Buffer.from(bytes).toString('hex')

// The fields of a Ravo message, or undefined when the bytes are none.
function ravoFields (bytes) {
  let decoded
  try {
    decoded = RavoMessage.decode(bytes)
  } catch {
    return undefined
  }
  const o = RavoMessage.toObject(decoded, { longs: String, defaults: true })
  return {
    payload: hex(o.payload),
    contentTopic: o.contentTopic,
    timestamp: String(o.timestamp),
    meta: hex(o.meta)
  }
}

function messageEvent (msg, relay) {
  const signed = msg.type === 'signed'
  if (relay) {
    const fields = ravoFields(msg.data)
    return { event: 'message', topic: msg.topic, data: hex(msg.data), ...(fields ?? { undecodable: true }) }
  }
  return {
    event: 'message',
    topic: msg.topic,
    data: hex(msg.data),
    from: signed ? msg.from.toString() : null,
    seqno: signed ? msg.sequenceNumber.toString(16).padStart(16, '0') : null,
    signature: signed ? hex(msg.signature) : null,
    key: signed ? hex(publicKeyToProtobuf(msg.key)) : null
  }
}

function router (opts) {
  if (opts.router === 'floodsub') return floodsub({ globalSignaturePolicy: 'StrictSign' })
  const init = { globalSignaturePolicy: 'StrictNoSign' }
  for (const k of ['D', 'Dlo', 'Dhi', 'Dout']) if (opts[k] !== undefined) init[k] = opts[k]
  // The largest RPC taken in, and room to send one.
  if (opts.maxMessageSize !== undefined) {
    init.maxInboundDataLength = opts.maxMessageSize
    init.maxOutboundBufferSize = 2 * opts.maxMessageSize
  }
  return gossipsub(init)
}

// Prints the mesh whenever getMeshPeers gives another set; returns the stop.
function watchMesh (pubsub, topic) {
  let last
  const timer = setInterval(() => {
    const peers = pubsub.getMeshPeers(topic).map(String).sort()
    const text = JSON.stringify(peers)
    if (text === last) return
    last = text
    print({ event: 'mesh', topic, peers })
  }, MESH_POLL_MS)
  return () => clearInterval(timer)
}

async function main (opts) {
  const node = await createLibp2p({
    privateKey: await generateKeyPair(opts.key === 'secp256k1' ? 'secp256k1' : 'Ed25519'),
    addresses: { listen: [opts.listen] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), pubsub: router(opts) },
    connectionMonitor: { enabled: false }
  })
  const pubsub = node.services.pubsub
  pubsub.addEventListener('subscription-change', (evt) => {
    for (const s of evt.detail.subscriptions) {
      print({
        event: s.subscribe ? 'subscribed' : 'unsubscribed',
        peer: evt.detail.peerId.toString(),
        topic: s.topic
      })
    }
  })
  const relay = opts.router === 'relay'
  pubsub.addEventListener('message', (evt) => print(messageEvent(evt.detail, relay)))
  if (opts.rejectPrefix !== undefined) {
    pubsub.topicValidators.set(opts.topic, (peer, msg) =>
      Buffer.from(msg.data).subarray(0, opts.rejectPrefix.length).equals(opts.rejectPrefix)
        ? 'reject'
        : 'accept')
  }
  pubsub.subscribe(opts.topic)
  const stopWatch = opts.router !== 'floodsub' ? watchMesh(pubsub, opts.topic) : () => {}

  const addr = node.getMultiaddrs().map(String).find((a) => a.includes('/tcp/'))
  if (addr === undefined) throw new Error(`no TCP listen address on ${opts.listen}`)
  process.stdout.write(`${addr.includes('/p2p/') ? addr : `${addr}/p2p/${node.peerId}`}\n`)
  for (const target of opts.dial) {
    await node.dial(multiaddr(target), { signal: AbortSignal.timeout(DIAL_TIMEOUT_MS) })
  }

  // Commands run one at a time, in the order they arrive.
  const lines = createInterface({ input: process.stdin, terminal: false })
  for await (const line of lines) {
    const [command, arg] = line.trim().split(/\s+/)
    const bytes = Buffer.from(arg ?? '', 'hex')
    if (command === 'publish' && relay) {
      const timestamp = String(BigInt(Date.now()) * 1000000n)
      const data = RavoMessage.encode(RavoMessage.fromObject({
        payload: bytes, contentTopic: RELAY_CONTENT_TOPIC, timestamp
      })).finish()
      const result = await pubsub.publish(opts.topic, data)
      print({ event: 'published', peers: result.recipients.length, ...ravoFields(data) })
    } else if (command === 'publish' || (command === 'raw' && relay)) {
      const result = await pubsub.publish(opts.topic, bytes)
      print({ event: 'published', peers: result.recipients.length })
    } else if (command !== undefined && command !== '') {
      process.stderr.write(`unknown command ${line}\n`)
    }
  }
  stopWatch()
  await Promise.race([node.stop(), new Promise((resolve) => setTimeout(resolve, STOP_TIMEOUT_MS))])
}

let opts
try {
  opts = parseArgs(process.argv.slice(2))
} catch (err) {
  process.stderr.write(`${err.message}\n${USAGE}\n`)
  process.exit(2)
}
main(opts).then(() => process.exit(0), (err) => {
  process.stderr.write(`${err.stack ?? err}\n`)
  process.exit(1)
})
