// The JavaScript pub/sub peer of the interop suite: one libp2p node (TCP, Noise,
// yamux, identify) with the floodsub or the gossipsub router. It has the same
// command line and output as ravo_test_peer's router mode (see README.md), so
// run_pubsub.py can put either program anywhere in a topology:
//
//   --router floodsub|gossipsub --topic TOPIC [--listen MULTIADDR] [--dial MULTIADDR]...
//   [--key ed25519|secp256k1] [--reject-prefix HEX]
//
// It listens (by default on /ip4/127.0.0.1/tcp/0), subscribes to the topic,
// prints its full /p2p/ address as its first line, then dials each --dial
// address. Each stdin line "publish HEX" publishes those bytes and is answered
// with {"event":"published","peers":N}; the end of stdin stops the peer. Every
// other stdout line is one JSON event: "subscribed"/"unsubscribed" when a
// remote subscription is recorded, "message" for each delivered message.
// Messages are signed and every message must be signed (StrictSign).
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

const STOP_TIMEOUT_MS = 5_000
const DIAL_TIMEOUT_MS = 10_000
const USAGE = 'usage: js_pubsub_peer.mjs --router floodsub|gossipsub --topic TOPIC ' +
  '[--listen MULTIADDR] [--dial MULTIADDR]... [--key ed25519|secp256k1] [--reject-prefix HEX]'

class UsageError extends Error {}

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
      default: throw new UsageError(`unknown argument ${argv[i]}`)
    }
  }
  if (!['floodsub', 'gossipsub'].includes(opts.router)) {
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

function messageEvent (msg) {
  const signed = msg.type === 'signed'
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
  const init = { globalSignaturePolicy: 'StrictSign' }
  return opts.router === 'floodsub' ? floodsub(init) : gossipsub(init)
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
  pubsub.addEventListener('message', (evt) => print(messageEvent(evt.detail)))
  if (opts.rejectPrefix !== undefined) {
    pubsub.topicValidators.set(opts.topic, (peer, msg) =>
      Buffer.from(msg.data).subarray(0, opts.rejectPrefix.length).equals(opts.rejectPrefix)
        ? 'reject'
        : 'accept')
  }
  pubsub.subscribe(opts.topic)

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
    if (command === 'publish') {
      const result = await pubsub.publish(opts.topic, Buffer.from(arg ?? '', 'hex'))
      print({ event: 'published', peers: result.recipients.length })
    } else if (command !== undefined && command !== '') {
      process.stderr.write(`unknown command ${line}\n`)
    }
  }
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
