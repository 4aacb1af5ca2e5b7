// The round trip the echo benchmarks time: `size` bytes written to an echoing
// peer and read back per iteration, the write and the read in flight together.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "dravent/dravent.h"
#include "foundation/bytes.h"

namespace bench {

template <class Conn>
void echoRounds(benchmark::State& state, Conn conn, size_t size = size_t{1} << 20) {
  ravo::Bytes msg(size, 0x5a), got(size);
  for (auto _ : state) {
    auto w = conn->write(msg);
    auto r = conn->readExactly(got.data(), static_cast<int64_t>(size));
    ravo::waitFor(r);
    ravo::waitFor(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace bench
