// A scripted JSON-RPC endpoint over HTTP(S) and WebSocket, for what no real
// chain node does on purpose: odd statuses, empty or oversized bodies and
// messages, heads that never come, replies out of order, disconnects.
//
//   node scripted_endpoint.mjs <table.json>
//
// The table: {"tls": {"cert": path, "key": path} (optional),
//             "replies": [row...]      the HTTP rows,
//             "messages": [row...]     the WebSocket rows,
//             "compression": false}    permessage-deflate on the WebSocket side
// The n-th HTTP request gets the n-th HTTP row (the last repeats):
//   {"status": 200, "reason": "OK", "body": "...", "delayMs": 0,
//    "noHead": false,   (noHead: keep the connection and never answer)
//    "trickleMs": 0}    (trickleMs: the head at once, then one body byte
//                        every trickleMs)
// The n-th WebSocket message gets the n-th WebSocket row (the last repeats):
//   {}                  answer {"jsonrpc":"2.0","id":<its id>,"result":"<its method>"}
//   {"hold": true}      answer later: the next row that is not held answers
//                       every held message and its own, the last first
//   {"send": [texts]}   send these messages instead ("" is a zero-length one)
//   {"bytes": n}        send one text message of n spaces instead
//   {"close": true}     then close the connection (status 1000)
// With "rpc": {key: [row...]} the replies go by what is asked instead, on both
// sides: the key is the method, and for "eth_call" the method, a space and the
// call data's selector ("eth_call ebf0c717"); "*" serves any other. The n-th
// request of a key gets its n-th row (the last repeats), answered with the
// request's id:
//   {"result": value} or {"error": {"code": n, "message": "..."}}
//   {"noHead": true}    never answer (HTTP), or {"drop": true} drop the
//                       connection without an answer; "trickleMs" as above
// Prints "port <n>" first, then one JSON line per event:
//   HTTP requests:  {"method", "url", "headers": [name, value, ...], "body"}
//   WebSocket:      {"upgrade": [name, value, ...]} and {"message": text}
// Ends when its standard input ends.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';

const table = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const replies = table.replies ?? [];
const messages = table.messages ?? [];
let served = 0;
let received = 0;
const print = (record) => process.stdout.write(JSON.stringify(record) + '\n');
const rowOf = (rows, n) => rows[Math.min(n, rows.length - 1)] ?? {};

const rpcServed = {};
// The reply object for a JSON-RPC request under the "rpc" table, or the row
// itself when it answers nothing.
function rpcRow(text) {
  let req;
  try { req = JSON.parse(text); } catch { return { row: {}, req: {} }; }
  let key = req.method;
  if (req.method === 'eth_call') {
    const call = (req.params ?? [])[0] ?? {};
    key += ' ' + String(call.data ?? call.input ?? '').slice(2, 10);
  }
  if (!table.rpc[key]) key = '*';
  const n = rpcServed[key] = (rpcServed[key] ?? -1) + 1;
  return { row: rowOf(table.rpc[key] ?? [], n), req };
}
const rpcReply = (row, req) => JSON.stringify(row.error
  ? { jsonrpc: '2.0', id: req.id, error: row.error }
  : { jsonrpc: '2.0', id: req.id, result: row.result ?? null });

function handle(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString('utf8');
    let row = rowOf(replies, served++);
    print({ method: req.method, url: req.url, headers: req.rawHeaders, body: text });
    if (table.rpc) {
      const asked = rpcRow(text);
      if (asked.row.drop) { req.socket.destroy(); return; }
      row = { noHead: asked.row.noHead, trickleMs: asked.row.trickleMs,
              body: rpcReply(asked.row, asked.req) };
    }
    if (row.noHead) return;
    const answer = () => {
      const body = Buffer.from(row.body ?? '', 'utf8');
      const status = row.status ?? 200;
      // Statuses that carry no body carry no length either.
      const headers = status === 204 || status === 304 || status < 200
        ? {} : { 'Content-Type': 'application/json', 'Content-Length': body.length };
      res.writeHead(status, row.reason, headers);
      if (!row.trickleMs) { res.end(body); return; }
      res.flushHeaders();
      let sent = 0;
      const timer = setInterval(() => {
        if (sent >= body.length || res.destroyed) { clearInterval(timer); res.end(); return; }
        res.write(body.subarray(sent, sent + 1));
        sent += 1;
      }, row.trickleMs);
      res.on('close', () => clearInterval(timer));
    };
    if (row.delayMs) setTimeout(answer, row.delayMs);
    else answer();
  });
}

const server = table.tls
  ? https.createServer({ cert: readFileSync(table.tls.cert), key: readFileSync(table.tls.key) }, handle)
  : http.createServer(handle);

const wss = new WebSocketServer({
  server,
  perMessageDeflate: table.compression ? { threshold: 0 } : false,
});
wss.on('connection', (ws, req) => {
  print({ upgrade: req.rawHeaders });
  let held = [];
  ws.on('message', (data) => {
    const text = data.toString('utf8');
    print({ message: text });
    if (table.rpc) {
      const asked = rpcRow(text);
      if (asked.row.drop) ws.terminate();
      else if (!asked.row.noHead) ws.send(rpcReply(asked.row, asked.req));
      return;
    }
    const row = rowOf(messages, received++);
    if (row.send) {
      for (const m of row.send) ws.send(m);
    } else if (row.bytes) {
      ws.send(' '.repeat(row.bytes));
    } else if (row.hold) {
      held.push(text);
    } else {
      for (const t of [text, ...held.reverse()]) {
        const req = JSON.parse(t);
        ws.send(JSON.stringify({ jsonrpc: '2.0', id: req.id, result: req.method }));
      }
      held = [];
    }
    if (row.close) ws.close(1000);
  });
});

server.listen(0, '127.0.0.1', () => process.stdout.write(`port ${server.address().port}\n`));
process.stdin.on('data', () => {});
process.stdin.on('end', () => process.exit(0));
