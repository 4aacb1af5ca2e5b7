// Some of libp2p's dependencies are published for Node 22 (npm warns about
// their engines field), which has Promise.withResolvers; Node 20 does not.
// Import this module before any of theirs: ES modules are evaluated in import
// order, so the method exists by the time their code runs.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve
    let reject
    const promise = new this((res, rej) => {
      resolve = res
      reject = rej
    })
    return { promise, resolve, reject }
  }
}
