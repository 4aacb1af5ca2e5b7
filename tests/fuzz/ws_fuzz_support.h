// What the WebSocket fuzz targets run a session on: a stream pair whose reader
// hands out the fuzzer's bytes, in pieces so that frames straddle buffer
// hand-overs, and whose writer takes every write at once and keeps its bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "dravent/dravent.h"
#include "dravent/streams/asyncstream.h"
#include "fuzz/http_fuzz_support.h"

namespace ravo::fuzz {

class InputReader : public AsyncStreamReader {
 public:
  std::string input;
};

class KeepingWriter : public AsyncStreamWriter {
 public:
  std::string written;
};

inline Future<void, Raises<>> inputLoop(Rc<AsyncStreamReader> r) {
  auto* s = static_cast<InputReader*>(r.get());
  try {
    for (size_t at = 0; at < s->input.size(); at += 977) {
      co_await upload(s->buffer, reinterpret_cast<const uint8_t*>(s->input.data()) + at,
                      static_cast<int64_t>(std::min<size_t>(977, s->input.size() - at)));
    }
  } catch (const CancelledError&) {
  }
  if (s->state == AsyncStreamState::Running) s->state = AsyncStreamState::Finished;
  s->buffer->forget();
}

inline Future<void, Raises<>> keepLoop(Rc<AsyncStreamWriter> w) {
  auto* k = static_cast<KeepingWriter*>(w.get());
  Rc<WriteQueue> queue = w->queue;
  try {
    for (;;) {
      co_await queue->waitItem();
      while (!queue->empty()) {
        const WriteItem& item = queue->front();
        k->written.append(reinterpret_cast<const char*>(item.data()),
                          static_cast<size_t>(item.size));
        queue->finishFront();
      }
    }
  } catch (const CancelledError&) {
  }
  if (w->state == AsyncStreamState::Running) w->state = AsyncStreamState::Finished;
}

// The pair over `input`; its writer is a `KeepingWriter`.
inline Rc<AsyncStream> inputStream(const uint8_t* data, size_t size) {
  auto reader = makeRc<InputReader>();
  reader->input.assign(reinterpret_cast<const char*>(data), size);
  init(reader, nullptr, &inputLoop);
  auto writer = makeRc<KeepingWriter>();
  auto below = makeRc<AsyncStreamWriter>();
  writer->wsource = below;
  init(writer, below, &keepLoop, 0);
  // Nothing lies below the loop: closing the pair must not reach a stream
  // that was never started.
  writer->wsource = nullptr;
  auto stream = makeRc<AsyncStream>();
  stream->reader = reader;
  stream->writer = writer;
  return stream;
}

// The bytes written to a pair `inputStream` made.
inline const std::string& writtenTo(const Rc<AsyncStream>& stream) {
  return static_cast<KeepingWriter*>(stream->writer.get())->written;
}

}  // namespace ravo::fuzz
