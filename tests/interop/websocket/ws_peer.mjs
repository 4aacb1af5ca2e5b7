// `ws` as a black-box WebSocket peer of libravo's WebSocket library, driven
// line by line: one JSON command per stdin line, one JSON event per stdout
// line. It echoes every message it receives, with the same type, on the
// connection it came from.
//
// Commands:
//   {"cmd":"listen","deflate":D}       a server on 127.0.0.1:0;
//                                       {"event":"listening","port":P}
//   {"cmd":"connect","url":U,"deflate":D}
//   {"cmd":"fragments","id":I,"parts":[N...],"binary":B}
//                                       one message in those fragment sizes,
//                                       with a ping between fragments
//   {"cmd":"rawtext","id":I,"hex":H}   a Text message holding these bytes
//   {"cmd":"ping","id":I,"hex":H}
//   {"cmd":"close","id":I,"code":C,"reason":R}
// D is false or ws's perMessageDeflate options. Events:
//   {"event":"open","id":I,"extensions":E}, {"event":"pong","id":I,"hex":H},
//   {"event":"close","id":I,"code":C,"reason":R},
//   {"event":"error","id":I,"message":M}
// It ends when stdin closes. It uses only ws's public API.
import { createInterface } from 'node:readline'
import { WebSocket, WebSocketServer } from 'ws'

const MAX_PAYLOAD = 64 * 1024 * 1024
const connections = new Map()
const servers = []
let nextId = 0

function emit (event) {
  process.stdout.write(JSON.stringify(event) + '\n')
}

function pattern (n, seed) {
  const b = Buffer.alloc(n)
  for (let i = 0; i < n; i++) b[i] = (i + seed) % 251
  return b
}

function attach (ws) {
  const id = nextId++
  connections.set(id, ws)
  emit({ event: 'open', id, extensions: ws.extensions })
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }))
  ws.on('pong', (data) => emit({ event: 'pong', id, hex: data.toString('hex') }))
  ws.on('close', (code, reason) => {
    connections.delete(id)
    emit({ event: 'close', id, code, reason: reason.toString() })
  })
  ws.on('error', (e) => emit({ event: 'error', id, message: e.message }))
}

function deflateOf (d) {
  return d === undefined ? false : d
}

const commands = {
  listen (c) {
    const server = new WebSocketServer({
      host: '127.0.0.1', port: 0, perMessageDeflate: deflateOf(c.deflate), maxPayload: MAX_PAYLOAD
    })
    servers.push(server)
    server.on('connection', attach)
    server.on('listening', () => emit({ event: 'listening', port: server.address().port }))
  },
  connect (c) {
    const ws = new WebSocket(c.url, { perMessageDeflate: deflateOf(c.deflate), maxPayload: MAX_PAYLOAD })
    ws.on('open', () => attach(ws))
    ws.on('unexpected-response', (req, res) => emit({ event: 'error', message: `status ${res.statusCode}` }))
    ws.on('error', (e) => { if (ws.readyState !== WebSocket.OPEN) emit({ event: 'error', message: e.message }) })
  },
  fragments (c) {
    const ws = connections.get(c.id)
    c.parts.forEach((n, i) => {
      const fin = i === c.parts.length - 1
      ws.send(pattern(n, i), { binary: c.binary, fin })
      if (!fin) ws.ping(Buffer.from([i]))
    })
  },
  rawtext (c) {
    connections.get(c.id).send(Buffer.from(c.hex, 'hex'), { binary: false })
  },
  ping (c) {
    connections.get(c.id).ping(Buffer.from(c.hex, 'hex'))
  },
  close (c) {
    connections.get(c.id).close(c.code, c.reason)
  }
}

const lines = createInterface({ input: process.stdin })
lines.on('line', (line) => {
  if (!line.trim()) return
  const c = JSON.parse(line)
  try {
    commands[c.cmd](c)
  } catch (e) {
    emit({ event: 'error', id: c.id, message: e.message })
  }
})
lines.on('close', () => {
  for (const ws of connections.values()) ws.terminate()
  for (const s of servers) s.close()
  process.exit(0)
})
