// js_peer.mjs with the js-libp2p WebSocket transport beside TCP: the same
// command line and output, for "/ws", "/wss" and "/tls/ws" addresses. A
// listener serves TLS with the PEM files named by RAVO_WS_TLS_KEY and
// RAVO_WS_TLS_CERT; a dialer trusts what NODE_EXTRA_CA_CERTS names.
//
// The transport dials through the global WebSocket, which Node 20 has only
// behind a flag, so ws's stands in for it there. It uses only the packages'
// public API.
import '../polyfill.mjs'
import { readFileSync } from 'node:fs'
import { webSockets } from '@libp2p/websockets'
import { WebSocket } from 'ws'

if (globalThis.WebSocket === undefined) globalThis.WebSocket = WebSocket
const key = process.env.RAVO_WS_TLS_KEY
const cert = process.env.RAVO_WS_TLS_CERT
globalThis.ravoExtraTransports = [
  webSockets(key && cert ? { https: { key: readFileSync(key), cert: readFileSync(cert) } } : {})
]
await import('../js_peer.mjs')
