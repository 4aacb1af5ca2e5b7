// The JavaScript libp2p peer of the interop suite. It has the same command line
// and output contract as ravo_test_peer, so run_interop.py can put either
// program on either side of a connection:
//
//   --listen MULTIADDR   serve TCP + Noise + yamux/mplex + identify + ping +
//                        /echo/1.0.0; print the full /p2p/ address as the first
//                        stdout line; stop and exit 0 when stdin closes.
//   --dial MULTIADDR     dial, ping three times, wait for identify, print one
//                        JSON line; exit 0 only when everything checked out.
//   --muxer yamux|mplex  offer only that muxer (default: both, yamux first)
//   --key ed25519|secp256k1   identity key type (default ed25519)
//   --echo-streams N     (dial) then echo over N concurrent streams
//   --idle-seconds S     (dial) then leave the connection idle S seconds and
//                        check that it is the same open connection, pinging
//   --check-record       (dial) then check the remote's signed peer record
//
// Circuit mode, the contract of run_relay.py that ravo_test_peer shares,
// entered by any of these flags; without --listen the peer listens on no
// address of its own and its first line is "/p2p/ID":
//   --relay              serve as a circuit relay (circuitRelayServer), with
//                        --relay-duration S and --relay-data BYTES as its limits
//   --relay-client       dial circuit addresses (circuitRelayTransport)
//   --reserve MULTIADDR  (client) listen on that relay's circuit address, which
//                        makes it reserve, and print {"event":"reservation",...}
//   --dcutr              run js-libp2p's DCUtR (with the relay transport and
//                        identify), for the hole-punching tests in network
//                        namespaces
//   --announce MULTIADDR announce that address besides the listen addresses
//                        (addresses.appendAnnounce); may be given again
// It prints "connected"/"disconnected" lines as peers come and go and answers
// "dial ADDR", "echo PEER BYTES" and "dialmany ADDR N" (N fresh nodes dial ADDR
// at once and keep their connections) on stdin, and as ravo_test_peer does,
// "ping PEER" ({"event":"pinged","ok":BOOL,"rttsMs":[3 pings][,"error":...]}),
// "addrs" and "conns PEER" ({"event":"conns","peer":ID,"conns":[{"relayed":
// BOOL,"dir":"In"|"Out","local":"","remote":ADDR},...]}; js shows no local
// address).
//
// AutoNAT mode, the contract of the reachability tests in network namespaces
// (tests/netns) that ravo_test_peer shares:
//   --autonat v1|v2|serve --listen MULTIADDR [--dial MULTIADDR]... [--interval S]
// It runs js-libp2p's AutoNAT service of that version (serve: both versions,
// started only after an hour, so they answer and never ask), prints its full
// /p2p/ address, connects to each --dial address (trying each for up to 30 s)
// and checks its addresses every S seconds (default 2). js reports no
// verdict: a public listen address stays out of getMultiaddrs() until its
// AutoNAT confirms it, so its appearance is printed as the verdict line
// {"event":"reachability","version":"v1","reachability":"Reachable",
// "confidence":null}. "addrs" on stdin answers {"event":"addrs","addrs":[...]};
// at the end of stdin it stops.
//
// It uses only the packages' public API. Stdout carries nothing but the lines
// above; diagnostics go to stderr.
import './polyfill.mjs'
import { randomBytes } from 'node:crypto'
import { createInterface } from 'node:readline'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { autoNAT } from '@libp2p/autonat'
import { autoNATv2 } from '@libp2p/autonat-v2'
import { dcutr } from '@libp2p/dcutr'
import { identify } from '@libp2p/identify'
import { mplex } from '@libp2p/mplex'
import { peerIdFromPublicKey, peerIdFromString } from '@libp2p/peer-id'
import { PeerRecord, RecordEnvelope } from '@libp2p/peer-record'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const ECHO_PROTOCOL = '/echo/1.0.0'
const ECHO_SIZES = [1, 64 * 1024, 1024 * 1024]
// Large enough for the echo scenario's streams, with room for the ones a
// harness run opens besides them.
const MAX_ECHO_STREAMS = 256
const SEND_CHUNK = 64 * 1024
const DIAL_TIMEOUT_MS = 10_000
const IDENTIFY_TIMEOUT_MS = 10_000
const STOP_TIMEOUT_MS = 5_000

const USAGE = 'usage: js_peer.mjs (--listen MULTIADDR | --dial MULTIADDR) ' +
  '[--muxer yamux|mplex] [--key ed25519|secp256k1] ' +
  '[--echo-streams N] [--idle-seconds S] [--check-record]\n' +
  '       js_peer.mjs [--relay | --relay-client | --reserve MULTIADDR] [--dcutr] [--announce MULTIADDR]...\n' +
  '       js_peer.mjs --autonat v1|v2|serve --listen MULTIADDR [--dial MULTIADDR]... [--interval S]'

class UsageError extends Error {}

function parseArgs (argv) {
  const opts = {
    key: 'ed25519', echoStreams: 0, idleSeconds: 0, checkRecord: false, circuit: false, dials: [], interval: 2, announce: []
  }
  const value = (i) => {
    if (i + 1 >= argv.length) throw new UsageError(`${argv[i]} needs a value`)
    return argv[i + 1]
  }
  const count = (i) => {
    const n = Number(value(i))
    if (!Number.isInteger(n) || n < 1) throw new UsageError(`${argv[i]} needs a positive integer`)
    return n
  }
  for (let i = 0; i < argv.length; i++) {
    switch (argv[i]) {
      case '--listen': opts.listen = value(i); i++; break
      case '--dial': opts.dial = value(i); opts.dials.push(opts.dial); i++; break
      case '--autonat': opts.autonat = value(i); i++; break
      case '--interval': opts.interval = count(i); i++; break
      case '--muxer': opts.muxer = value(i); i++; break
      case '--key': opts.key = value(i); i++; break
      case '--echo-streams': opts.echoStreams = count(i); i++; break
      case '--idle-seconds': opts.idleSeconds = count(i); i++; break
      case '--check-record': opts.checkRecord = true; break
      case '--relay': opts.relay = true; opts.circuit = true; break
      case '--relay-client': opts.circuit = true; break
      case '--relay-duration': opts.relayDuration = count(i); i++; break
      case '--relay-data': opts.relayData = count(i); i++; break
      case '--reserve': opts.reserve = value(i); opts.circuit = true; i++; break
      case '--dcutr': opts.dcutr = true; opts.circuit = true; break
      case '--announce': opts.announce.push(value(i)); i++; break
      default: throw new UsageError(`unknown argument ${argv[i]}`)
    }
  }
  if (opts.autonat !== undefined) {
    if (!['v1', 'v2', 'serve'].includes(opts.autonat)) throw new UsageError(`unknown AutoNAT mode ${opts.autonat}`)
    if (opts.listen === undefined) throw new UsageError('AutoNAT mode needs --listen')
    return opts
  }
  if (opts.dials.length > 1) throw new UsageError('give --dial once')
  if (!opts.circuit && (opts.listen === undefined) === (opts.dial === undefined)) {
    throw new UsageError('give exactly one of --listen and --dial')
  }
  if (opts.circuit && opts.dial !== undefined) throw new UsageError('circuit mode takes no --dial')
  if (opts.muxer !== undefined && !['yamux', 'mplex'].includes(opts.muxer)) {
    throw new UsageError(`unknown muxer ${opts.muxer}`)
  }
  if (!['ed25519', 'secp256k1'].includes(opts.key)) {
    throw new UsageError(`unknown key type ${opts.key}`)
  }
  return opts
}

function muxersFor (choice) {
  const all = {
    yamux: () => yamux(),
    // Seen from outside: mplex resets inbound streams that arrive faster than
    // disconnectThreshold a second even below its stream limit, and the echo
    // scenario opens all of its streams at once.
    mplex: () => mplex({ disconnectThreshold: MAX_ECHO_STREAMS })
  }
  const names = choice === undefined ? ['yamux', 'mplex'] : [choice]
  return names.map((name) => all[name]())
}

async function echo (stream) {
  try {
    for await (const chunk of stream) {
      if (!stream.send(chunk)) await stream.onDrain()
    }
    await stream.close()
  } catch (err) {
    process.stderr.write(`echo stream ${stream.id}: ${err.stack ?? err}\n`)
    stream.abort(err)
  }
}

// The relay server's service, with the limits asked for.
function relayService (opts) {
  const reservations = { applyDefaultLimit: true }
  // Milliseconds, seen from outside (it then writes that number into the
  // seconds field of the limit it announces).
  if (opts.relayDuration !== undefined) reservations.defaultDurationLimit = opts.relayDuration * 1000
  if (opts.relayData !== undefined) reservations.defaultDataLimit = BigInt(opts.relayData)
  return circuitRelayServer({ reservations })
}

// An hour: longer than any test, so a serving peer never asks.
const SERVE_ONLY_DELAY_MS = 3_600_000

function autonatServices (opts) {
  const asking = { startupDelay: 500, refreshInterval: opts.interval * 1000 }
  const serving = { startupDelay: SERVE_ONLY_DELAY_MS, refreshInterval: SERVE_ONLY_DELAY_MS }
  if (opts.autonat === 'v1') return { autoNAT: autoNAT(asking) }
  if (opts.autonat === 'v2') return { autoNATv2: autoNATv2(asking) }
  return { autoNAT: autoNAT(serving), autoNATv2: autoNATv2(serving) }
}

async function startNode (opts) {
  const listen = opts.listen === undefined ? [] : [opts.listen]
  if (opts.reserve !== undefined) listen.push(`${opts.reserve}/p2p-circuit`)
  const services = { identify: identify(), ping: ping({ runOnLimitedConnection: true }) }
  if (opts.relay) services.relay = relayService(opts)
  if (opts.dcutr) services.dcutr = dcutr()
  if (opts.autonat !== undefined) Object.assign(services, autonatServices(opts))
  const node = await createLibp2p({
    privateKey: await generateKeyPair(opts.key === 'secp256k1' ? 'secp256k1' : 'Ed25519'),
    addresses: { listen, appendAnnounce: opts.announce },
    // A launcher may add transports of packages beside the suite's
    // (tests/interop/websocket/js_ws_peer.mjs adds the WebSocket one).
    transports: [tcp(), ...(opts.circuit ? [circuitRelayTransport({ maxInboundStopStreams: MAX_ECHO_STREAMS })] : []),
      ...(globalThis.ravoExtraTransports ?? [])],
    connectionEncrypters: [noise()],
    streamMuxers: muxersFor(opts.muxer),
    services,
    // The harness decides what crosses a connection: background pings would
    // keep the idle scenario's connection busy.
    connectionMonitor: { enabled: false },
    // Seen from outside: all circuits come from the relay's one address, and
    // the default inbound rate per address lets only 5 a second through, fewer
    // than a relay's per-peer bound of circuits arriving at once.
    ...(opts.circuit
      ? {
          connectionManager: {
            maxIncomingPendingConnections: MAX_ECHO_STREAMS,
            inboundConnectionThreshold: MAX_ECHO_STREAMS
          }
        }
      : {})
  })
  await node.handle(ECHO_PROTOCOL, echo, {
    maxInboundStreams: MAX_ECHO_STREAMS,
    maxOutboundStreams: MAX_ECHO_STREAMS,
    runOnLimitedConnection: true
  })
  return node
}

async function stopNode (node) {
  await Promise.race([node.stop(), sleep(STOP_TIMEOUT_MS)])
}

function sleep (ms) {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

function withTimeout (promise, ms, what) {
  let timer
  const timeout = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms)
  })
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer))
}

async function listen (opts) {
  const node = await startNode(opts)
  const addr = node.getMultiaddrs().map(String).find((a) => a.includes('/tcp/'))
  if (addr === undefined) throw new Error(`no TCP listen address on ${opts.listen}`)
  process.stdout.write(`${addr.includes('/p2p/') ? addr : `${addr}/p2p/${node.peerId}`}\n`)

  const done = new Promise((resolve) => {
    process.stdin.on('end', resolve)
    process.stdin.on('close', resolve)
    process.on('SIGTERM', resolve)
  })
  process.stdin.resume()
  await done
  await stopNode(node)
}

// Collects a stream's bytes until the remote closes its side.
async function readAll (stream) {
  const parts = []
  let length = 0
  for await (const chunk of stream) {
    const bytes = chunk.subarray()
    parts.push(bytes)
    length += bytes.length
  }
  return Buffer.concat(parts, length)
}

async function sendAll (stream, bytes) {
  for (let at = 0; at < bytes.length; at += SEND_CHUNK) {
    if (!stream.send(bytes.subarray(at, at + SEND_CHUNK))) await stream.onDrain()
  }
}

// Opens every stream first, so that all of them are open on the connection at
// once, then echoes a message of each size in turn over them in parallel.
async function echoOverStreams (conn, count) {
  const streams = await Promise.all(Array.from({ length: count }, () =>
    conn.newStream(ECHO_PROTOCOL, {
      maxOutboundStreams: MAX_ECHO_STREAMS,
      signal: AbortSignal.timeout(DIAL_TIMEOUT_MS)
    })))
  let bytes = 0
  await Promise.all(streams.map(async (stream, i) => {
    const message = randomBytes(ECHO_SIZES[i % ECHO_SIZES.length])
    bytes += message.length
    const echoed = readAll(stream)
    await sendAll(stream, message)
    await stream.close()
    const got = await echoed
    if (!message.equals(got)) {
      throw new Error(`echo stream ${i}: sent ${message.length} bytes, got back ${got.length} ` +
        'different ones')
    }
  }))
  return { streams: count, bytes }
}

async function pingThrice (node, peer) {
  const rtts = []
  for (let i = 0; i < 3; i++) rtts.push(await node.services.ping.ping(peer))
  return rtts
}

// The connection must survive the quiet time itself: a redial would look the
// same to the pings, so the check is on the connection object.
async function stayIdle (node, conn, seconds) {
  let closed = false
  node.addEventListener('connection:close', (event) => {
    if (event.detail.id === conn.id) closed = true
  })
  await sleep(seconds * 1000)
  if (closed || conn.status !== 'open') {
    throw new Error(`connection closed during ${seconds} s of idleness (status ${conn.status})`)
  }
  const rttsMs = await pingThrice(node, conn.remotePeer)
  const open = node.getConnections(conn.remotePeer).map((c) => c.id)
  if (closed || !open.includes(conn.id)) {
    throw new Error('pings after idleness did not go over the original connection')
  }
  return { seconds, rttsMs }
}

async function checkRecord (node, remote, identified) {
  if (identified.signedPeerRecord === undefined) throw new Error('identify carried no signed peer record')
  const peer = await node.peerStore.get(remote)
  if (peer.peerRecordEnvelope === undefined) throw new Error('no signed peer record was accepted')
  const envelope = await RecordEnvelope.openAndCertify(peer.peerRecordEnvelope, PeerRecord.DOMAIN)
  if (!peerIdFromPublicKey(envelope.publicKey).equals(remote)) {
    throw new Error('signed peer record is signed by another key')
  }
  const record = PeerRecord.createFromProtobuf(envelope.payload)
  if (!record.peerId.equals(remote)) throw new Error(`signed peer record names ${record.peerId}`)
  return { seq: String(record.seqNumber), addrs: record.multiaddrs.map(String) }
}

async function dial (opts) {
  const target = multiaddr(opts.dial)
  const p2p = target.getComponents().find((c) => c.name === 'p2p')
  if (p2p === undefined) throw new Error(`${opts.dial} has no /p2p/ peer id`)
  const remote = peerIdFromString(p2p.value)

  const node = await startNode(opts)
  try {
    // Listen before dialing: identify may finish before dial() returns.
    const identified = new Promise((resolve) => {
      node.addEventListener('peer:identify', (event) => {
        if (event.detail.peerId.equals(remote)) resolve(event.detail)
      })
    })
    const conn = await node.dial(target, { signal: AbortSignal.timeout(DIAL_TIMEOUT_MS) })
    if (!conn.remotePeer.equals(remote)) throw new Error(`dialed ${remote}, reached ${conn.remotePeer}`)
    const rttsMs = await pingThrice(node, remote)
    const id = await withTimeout(identified, IDENTIFY_TIMEOUT_MS, 'identify')
    const result = {
      ok: true,
      peerId: conn.remotePeer.toString(),
      rttsMs,
      protocols: id.protocols,
      agentVersion: id.agentVersion ?? null,
      listenAddrs: id.listenAddrs.map(String),
      observedAddr: id.observedAddr === undefined ? null : id.observedAddr.toString(),
      muxer: conn.multiplexer ?? null
    }
    if (opts.echoStreams > 0) result.echo = await echoOverStreams(conn, opts.echoStreams)
    if (opts.idleSeconds > 0) result.idle = await stayIdle(node, conn, opts.idleSeconds)
    if (opts.checkRecord) result.signedPeerRecord = await checkRecord(node, remote, id)
    return result
  } finally {
    await stopNode(node)
  }
}


// ---- circuit mode ----

function printJson (object) {
  process.stdout.write(`${JSON.stringify(object)}\n`)
}

function circuitAddress (node) {
  return node.getMultiaddrs().map(String).find((a) => a.includes('/p2p-circuit'))
}

async function waitForReservation (node, relay) {
  const deadline = Date.now() + DIAL_TIMEOUT_MS
  for (;;) {
    const addr = circuitAddress(node)
    if (addr !== undefined) return addr
    if (Date.now() > deadline) throw new Error(`no reservation on ${relay} within ${DIAL_TIMEOUT_MS} ms`)
    await sleep(50)
  }
}

function printConnections (node) {
  node.addEventListener('connection:open', (event) => {
    const conn = event.detail
    printJson({
      event: 'connected',
      peer: conn.remotePeer.toString(),
      relayed: conn.remoteAddr.toString().includes('/p2p-circuit'),
      limitDuration: conn.limits?.seconds ?? 0,
      limitData: Number(conn.limits?.bytes ?? 0)
    })
  })
  node.addEventListener('peer:disconnect', (event) => {
    printJson({ event: 'disconnected', peer: event.detail.toString() })
  })
}

// A new stream of `protocol` on the open connection to `peer`: the node's own
// dials refuse to take a relayed connection when the peer has no other
// address, which in circuit mode it never has.
async function streamTo (node, peer, protocol) {
  const conn = node.getConnections(peer).find((c) => c.status === 'open')
  if (conn === undefined) throw new Error(`no open connection to ${peer}`)
  return conn.newStream(protocol, { runOnLimitedConnection: true, signal: AbortSignal.timeout(DIAL_TIMEOUT_MS) })
}

// One ping of 32 random bytes on its own stream; milliseconds.
async function pingOnce (node, peer) {
  const stream = await streamTo(node, peer, '/ipfs/ping/1.0.0')
  const payload = randomBytes(32)
  const started = performance.now()
  const back = readAll(stream)
  await sendAll(stream, payload)
  await stream.close()
  const got = await withTimeout(back, DIAL_TIMEOUT_MS, 'ping')
  if (!payload.equals(got)) throw new Error(`ping answered ${got.length} other bytes`)
  return performance.now() - started
}

async function dialCommand (node, addr) {
  try {
    const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(DIAL_TIMEOUT_MS) })
    const rttsMs = []
    for (let i = 0; i < 3; i++) rttsMs.push(await pingOnce(node, conn.remotePeer))
    return { event: 'dialled', ok: true, peer: conn.remotePeer.toString(), relayed: conn.remoteAddr.toString().includes('/p2p-circuit'), rttsMs }
  } catch (err) {
    return { event: 'dialled', ok: false, error: String(err.message ?? err) }
  }
}

async function pingCommand (node, peer) {
  try {
    const rttsMs = []
    for (let i = 0; i < 3; i++) rttsMs.push(await pingOnce(node, peerIdFromString(peer)))
    return { event: 'pinged', ok: true, rttsMs }
  } catch (err) {
    return { event: 'pinged', ok: false, error: String(err.message ?? err) }
  }
}

function connsCommand (node, peer) {
  const conns = node.getConnections(peerIdFromString(peer)).filter((c) => c.status === 'open').map((c) => ({
    relayed: c.remoteAddr.toString().includes('/p2p-circuit'),
    dir: c.direction === 'inbound' ? 'In' : 'Out',
    local: '',
    remote: c.remoteAddr.toString()
  }))
  return { event: 'conns', peer, conns }
}

async function echoCommand (node, peer, bytes) {
  try {
    const stream = await streamTo(node, peerIdFromString(peer), ECHO_PROTOCOL)
    const message = randomBytes(bytes)
    const echoed = readAll(stream)
    await sendAll(stream, message)
    await stream.close()
    const got = await withTimeout(echoed, 45_000, 'echo')
    if (!message.equals(got)) throw new Error(`sent ${bytes} bytes, got back ${got.length} different ones`)
    return { event: 'echoed', ok: true, bytes }
  } catch (err) {
    process.stderr.write(`echo to ${peer}: ${err.stack ?? err}\n`)
    return { event: 'echoed', ok: false, bytes, error: String(err.message ?? err) }
  }
}

// N fresh nodes dial `addr` at once; their connections stay open until the
// peer stops.
async function dialMany (opts, nodes, addr, count) {
  const fresh = await Promise.all(Array.from({ length: count }, () =>
    startNode({ ...opts, listen: undefined, reserve: undefined, relay: false })))
  nodes.push(...fresh)
  const results = await Promise.allSettled(fresh.map((n) =>
    n.dial(multiaddr(addr), { signal: AbortSignal.timeout(3 * DIAL_TIMEOUT_MS) })))
  const errors = results.filter((r) => r.status === 'rejected').map((r) => String(r.reason?.message ?? r.reason))
  return { event: 'dialledMany', ok: count - errors.length, errors }
}

async function serveCircuit (opts) {
  // A reader that has gone (the benchmark reads the address only) wants no
  // more lines; the peer still stops at the end of its stdin.
  process.stdout.on('error', (err) => { if (err.code !== 'EPIPE') throw err })
  const node = await startNode(opts)
  printConnections(node)
  if (opts.listen === undefined) {
    process.stdout.write(`/p2p/${node.peerId}\n`)
  } else {
    const addr = node.getMultiaddrs().map(String).find((a) => a.includes('/tcp/') && !a.includes('/p2p-circuit'))
    if (addr === undefined) throw new Error(`no TCP listen address on ${opts.listen}`)
    process.stdout.write(`${addr.includes('/p2p/') ? addr : `${addr}/p2p/${node.peerId}`}\n`)
  }
  const others = [node]
  if (opts.reserve !== undefined) {
    const relay = opts.reserve.split('/p2p/').pop()
    printJson({ event: 'reservation', relay, circuitAddr: await waitForReservation(node, opts.reserve) })
  }
  const lines = createInterface({ input: process.stdin })
  for await (const line of lines) {
    const [command, arg, extra] = line.trim().split(/\s+/)
    if (command === 'dial') printJson(await dialCommand(node, arg))
    else if (command === 'echo') printJson(await echoCommand(node, arg, Number(extra)))
    else if (command === 'dialmany') printJson(await dialMany(opts, others, arg, Number(extra)))
    else if (command === 'ping') printJson(await pingCommand(node, arg))
    else if (command === 'conns') printJson(connsCommand(node, arg))
    else if (command === 'addrs') printJson({ event: 'addrs', addrs: node.getMultiaddrs().map(String) })
    else if (command !== '') throw new Error(`unknown command ${line}`)
  }
  await Promise.all(others.map(stopNode))
}

// ---- AutoNAT mode ----

// js-libp2p's own notion, found from outside: besides the RFC 1918, loopback,
// link-local and unspecified ranges it counts the documentation, shared
// (100.64/10) and benchmarking (198.18/15) ranges as private.
function isPublicIp4 (ip) {
  const [a, b, c] = ip.split('.').map(Number)
  return !(a === 0 || a === 10 || a === 127 || a >= 224 ||
    (a === 169 && b === 254) || (a === 172 && b >= 16 && b < 32) || (a === 192 && b === 168) ||
    (a === 100 && b >= 64 && b < 128) || (a === 198 && (b === 18 || b === 19)) ||
    (a === 192 && b === 0 && c === 2) || (a === 198 && b === 51 && c === 100) ||
    (a === 203 && b === 0 && c === 113))
}

function publicAddress (node) {
  return node.getMultiaddrs().map(String).find((a) => {
    const m = /^\/ip4\/([0-9.]+)\/tcp\//.exec(a)
    return m !== null && isPublicIp4(m[1])
  })
}

async function connectWithin (node, addr, ms) {
  const deadline = Date.now() + ms
  for (;;) {
    try {
      return await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(DIAL_TIMEOUT_MS) })
    } catch (err) {
      if (Date.now() > deadline) throw new Error(`could not connect to ${addr}: ${err.message ?? err}`)
      await sleep(200)
    }
  }
}

async function serveAutonat (opts) {
  const node = await startNode(opts)
  // Not from getMultiaddrs(): a public address is missing there until it is
  // confirmed.
  process.stdout.write(`${opts.listen}/p2p/${node.peerId}\n`)
  let reachable = false
  const check = () => {
    if (reachable || opts.autonat === 'serve' || publicAddress(node) === undefined) return
    reachable = true
    printJson({ event: 'reachability', version: opts.autonat, reachability: 'Reachable', confidence: null })
  }
  node.addEventListener('self:peer:update', check)
  const timer = setInterval(check, opts.interval * 1000)
  for (const d of opts.dials) await connectWithin(node, d, 30_000)
  check()
  const lines = createInterface({ input: process.stdin })
  for await (const line of lines) {
    if (line.trim() === 'addrs') printJson({ event: 'addrs', addrs: node.getMultiaddrs().map(String) })
  }
  clearInterval(timer)
  await stopNode(node)
}

async function main () {
  let opts
  try {
    opts = parseArgs(process.argv.slice(2))
  } catch (err) {
    process.stderr.write(`${err.message}\n${USAGE}\n`)
    return 2
  }
  if (opts.autonat !== undefined) {
    await serveAutonat(opts)
    return 0
  }
  if (opts.circuit) {
    await serveCircuit(opts)
    return 0
  }
  if (opts.listen !== undefined) {
    await listen(opts)
    return 0
  }
  try {
    process.stdout.write(`${JSON.stringify(await dial(opts))}\n`)
    return 0
  } catch (err) {
    process.stderr.write(`${err.stack ?? err}\n`)
    process.stdout.write(`${JSON.stringify({ ok: false, error: String(err.message ?? err) })}\n`)
    return 1
  }
}

// libp2p can leave timers and sockets behind after stop(); the contract is an
// exit as soon as the work is done, so leave explicitly once stdout is flushed.
main().then(
  (code) => process.stdout.write('', () => process.exit(code)),
  (err) => {
    process.stderr.write(`${err.stack ?? err}\n`)
    process.exit(1)
  })
