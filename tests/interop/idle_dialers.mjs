// The dialing side of bench/connection_memory_bench: many JavaScript libp2p
// nodes in one process (TCP, Noise, yamux, identify, ping), each its own peer,
// each dialing the target once and leaving the connection idle. Prints one
// JSON line once every node has connected and identified the target:
// {"connected": N}. Stops its nodes and exits at the end of stdin.
//
//   node idle_dialers.mjs --target MULTIADDR --count N
//
// It uses only the packages' public API.
import './polyfill.mjs'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const BATCH = 16
const IDENTIFY_TIMEOUT_MS = 30000
const STOP_TIMEOUT_MS = 5000

function argument (name) {
  const at = process.argv.indexOf(name)
  if (at < 0 || at + 1 >= process.argv.length) throw new Error(`${name} is required`)
  return process.argv[at + 1]
}

function node () {
  return createLibp2p({
    addresses: { listen: [] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping() },
    // Background pings would keep the connections from being idle.
    connectionMonitor: { enabled: false }
  })
}

// Dials the target and waits until identify has run on the connection.
async function connect (n, target) {
  const identified = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('identify timed out')), IDENTIFY_TIMEOUT_MS)
    n.addEventListener('peer:identify', () => {
      clearTimeout(timer)
      resolve()
    }, { once: true })
  })
  await n.dial(target)
  await identified
}

async function main () {
  const target = multiaddr(argument('--target'))
  const count = Number(argument('--count'))
  const nodes = []
  for (let done = 0; done < count;) {
    const batch = []
    for (; done < count && batch.length < BATCH; done++) {
      const n = await node()
      nodes.push(n)
      batch.push(connect(n, target))
    }
    await Promise.all(batch)
  }
  process.stdout.write(`${JSON.stringify({ connected: nodes.length })}\n`)
  await new Promise((resolve) => {
    process.stdin.on('end', resolve)
    process.stdin.on('close', resolve)
    process.stdin.resume()
  })
  await Promise.race([Promise.all(nodes.map((n) => n.stop())),
    new Promise((resolve) => setTimeout(resolve, STOP_TIMEOUT_MS))])
}

main().then(() => process.exit(0), (err) => {
  process.stderr.write(`${err.stack ?? err}\n`)
  process.exit(1)
})
