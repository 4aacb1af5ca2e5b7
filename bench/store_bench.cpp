// The store query protocol against what it is made of:
// - a page of 20 and of 100 rows asked through the client of one switch of
//   ours from the service of another over loopback TCP, Noise and yamux, from
//   a SQLite archive of 10^4 messages, beside the same archive query run
//   directly plus one echo of the encoded page on a new stream of the same
//   connection (goal: within 1.3x);
// - decoding a response of 100 entries with 1 KiB payloads beside a copy of its
//   bytes (printed), and beside a copy of the records it decodes to (goal:
//   within 2.5x). The records are the floor: each entry owns its payload and its
//   content topic, two allocations that a copy of the records makes too, and
//   that copy alone is 6x the bytes' (the 1 KiB payloads miss the allocator's
//   per-thread cache, and malloc and free are half of the decode's
//   instructions);
// - resuming 10^5 messages from such a peer into an empty SQLite archive,
//   beside the bare client paging through the same messages plus the archive
//   taking each of them in (goal: within 1.2x);
// - the service building the page a query of 100 messages of 1 MB gets, and
//   all the pages that carry the 100 one after another (each query going on
//   from the cursor of the one before), without the network: their time,
//   and the most the heap and the process held above their start meanwhile
//   (printed as counters; the page is cut at `StorePageBytes`, so the heap's
//   peak is about a page whatever the messages).
// Archives live on /dev/shm; log records are off.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/ratio_reporter.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/ravo_switch.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_store/client.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store/resume.h"
#include "ravo/ravo_store/rpc_codec.h"
#include "tests/libp2p/echo_protocol.h"
#include "tests/ravo/common/loopback_node.h"

namespace ravo {
namespace {

const PubsubTopic Shard = "/ravo/2/rs/1/0";
constexpr node::Timestamp Now = 1'800'000'000'000'000'000;
constexpr int64_t MaxMessageSize = 150 * 1024;

std::string pathOf(const std::string& name) {
  return "/dev/shm/store_bench_" + std::to_string(getpid()) + "_" + name + ".sqlite3";
}

void removeFile(const std::string& name) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(pathOf(name) + suffix);
}

std::string freshFile(const std::string& name) {
  removeFile(name);
  return pathOf(name);
}

RavoMessage messageOf(uint32_t i, size_t payload) {
  RavoMessage m;
  m.payload.assign(payload, static_cast<uint8_t>(i));
  std::memcpy(m.payload.data(), &i, std::min(payload, sizeof i));
  m.contentTopic = "/bench/1/store/proto";
  // One message a 100 ms over the range, newest at `Now`.
  m.timestamp = Now - static_cast<node::Timestamp>(i) * 100'000'000;
  return m;
}

Rc<ArchiveDriver> sqliteDriver(const std::string& name) {
  auto made = waitFor(newArchiveDriver("sqlite://" + freshFile(name), false, true, 1, {}));
  return made.value();
}

using Side = testing::LoopbackNode;

// A store node with `n` messages of `payload` bytes, and a client node
// connected to it.
struct Pair {
  Side server, client;
  Rc<ArchiveDriver> driver;
  Rc<RavoArchive> archive;
  Rc<RavoStoreClient> storeClient;
  Rc<RemotePeerInfo> serverInfo;

  Pair(int n, size_t payload) {
    driver = sqliteDriver("server");
    for (int i = 0; i < n; ++i) {
      auto m = messageOf(static_cast<uint32_t>(i), payload);
      (void)waitFor(driver->put(computeMessageHash(Shard, m), Shard, m));
    }
    archive = RavoArchive::init(driver, messageValidator(), {}).value();
    server = testing::makeLoopbackNode();
    client = testing::makeLoopbackNode();
    auto a = archive;
    StoreQueryRequestHandler handler = [a](StoreQueryRequest r) -> Future<StoreQueryResult> {
      co_return toStoreResult(co_await a->findMessages(toArchiveQuery(r)));
    };
    server.sw->mount(RavoStore::init(server.pm, server.rng, handler, {}),
                     protocolMatcher(std::string(RavoStoreCodec)));
    server.sw->mount(makeRc<testing::EchoProtocol>());
    waitFor(server.sw->start());
    waitFor(client.sw->start());
    serverInfo =
        RemotePeerInfo::init(server.sw->peerInfo->peerId, server.sw->peerInfo->listenAddrs);
    storeClient = RavoStoreClient::init(client.pm, client.rng, MaxMessageSize);
    // The connection is made once; every query opens a stream on it.
    waitFor(client.sw->connect(serverInfo->peerId, serverInfo->addrs, false));
  }
  ~Pair() {
    waitFor(client.sw->stop());
    waitFor(server.sw->stop());
    waitFor(client.pm->close());
    waitFor(server.pm->close());
    waitFor(archive->stopWait());
    (void)waitFor(driver->close());
    removeFile("server");
  }
};

StoreQueryRequest pageRequest(int64_t rows) {
  StoreQueryRequest r;
  r.includeData = true;
  r.paginationForward = PagingDirection::BACKWARD;
  r.paginationLimit = ok(static_cast<uint64_t>(rows));
  return r;
}

void BM_PageOverTheNetwork(benchmark::State& state) {
  Pair pair(10'000, 200);
  auto r = pageRequest(state.range(0));
  for (auto _ : state) {
    auto answer = waitFor(pair.storeClient->query(r, pair.serverInfo));
    if (answer.isErr() || answer.value().messages.size() != static_cast<size_t>(state.range(0)))
      state.SkipWithError("page failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PageOverTheNetwork)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);

// The same query run on the archive, then its encoded page echoed once on a
// new stream of the same connection.
void BM_QueryPlusEcho(benchmark::State& state) {
  Pair pair(10'000, 200);
  auto r = pageRequest(state.range(0));
  for (auto _ : state) {
    auto page = toStoreResult(waitFor(pair.archive->findMessages(toArchiveQuery(r))));
    Bytes bytes = encode(page.value()).buffer;
    auto stream = waitFor(pair.client.sw->dial(pair.serverInfo->peerId, pair.serverInfo->addrs,
                                               std::string(testing::EchoCodec)));
    Bytes back(bytes.size());
    waitFor(stream->write(bytes));
    waitFor(stream->readExactly(back.data(), static_cast<int64_t>(back.size())));
    waitFor(stream->close());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_QueryPlusEcho)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);

Bytes fullResponse() {
  StoreQueryResponse r;
  r.requestId = "0123456789abcdef0123";
  r.statusCode = 200;
  r.statusDesc = "OK";
  for (uint32_t i = 0; i < 100; ++i) {
    auto m = messageOf(i, 1024);
    r.messages.push_back({computeMessageHash(Shard, m), ok(m), ok(Shard)});
  }
  r.paginationCursor = ok(r.messages.back().messageHash);
  return encode(r).buffer;
}

void BM_DecodeResponse(benchmark::State& state) {
  Bytes bytes = fullResponse();
  for (auto _ : state) {
    auto decoded = decodeStoreQueryResponse(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeResponse);

// What any decoder into these records must do at least: a copy of the decoded
// page, one allocation for each payload and each content topic and nothing
// parsed.
void BM_CopyDecodedEntries(benchmark::State& state) {
  Bytes bytes = fullResponse();
  auto page = decodeStoreQueryResponse(bytes).value();
  for (auto _ : state) {
    std::vector<RavoMessageKeyValue> copy(page.messages);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CopyDecodedEntries);

void BM_CopyResponseBytes(benchmark::State& state) {
  Bytes bytes = fullResponse();
  for (auto _ : state) {
    Bytes copy(bytes);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CopyResponseBytes);

// The process's resident high-water mark, reset to what it holds now.
void resetResidentPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
int64_t residentPeak() {
  std::ifstream status("/proc/self/status");
  std::string key;
  int64_t kib = 0;
  while (status >> key)
    if (key == "VmHWM:" && status >> kib) break;
  return kib * 1024;
}

// The encoding a store's handling built, whether it comes framed or not.
[[maybe_unused]] Bytes payloadOf(std::pair<Bytes, std::string> built) {
  return std::move(built.first);
}
[[maybe_unused]] Bytes payloadOf(Opt<std::pair<Bytes, std::string>> built) {
  if (built.isErr()) return {};
  Bytes frame = std::move(built.value().first);
  size_t prefix = 0;
  while (prefix < frame.size() && (frame[prefix] & 0x80) != 0) ++prefix;
  frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(prefix + 1));
  return frame;
}

constexpr int LargeMessages = 100;
constexpr size_t LargePayload = 1'000'000;

void BM_BuildLargePage(benchmark::State& state) {
  const bool all = state.range(0) == 1;
  auto driver = sqliteDriver("large");
  for (int i = 0; i < LargeMessages; ++i) {
    auto m = messageOf(static_cast<uint32_t>(i), LargePayload);
    (void)waitFor(driver->put(computeMessageHash(Shard, m), Shard, m));
  }
  auto archive = RavoArchive::init(driver, messageValidator(), {}).value();
  auto side = testing::makeLoopbackNode();
  StoreQueryRequestHandler handler = [archive](StoreQueryRequest r) -> Future<StoreQueryResult> {
    co_return toStoreResult(co_await archive->findMessages(toArchiveQuery(r)));
  };
  auto store = RavoStore::init(side.pm, side.rng, handler, {}, 1024 * 1024);
  const PeerId peer = side.sw->peerInfo->peerId;
  int64_t heapPeak = 0, residentMost = 0;
  size_t pages = 0, messages = 0;
  for (auto _ : state) {
    heapPeak = residentMost = 0;
    pages = messages = 0;
    auto r = pageRequest(LargeMessages);
    r.paginationForward = PagingDirection::FORWARD;
    do {
      const int64_t heapStart = bench::liveBytes();
      bench::resetPeak();
      resetResidentPeak();
      const int64_t residentStart = residentPeak();
      Bytes page =
          payloadOf(waitFor(store->handleQueryRequest(peer, "/ip4/127.0.0.1", encode(r).buffer)));
      heapPeak = std::max(heapPeak, bench::peakBytes() - heapStart);
      residentMost = std::max(residentMost, residentPeak() - residentStart);
      auto decoded = decodeStoreQueryResponse(page);
      if (decoded.isErr() || decoded.value().messages.empty()) {
        state.SkipWithError("page failed");
        break;
      }
      ++pages;
      messages += decoded.value().messages.size();
      r.paginationCursor = decoded.value().paginationCursor;
    } while (all && r.paginationCursor.isOk());
    if (all && messages != LargeMessages) state.SkipWithError("pages incomplete");
  }
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["peak_heap_MiB"] = static_cast<double>(heapPeak) / (1 << 20);
  state.counters["peak_resident_MiB"] = static_cast<double>(residentMost) / (1 << 20);
  store->peerManager = nullptr;
  waitFor(side.pm->close());
  waitFor(archive->stopWait());
  (void)waitFor(driver->close());
  removeFile("large");
}
BENCHMARK(BM_BuildLargePage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int ResumeMessages = 100'000;

// The resume's transfer of the whole range into an empty archive.
void BM_Resume(benchmark::State& state) {
  Pair pair(ResumeMessages, 200);
  pair.client.pm->addServicePeer(pair.serverInfo, std::string(RavoStoreCodec));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "resume" + std::to_string(round++);
    auto driver = sqliteDriver(name);
    auto archive = RavoArchive::init(driver, messageValidator(), {}).value();
    auto resume =
        StoreResume::init(pair.client.pm, archive, pair.storeClient, freshFile("lastonline"), [] {
          return Now;
        }).value();
    state.ResumeTiming();
    auto done = waitFor(resume->startStoreResume(Now - ResumeLookBack, pair.serverInfo));
    state.PauseTiming();
    if (done.isErr() || waitFor(driver->getMessagesCount()).value() != ResumeMessages)
      state.SkipWithError("resume incomplete");
    waitFor(resume->stopWait());
    waitFor(archive->stopWait());
    (void)waitFor(driver->close());
    removeFile(name);
    removeFile("lastonline");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ResumeMessages);
}
BENCHMARK(BM_Resume)->Unit(benchmark::kMillisecond)->Iterations(3);

// The client paging through the same range, each message handed to the
// archive's intake.
void BM_ClientPagingPlusInserts(benchmark::State& state) {
  Pair pair(ResumeMessages, 200);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "bare" + std::to_string(round++);
    auto driver = sqliteDriver(name);
    auto archive = RavoArchive::init(driver, messageValidator(), {}).value();
    state.ResumeTiming();
    StoreQueryRequest r;
    r.includeData = true;
    r.startTime = ok(Now - ResumeLookBack);
    r.endTime = ok(Now);
    r.paginationLimit = ok(ResumePageSize);
    while (true) {
      auto page = waitFor(pair.storeClient->query(r, pair.serverInfo));
      if (page.isErr()) {
        state.SkipWithError("page failed");
        break;
      }
      for (const auto& kv : page.value().messages)
        (void)waitFor(archive->syncMessageIngress(kv.messageHash, kv.pubsubTopic.value(),
                                                  kv.message.value()));
      r.paginationCursor = page.value().paginationCursor;
      if (!r.paginationCursor.isOk()) break;
    }
    state.PauseTiming();
    if (waitFor(driver->getMessagesCount()).value() != ResumeMessages)
      state.SkipWithError("paging incomplete");
    waitFor(archive->stopWait());
    (void)waitFor(driver->close());
    removeFile(name);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ResumeMessages);
}
BENCHMARK(BM_ClientPagingPlusInserts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_PageOverTheNetwork/20", "BM_QueryPlusEcho/20", "1.3"},
       {"BM_PageOverTheNetwork/100", "BM_QueryPlusEcho/100", "1.3"},
       {"BM_DecodeResponse", "BM_CopyResponseBytes", "none, printed: the records' own allocations"},
       {"BM_DecodeResponse", "BM_CopyDecodedEntries", "2.5"},
       {"BM_Resume/iterations:3", "BM_ClientPagingPlusInserts/iterations:3", "1.2"}});
}
