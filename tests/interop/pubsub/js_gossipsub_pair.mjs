// The reference of the gossip router's relay benchmark (bench/gossipsub_bench.cpp):
// two js gossipsub nodes in one process, unsigned as the node's relay runs,
// over loopback TCP, Noise and yamux; the first publishes 1 KiB messages and the
// line printed is how many per second the second received. Public API only.
import '../polyfill.mjs'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'

const TOPIC = '/ravo/2/rs/1/0'
const MESSAGES = 5000

async function node () {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), pubsub: gossipsub({ globalSignaturePolicy: 'StrictNoSign' }) },
    connectionMonitor: { enabled: false }
  })
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

const a = await node()
const b = await node()
a.services.pubsub.subscribe(TOPIC)
b.services.pubsub.subscribe(TOPIC)
let received = 0
b.services.pubsub.addEventListener('message', () => { received++ })
await a.dial(b.getMultiaddrs()[0])
while (a.services.pubsub.getMeshPeers(TOPIC).length === 0 ||
       b.services.pubsub.getMeshPeers(TOPIC).length === 0) await sleep(10)
const started = performance.now()
for (let i = 0; i < MESSAGES; i++) {
  const data = new Uint8Array(1024)
  new DataView(data.buffer).setUint32(0, i)
  await a.services.pubsub.publish(TOPIC, data)
}
while (received < MESSAGES) await sleep(1)
const seconds = (performance.now() - started) / 1000
process.stdout.write(`${Math.round(MESSAGES / seconds)} messages of 1 KiB per second\n`)
await Promise.race([Promise.all([a.stop(), b.stop()]), sleep(5000)])
process.exit(0)
