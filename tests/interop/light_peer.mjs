// The JavaScript peer of the light-protocol interop scenarios: one js-libp2p
// node (TCP, Noise, yamux) that speaks any request/response protocol whose
// messages travel as length-prefixed protobuf messages. The messages are
// encoded and decoded by protobufjs from the .proto file and message types
// each command names, so a new protocol brings only its .proto.
//
// It listens on 127.0.0.1 and prints {"event":"ready","addr":FULL_P2P_ADDR,
// "peerId":…} as its first line. Then it reads one JSON command a line on
// stdin and answers each with one line {"id":…,"ok":true,…} or
// {"id":…,"ok":false,"error":TEXT}, in the order the commands finish:
//
//   {"id","cmd":"dial","addr"}            -> {"peerId"}
//   {"id","cmd":"request","addr","protocol","proto","requestType","request",
//    "responseType","responses":N,["requestHex"],["maxFrame"],["timeoutMs"]}
//       opens a new stream, writes the request (or the raw bytes of
//       requestHex, or requestZeros zero bytes, as one frame), reads N frames
//       and closes the stream
//       -> {"responses":[obj…],"responsesHex":[hex…]}
//   {"id","cmd":"serve","protocol","proto","requestType","responseType",
//    "responses":[obj…],["requests"],["copy":{respField:reqField}]}
//       from now on answers each stream of that protocol: reads `requests`
//       frames (default 1), prints {"event":"request","protocol","peerId",
//       "requests":[obj…]}, writes the responses (each with the fields of
//       `copy` taken from the first request) and closes -> {}
//       With "stream":true it instead reads frames until the stream ends,
//       printing one such event per frame (each with its one request), and
//       writes nothing: the far side pushes on the stream, and a failed
//       stream is no serveError (a pusher may reset the stream to end it).
//       With "defaultLimits":true the protocol takes as many inbound streams
//       on a connection as js-libp2p lets it by default, not 256.
//   {"id","cmd":"exchange","addr","protocol","framesHex":[hex…],"answers":N,
//    ["maxFrame"],["timeoutMs"]}
//       opens a new stream and writes the frames in turn, reading one answer
//       frame after each of the first N (default all), then closes
//       -> {"responsesHex":[hex…]}; a failure names how many were answered
//   {"id","cmd":"open","addr","protocol"} -> {"stream":N}
//       opens a stream, writes nothing and keeps it
//   {"id","cmd":"closed","stream","timeoutMs"}
//       waits up to timeoutMs for the far side to end that stream
//       -> {"closed":bool}
//   {"id","cmd":"unserve","protocol"}     -> {}
//   {"id","cmd":"hangUp","addr"}          -> {}
//       closes every connection to that peer
//   {"id","cmd":"enr","records":[base64…]}
//       decodes each node record with @chainsafe/enr (of records/), which
//       refuses one whose signature does not verify
//       -> {"records":[{"peerId","seq"}…]}
//
// Messages are in protobufjs's object form: field names in camelCase, bytes
// in base64, 64-bit numbers as decimal texts, enums as numbers; absent fields
// are left out. At the end of stdin it stops and exits 0. Stdout carries
// nothing but those lines; diagnostics go to stderr.
import './polyfill.mjs'
import { createInterface } from 'node:readline'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import protobuf from 'protobufjs'

const DEFAULT_MAX_FRAME = 4 * 1024 * 1024
const DEFAULT_TIMEOUT_MS = 10_000
const STOP_TIMEOUT_MS = 5_000
const MAX_STREAMS = 256

const roots = new Map()
function messageType (protoPath, name) {
  if (!roots.has(protoPath)) roots.set(protoPath, protobuf.loadSync(protoPath))
  return roots.get(protoPath).lookupType(name)
}

const OBJECT_FORM = { bytes: String, longs: String }
const encode = (T, obj) => {
  const err = T.verify(T.fromObject(obj))
  if (err) throw new Error(`${T.name}: ${err}`)
  return T.encode(T.fromObject(obj)).finish()
}
const decode = (T, bytes) => T.toObject(T.decode(bytes), OBJECT_FORM)
const hex = (b) => Buffer.from(b).toString('hex')

function varint (n) {
  const out = []
  for (; n >= 0x80; n = Math.floor(n / 128)) out.push((n % 128) | 0x80)
  out.push(n)
  return Uint8Array.from(out)
}

// Reads length-prefixed frames from a stream without consuming more of it
// than the frames asked for.
class FrameReader {
  constructor (stream, maxFrame) {
    this.it = stream[Symbol.asyncIterator]()
    this.buf = Buffer.alloc(0)
    this.maxFrame = maxFrame
  }

  async fill (n) {
    while (this.buf.length < n) {
      const { value, done } = await this.it.next()
      if (done) throw new Error(`stream ended after ${this.buf.length} of ${n} bytes`)
      this.buf = Buffer.concat([this.buf, value.subarray()])
    }
  }

  // True when the stream ended cleanly at a frame boundary.
  async ended () {
    if (this.buf.length > 0) return false
    const { value, done } = await this.it.next()
    if (done) return true
    this.buf = Buffer.concat([this.buf, value.subarray()])
    return false
  }

  async frame () {
    let length = 0
    let scale = 1
    for (let i = 0; ; i++) {
      await this.fill(i + 1)
      const b = this.buf[i]
      length += (b & 0x7f) * scale
      scale *= 128
      if ((b & 0x80) === 0) {
        this.buf = this.buf.subarray(i + 1)
        break
      }
      if (i >= 9) throw new Error('length prefix too long')
    }
    if (length > this.maxFrame) throw new Error(`frame of ${length} bytes over ${this.maxFrame}`)
    await this.fill(length)
    const out = this.buf.subarray(0, length)
    this.buf = this.buf.subarray(length)
    return Uint8Array.from(out)
  }
}

// In pieces, so that one large frame does not hold the event loop.
async function send (stream, bytes) {
  const framed = Buffer.concat([varint(bytes.length), bytes])
  const PIECE = 64 * 1024
  for (let at = 0; at < framed.length; at += PIECE) {
    if (!stream.send(framed.subarray(at, at + PIECE))) await stream.onDrain()
  }
}

function emit (obj) {
  process.stdout.write(`${JSON.stringify(obj)}\n`)
}

// Runs `body` on `stream` within `ms`, aborting the stream when it fails or
// runs late: a far side that stops reading leaves a large write waiting for a
// drain that aborting the stream does not end.
async function withDeadline (stream, ms, body) {
  let timer
  const deadline = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('timed out')), ms)
  })
  try {
    return await Promise.race([body(), deadline])
  } catch (err) {
    stream.abort(err)
    throw err
  } finally {
    clearTimeout(timer)
  }
}

async function request (node, c) {
  const timeoutMs = c.timeoutMs ?? DEFAULT_TIMEOUT_MS
  const stream = await node.dialProtocol(multiaddr(c.addr), c.protocol, {
    signal: AbortSignal.timeout(timeoutMs),
    maxOutboundStreams: MAX_STREAMS
  })
  const body = async () => {
    const bytes = c.requestZeros !== undefined
      ? new Uint8Array(c.requestZeros)
      : c.requestHex !== undefined
        ? Uint8Array.from(Buffer.from(c.requestHex, 'hex'))
        : encode(messageType(c.proto, c.requestType), c.request)
    await send(stream, bytes)
    const reader = new FrameReader(stream, c.maxFrame ?? DEFAULT_MAX_FRAME)
    const responses = []
    const responsesHex = []
    for (let i = 0; i < (c.responses ?? 1); i++) {
      const frame = await reader.frame()
      responsesHex.push(hex(frame))
      responses.push(decode(messageType(c.proto, c.responseType), frame))
    }
    await stream.close()
    return { responses, responsesHex }
  }
  return await withDeadline(stream, timeoutMs, body)
}

async function exchange (node, c) {
  const stream = await node.dialProtocol(multiaddr(c.addr), c.protocol, {
    signal: AbortSignal.timeout(c.timeoutMs ?? DEFAULT_TIMEOUT_MS),
    maxOutboundStreams: MAX_STREAMS
  })
  const reader = new FrameReader(stream, c.maxFrame ?? DEFAULT_MAX_FRAME)
  const responsesHex = []
  try {
    return await withDeadline(stream, c.timeoutMs ?? DEFAULT_TIMEOUT_MS, async () => {
      const answers = c.answers ?? c.framesHex.length
      for (let i = 0; i < c.framesHex.length; i++) {
        await send(stream, Uint8Array.from(Buffer.from(c.framesHex[i], 'hex')))
        if (i < answers) responsesHex.push(hex(await reader.frame()))
      }
      await stream.close()
      return { responsesHex }
    })
  } catch (err) {
    throw new Error(`after ${responsesHex.length} answers: ${err.message ?? err}`)
  }
}

// Streams opened by "open", with a promise of each one's end.
const held = new Map()
let lastHeld = 0
async function open (node, c) {
  const stream = await node.dialProtocol(multiaddr(c.addr), c.protocol, {
    signal: AbortSignal.timeout(c.timeoutMs ?? DEFAULT_TIMEOUT_MS),
    maxOutboundStreams: MAX_STREAMS
  })
  const ended = (async () => {
    try {
      for await (const _ of stream) { /* the far side writes nothing we need */ }
    } catch { /* a reset ends it too */ }
  })()
  held.set(++lastHeld, { stream, ended })
  return { stream: lastHeld }
}

async function closed (c) {
  const h = held.get(c.stream)
  if (!h) throw new Error(`no stream ${c.stream}`)
  const timeout = new Promise((resolve) => setTimeout(() => resolve(false), c.timeoutMs ?? DEFAULT_TIMEOUT_MS))
  return { closed: await Promise.race([h.ended.then(() => true), timeout]) }
}

async function serve (node, c) {
  const reqType = messageType(c.proto, c.requestType)
  const respType = messageType(c.proto, c.responseType ?? c.requestType)
  // Encoding problems show now, not on the first stream.
  for (const r of c.responses ?? []) encode(respType, r)
  const handler = async (stream, connection) => {
    try {
      const reader = new FrameReader(stream, c.maxFrame ?? DEFAULT_MAX_FRAME)
      if (c.stream) {
        while (!(await reader.ended())) {
          const request = decode(reqType, await reader.frame())
          emit({ event: 'request', protocol: c.protocol, peerId: connection.remotePeer.toString(), requests: [request] })
        }
        await stream.close()
        return
      }
      const requests = []
      for (let i = 0; i < (c.requests ?? 1); i++) requests.push(decode(reqType, await reader.frame()))
      emit({ event: 'request', protocol: c.protocol, peerId: connection.remotePeer.toString(), requests })
      for (const r of c.responses ?? []) {
        const answer = { ...r }
        for (const [to, from] of Object.entries(c.copy ?? {})) {
          if (requests[0]?.[from] !== undefined) answer[to] = requests[0][from]
        }
        await send(stream, encode(respType, answer))
      }
      await stream.close()
    } catch (err) {
      process.stderr.write(`serving ${c.protocol}: ${err.stack ?? err}\n`)
      // A pushing peer may reset its stream to end it.
      if (!c.stream) emit({ event: 'serveError', protocol: c.protocol, error: String(err.message ?? err) })
      stream.abort(err)
    }
  }
  const limits = c.defaultLimits ? {} : { maxInboundStreams: MAX_STREAMS }
  await node.handle(c.protocol, handler, { ...limits, force: true })
  return {}
}

// Loaded on first use: only the record scenarios need it, and it is installed
// with the record oracles.
let enrPackage
async function decodeRecords (c) {
  enrPackage ??= await import(new URL('./records/node_modules/@chainsafe/enr/lib/index.js', import.meta.url))
  const records = c.records.map((b64) => {
    const enr = enrPackage.ENR.decode(Uint8Array.from(Buffer.from(b64, 'base64')))
    return { peerId: enr.peerId.toString(), seq: enr.seq.toString() }
  })
  return { records }
}

async function run (node, c) {
  switch (c.cmd) {
    case 'dial': {
      const conn = await node.dial(multiaddr(c.addr), {
        signal: AbortSignal.timeout(c.timeoutMs ?? DEFAULT_TIMEOUT_MS)
      })
      return { peerId: conn.remotePeer.toString() }
    }
    case 'request': return await request(node, c)
    case 'serve': return await serve(node, c)
    case 'exchange': return await exchange(node, c)
    case 'open': return await open(node, c)
    case 'closed': return await closed(c)
    case 'unserve':
      await node.unhandle(c.protocol)
      return {}
    case 'hangUp':
      await node.hangUp(multiaddr(c.addr))
      return {}
    case 'enr': return await decodeRecords(c)
    default: throw new Error(`unknown command ${c.cmd}`)
  }
}

async function main () {
  const node = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    // The scenarios decide what crosses a connection.
    connectionMonitor: { enabled: false }
  })
  const addr = node.getMultiaddrs().map(String).find((a) => a.includes('/tcp/'))
  emit({ event: 'ready', addr: addr.includes('/p2p/') ? addr : `${addr}/p2p/${node.peerId}`, peerId: node.peerId.toString() })

  const pending = []
  const lines = createInterface({ input: process.stdin })
  for await (const line of lines) {
    if (line.trim() === '') continue
    let c
    try {
      c = JSON.parse(line)
    } catch (err) {
      emit({ id: null, ok: false, error: `bad command: ${err.message}` })
      continue
    }
    pending.push(run(node, c).then(
      (result) => emit({ id: c.id, ok: true, ...result }),
      (err) => {
        process.stderr.write(`command ${c.id}: ${err.stack ?? err}\n`)
        emit({ id: c.id, ok: false, error: String(err.message ?? err) })
      }))
  }
  await Promise.allSettled(pending)
  await Promise.race([node.stop(), new Promise((resolve) => setTimeout(resolve, STOP_TIMEOUT_MS))])
  return 0
}

// libp2p can leave timers and sockets behind after stop(): leave explicitly
// once stdout is flushed.
main().then(
  (code) => process.stdout.write('', () => process.exit(code)),
  (err) => {
    process.stderr.write(`${err.stack ?? err}\n`)
    process.exit(1)
  })
