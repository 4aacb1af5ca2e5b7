// echo_bench.mjs over "/ws": the two JavaScript peers connect with the
// js-libp2p WebSocket transport instead of TCP, the rest as there, and it
// prints the same line. The reference of the "/ws" echo rows of
// bench/switch_bench. It uses only the packages' public API.
//
// The transport dials through the global WebSocket, which Node 20 has only
// behind a flag, so ws's stands in for it there.
import '../polyfill.mjs'
import { webSockets } from '@libp2p/websockets'
import { WebSocket } from 'ws'

if (globalThis.WebSocket === undefined) globalThis.WebSocket = WebSocket
globalThis.ravoEchoTransport = { transport: webSockets(), listen: '/ip4/127.0.0.1/tcp/0/ws' }
await import('../echo_bench.mjs')
