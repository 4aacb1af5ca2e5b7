// The reference shape of bench/switch_bench: two JavaScript libp2p peers in
// one process, connected over TCP on 127.0.0.1 with Noise and yamux, echo
// 1 MiB round trips over one stream, as two of our switches do in the
// benchmark. Prints one JSON line: {"rounds": N, "secondsPerRound": S}.
//
//   node echo_bench.mjs [--seconds S]   (default 3, after a short warm-up)
//
// It uses only the packages' public API.
import './polyfill.mjs'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'

const ECHO_PROTOCOL = '/echo/1.0.0'
const ROUND = 1024 * 1024
const SEND_CHUNK = 64 * 1024
const WARMUP_ROUNDS = 20

// A launcher may put another transport in TCP's place, with the address to
// listen on (tests/interop/websocket/ws_echo_bench.mjs runs it over "/ws").
const transport = globalThis.ravoEchoTransport

function node (listen) {
  return createLibp2p({
    addresses: { listen: listen ? [transport?.listen ?? '/ip4/127.0.0.1/tcp/0'] : [] },
    transports: [transport?.transport ?? tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionMonitor: { enabled: false }
  })
}

async function echo (stream) {
  for await (const chunk of stream) {
    if (!stream.send(chunk)) await stream.onDrain()
  }
  await stream.close()
}

async function main () {
  let seconds = 3
  const at = process.argv.indexOf('--seconds')
  if (at >= 0) seconds = Number(process.argv[at + 1])
  const listener = await node(true)
  const dialer = await node(false)
  await listener.handle(ECHO_PROTOCOL, echo)
  const stream = await dialer.dialProtocol(listener.getMultiaddrs()[0], ECHO_PROTOCOL)
  const incoming = stream[Symbol.asyncIterator]()
  const message = new Uint8Array(ROUND).fill(0x5a)

  async function round () {
    const sending = (async () => {
      for (let i = 0; i < ROUND; i += SEND_CHUNK) {
        if (!stream.send(message.subarray(i, i + SEND_CHUNK))) await stream.onDrain()
      }
    })()
    let got = 0
    while (got < ROUND) {
      const { value, done } = await incoming.next()
      if (done) throw new Error('the echo stream ended early')
      got += value.byteLength
    }
    await sending
  }

  for (let i = 0; i < WARMUP_ROUNDS; i++) await round()
  let rounds = 0
  const start = process.hrtime.bigint()
  let elapsed = 0
  while (elapsed < seconds) {
    await round()
    rounds++
    elapsed = Number(process.hrtime.bigint() - start) / 1e9
  }
  process.stdout.write(`${JSON.stringify({ rounds, secondsPerRound: elapsed / rounds })}\n`)
  await stream.close()
  await Promise.race([Promise.all([dialer.stop(), listener.stop()]),
    new Promise((resolve) => setTimeout(resolve, 2000))])
}

main().then(() => process.exit(0), (err) => {
  process.stderr.write(`${err.stack ?? err}\n`)
  process.exit(1)
})
