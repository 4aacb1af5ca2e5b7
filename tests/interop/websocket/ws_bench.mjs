// The reference shape of the session rows of bench/websocket_bench: a `ws`
// client and a `ws` server in one process, on 127.0.0.1, without
// compression; the client sends binary messages of one size, each once the
// server has received the one before, as our two sessions do in the bench.
// Prints one JSON line: {"rounds": N, "secondsPerRound": S}.
//
//   node ws_bench.mjs --size BYTES [--seconds S]   (default 3, after a warm-up)
//
// It uses only ws's public API.
import { WebSocket, WebSocketServer } from 'ws'

function option (name, fallback) {
  const at = process.argv.indexOf(name)
  return at >= 0 ? Number(process.argv[at + 1]) : fallback
}

const size = option('--size', 1024 * 1024)
const seconds = option('--seconds', 3)
const WARMUP_SECONDS = 0.3

const server = new WebSocketServer({
  host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 64 * 1024 * 1024
})
await new Promise((resolve) => server.once('listening', resolve))
let received = null
server.on('connection', (ws) => ws.on('message', () => {
  const r = received
  received = null
  r()
}))
const client = new WebSocket(`ws://127.0.0.1:${server.address().port}`, { perMessageDeflate: false })
await new Promise((resolve, reject) => { client.once('open', resolve); client.once('error', reject) })
const message = Buffer.alloc(size, 0x5a)

function round () {
  return new Promise((resolve) => {
    received = resolve
    client.send(message, { binary: true })
  })
}

async function timed (limit) {
  let rounds = 0
  const start = process.hrtime.bigint()
  let elapsed = 0
  while (elapsed < limit) {
    await round()
    rounds++
    elapsed = Number(process.hrtime.bigint() - start) / 1e9
  }
  return { rounds, secondsPerRound: elapsed / rounds }
}

await timed(WARMUP_SECONDS)
process.stdout.write(`${JSON.stringify(await timed(seconds))}\n`)
client.terminate()
server.close()
process.exit(0)
