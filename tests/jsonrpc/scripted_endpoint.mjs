// A scripted JSON-RPC endpoint over HTTP(S), for what no real chain node does
// on purpose: odd statuses, empty or oversized bodies, heads that never come.
//
//   node scripted_endpoint.mjs <table.json>
//
// The table: {"tls": {"cert": path, "key": path} (optional), "replies": [row...]}.
// The n-th request gets the n-th row (the last row repeats). A row:
//   {"status": 200, "reason": "OK", "body": "...", "delayMs": 0,
//    "noHead": false}   (noHead: keep the connection and never answer)
// Prints "port <n>" first, then one JSON line per request received:
//   {"method", "url", "headers": [name, value, ...] as received, "body"}.
// Ends when its standard input ends.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const table = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const replies = table.replies ?? [];
let served = 0;

function handle(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const row = replies[Math.min(served, replies.length - 1)] ?? {};
    served += 1;
    process.stdout.write(JSON.stringify({
      method: req.method,
      url: req.url,
      headers: req.rawHeaders,
      body: Buffer.concat(chunks).toString('utf8'),
    }) + '\n');
    if (row.noHead) return;
    const answer = () => {
      const body = Buffer.from(row.body ?? '', 'utf8');
      const status = row.status ?? 200;
      // Statuses that carry no body carry no length either.
      const headers = status === 204 || status === 304 || status < 200
        ? {} : { 'Content-Type': 'application/json', 'Content-Length': body.length };
      res.writeHead(status, row.reason, headers);
      res.end(body);
    };
    if (row.delayMs) setTimeout(answer, row.delayMs);
    else answer();
  });
}

const server = table.tls
  ? https.createServer({ cert: readFileSync(table.tls.cert), key: readFileSync(table.tls.key) }, handle)
  : http.createServer(handle);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
process.stdin.on('data', () => {});
process.stdin.on('end', () => process.exit(0));
