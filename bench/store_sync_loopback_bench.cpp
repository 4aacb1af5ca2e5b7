// Store synchronisation between two switches of ours over loopback TCP, Noise
// and yamux, beside the store query protocol doing the same job: node A holds
// 50k messages in the window and node B the same but a clustered gap of 500.
// One reconciliation session from B plus the transfer of what it finds into
// B's archive, beside B asking A's store service for the 500 messages by hash
// (five queries of 100 hashes) and handing each to its archive's intake
// (goal: within 2x). Each reports the bytes that crossed, payloads and
// records only. Archives are SQLite on /dev/shm, B's copied fresh from one
// file for each iteration; log records are off.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "ravo/node/api/store_api.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_store/client.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store/rpc_codec.h"
#include "ravo/ravo_store_sync/codec.h"
#include "ravo/ravo_store_sync/protocols_metrics.h"
#include "ravo/ravo_store_sync/reconciliation.h"
#include "ravo/ravo_store_sync/transfer.h"
#include "tests/ravo/common/loopback_node.h"
#include "tests/ravo/ravo_store_sync/sync_metrics_support.h"

namespace ravo {
namespace {

const PubsubTopic Shard = "/ravo/2/rs/1/0";
// Message i is 60 s plus i times 50 ms older than `Now`, so the oldest, 49,999, is about 2,560 s
// old at start-up. That leaves roughly 1,040 s of running before it is an hour old; raising this
// count or the spacing eats into that margin.
constexpr int Held = 50'000;
constexpr int GapStart = 20'000, GapLength = 500;
// Read once per process, so `messageOf(i)` builds an identical message on each call. The hash
// queries depend on that, because they recompute the hashes of messages written to the files
// earlier.
const node::Timestamp Now = getNowInNanosecondTime();

bool inGap(int i) {
  return i >= GapStart && i < GapStart + GapLength;
}

// The process id keeps two runs at the same time from sharing files.
std::string pathOf(const std::string& name) {
  return "/dev/shm/store_sync_bench_" + std::to_string(getpid()) + "_" + name + ".sqlite3";
}

void removeFile(const std::string& name) {
  // SQLite may leave a write-ahead log and a shared-memory file beside the database. Removing a
  // file that does not exist is no error here.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(pathOf(name) + suffix);
}

// 200-byte payloads, one message every 50 ms, the newest a minute old: all
// inside the hour's window, clear of the newest 20 s.
RavoMessage messageOf(uint32_t i) {
  RavoMessage m;
  m.payload.assign(200, static_cast<uint8_t>(i));
  // The fill byte repeats every 256 messages (1 and 257 both fill with 1), so the index itself
  // goes into the first four bytes to keep payloads distinct.
  std::memcpy(m.payload.data(), &i, sizeof i);
  m.contentTopic = "/bench/1/sync/proto";
  m.timestamp = Now - seconds(60).nanos() - static_cast<node::Timestamp>(i) * 50'000'000;
  return m;
}

// Opens the file as it stands, without clearing it first, since callers prepare its contents
// through `writeArchive` or `copyArchive`.
Rc<ArchiveDriver> openDriver(const std::string& name) {
  return waitFor(newArchiveDriver("sqlite://" + pathOf(name), false, true, 1, {})).value();
}

// A file holding the messages that `keep` selects.
void writeArchive(const std::string& name, bool (*keep)(int)) {
  removeFile(name);
  auto driver = openDriver(name);
  for (int i = 0; i < Held; ++i)
    if (keep(i)) {
      auto m = messageOf(static_cast<uint32_t>(i));
      (void)waitFor(driver->put(computeMessageHash(Shard, m), Shard, m));
    }
  (void)waitFor(driver->close());
}

// The target goes first because `copy_file` throws when the destination exists, and an old log
// must not end up beside a new database. The source has to be closed: "b" is never opened after
// `writeArchive` closes it, just copied.
void copyArchive(const std::string& from, const std::string& to) {
  removeFile(to);
  for (const char* suffix : {"", "-wal", "-shm"})
    if (std::filesystem::exists(pathOf(from) + suffix))
      std::filesystem::copy_file(pathOf(from) + suffix, pathOf(to) + suffix);
}

using Side = testing::LoopbackNode;

// One node's archive and both sync services, mounted on its switch.
struct SyncSide {
  Side node = testing::makeLoopbackNode();
  std::string file;
  Rc<ArchiveDriver> driver;
  Rc<RavoArchive> archive;
  Rc<SyncReconciliation> reconciliation;
  Rc<SyncTransfer> transfer;

  // `mountMore` mounts further protocols before the switch starts.
  explicit SyncSide(std::string name, const std::function<void(SyncSide&)>& mountMore = {})
      : file(std::move(name)) {
    driver = openDriver(file);
    archive = RavoArchive::init(driver, messageValidator(), {}).value();
    // Reconciliation and transfer are given these same four objects, which is how the differences
    // one finds reach the other. Building separate ones for either service would cut that link.
    auto ids = makeRc<SyncIdsQueue>(10'000);
    auto wants = makeRc<AsyncQueue<PeerId>>(1'000);
    auto needs = makeRc<AsyncQueue<std::pair<PeerId, RavoMessageHash>>>(100'000);
    auto wanted = makeRc<WantedSet>();
    Rc<PeerManager> pm = node.pm;
    auto dial = [pm](std::string_view codec) {
      // The codec is copied into a string because the returned function outlives this call, while
      // the view's characters need not.
      return [pm, codec = std::string(codec)](PeerId peer) {
        return pm->dialPeer(std::move(peer), codec);
      };
    };
    SyncReconciliation::Settings settings{{Shard}, {}, seconds(3600), {}, seconds(20)};
    // The first function names no peer, so a session here gets its peer from the explicit
    // `storeSynchronization` call in the benchmark.
    SyncPeers peers{[] { return std::optional<PeerId>{}; }, dial(SyncReconciliationCodec)};
    reconciliation = waitFor(SyncReconciliation::create(settings, archive, peers,
                                                        SyncClock::system(), ids, wants, needs,
                                                        wanted, node.sw->peerInfo->peerId,
                                                        makeRc<ReplyBudget>()));
    SyncTransfer::Links links;
    links.archive = archive;
    links.dial = dial(SyncTransferCodec);
    links.ids = ids;
    links.localWants = wants;
    links.remoteNeeds = needs;
    links.wanted = wanted;
    Rc<SyncReconciliation> r = reconciliation;
    // Holds its own reference to the reconciliation, so the transfer can ask whether an identifier
    // is already in the storage.
    links.stored = [r](const SyncID& id) { return r->contains(id); };
    links.pubsubTopics = {Shard};
    links.monotonicClock = now;
    links.localPeer = node.sw->peerInfo->peerId;
    transfer = SyncTransfer::create(std::move(links));
    node.sw->mount(reconciliation, protocolMatcher(std::string(SyncReconciliationCodec)));
    node.sw->mount(transfer, protocolMatcher(std::string(SyncTransferCodec)));
    if (mountMore) mountMore(*this);
    waitFor(node.sw->start());
    waitFor(reconciliation->startSync());
    waitFor(transfer->startSync());
  }
  ~SyncSide() {
    // Teardown runs from the users down to what they use: the transfer, which calls into the
    // reconciliation, then the reconciliation, the switch, the peer manager, the archive and last
    // its driver. The file stays on disk, because "a" serves both benchmarks; callers remove their
    // own copies.
    waitFor(transfer->stopWait());
    waitFor(reconciliation->stopWait());
    waitFor(node.sw->stop());
    waitFor(node.pm->close());
    waitFor(archive->stopWait());
    (void)waitFor(driver->close());
  }
  void connect(SyncSide& to) {
    waitFor(node.sw->connect(to.node.sw->peerInfo->peerId, to.node.sw->peerInfo->listenAddrs,
                             false));
  }
};

// Both nodes live in this process, so adding up what was sent covers both directions and counts
// each payload once. The counters keep growing, so callers take the difference of two readings.
double syncBytes() {
  double sum = 0;
  for (const char* proto : {"reconciliation", "transfer"})
    sum += testing::sampleOf(totalBytesExchanged(), "total_bytes_exchanged_total", {proto, "sent"});
  return sum;
}

// A's archive, and B's without the gap, written once for the whole run.
struct Files {
  Files() {
    writeArchive("a", [](int) { return true; });
    writeArchive("b", [](int i) { return !inGap(i); });
  }
  ~Files() {
    removeFile("a");
    removeFile("b");
  }
};

// Built on the first call and destroyed at normal exit, which removes the two files. Each
// benchmark calls this before opening "a", and outside its timed loop.
Files& files() {
  static Files f;
  return f;
}

void BM_SyncAndTransferGap(benchmark::State& state) {
  files();
  setLogLevel(LogLevel::NONE);
  SyncSide a("a");
  double bytes = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "b" + std::to_string(round++);
    // A round fills the gap in its archive, so the next one needs a new copy that lacks the 500
    // messages.
    copyArchive("b", name);
    // Held by pointer so that `reset` can tear the node down while the timer is paused, before its
    // file is removed.
    auto b = std::make_unique<SyncSide>(name);
    b->connect(a);
    const double before = syncBytes();
    state.ResumeTiming();
    // The end of the session does not mean the messages have arrived. The loop below waits for the
    // storage to grow from 49,500 to 50,000 identifiers, and is skipped when the session failed,
    // as the count would then not be reached.
    auto session = waitFor(b->reconciliation->storeSynchronization(a.node.sw->peerInfo->peerId));
    // What the session found arrives in B's archive and then its storage.
    while (session.isOk() && b->reconciliation->storage().length() < Held)
      waitFor(sleepAsync(microseconds(100)));
    state.PauseTiming();
    bytes += syncBytes() - before;
    if (session.isErr() || waitFor(b->driver->getMessagesCount()).value() != Held)
      state.SkipWithError("sync incomplete");
    b.reset();
    removeFile(name);
    state.ResumeTiming();
  }
  state.counters["bytes"] = bytes / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SyncAndTransferGap)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RefStoreHashQueries(benchmark::State& state) {
  files();
  setLogLevel(LogLevel::NONE);
  // A runs its sync services here too, with the store service mounted beside them before the
  // switch starts.
  SyncSide a("a", [](SyncSide& side) {
    auto archive = side.archive;
    StoreQueryRequestHandler handler = [archive](StoreQueryRequest r) -> Future<StoreQueryResult> {
      co_return toStoreResult(co_await archive->findMessages(toArchiveQuery(r)));
    };
    side.node.sw->mount(RavoStore::init(side.node.pm, side.node.rng, handler, {}),
                        protocolMatcher(std::string(RavoStoreCodec)));
  });
  auto serverInfo =
      RemotePeerInfo::init(a.node.sw->peerInfo->peerId, a.node.sw->peerInfo->listenAddrs);
  std::vector<RavoMessageHash> gap;
  for (int i = GapStart; i < GapStart + GapLength; ++i)
    gap.push_back(computeMessageHash(Shard, messageOf(static_cast<uint32_t>(i))));
  double bytes = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "q" + std::to_string(round++);
    copyArchive("b", name);
    auto driver = openDriver(name);
    auto archive = RavoArchive::init(driver, messageValidator(), {}).value();
    Side client = testing::makeLoopbackNode();
    waitFor(client.sw->start());
    auto storeClient = RavoStoreClient::init(client.pm, client.rng, 150 * 1024);
    waitFor(client.sw->connect(serverInfo->peerId, serverInfo->addrs, false));
    state.ResumeTiming();
    // Offsets 0, 100, 200, 300 and 400 give five queries. The `min` bounds the last slice should
    // the gap stop being a multiple of 100: with 450 hashes it would take 400 to 450.
    for (size_t at = 0; at < gap.size(); at += 100) {
      StoreQueryRequest r;
      // The intake below needs each entry's message and topic, not just its hash.
      r.includeData = true;
      r.messageHashes.assign(gap.begin() + static_cast<std::ptrdiff_t>(at),
                             gap.begin() + static_cast<std::ptrdiff_t>(std::min(at + 100, gap.size())));
      // As large as the number of hashes asked for, so one page can hold the whole answer and no
      // cursor is followed.
      r.paginationLimit = ok(uint64_t{100});
      bytes += static_cast<double>(encode(r).buffer.size());
      auto page = waitFor(storeClient->query(r, serverInfo));
      if (page.isErr()) {
        state.SkipWithError("query failed");
        // Leaves just the query loop; the cleanup below still runs.
        break;
      }
      bytes += static_cast<double>(encode(page.value()).buffer.size());
      for (const auto& kv : page.value().messages)
        (void)waitFor(archive->syncMessageIngress(kv.messageHash, kv.pubsubTopic.value(),
                                                  kv.message.value()));
    }
    state.PauseTiming();
    if (waitFor(driver->getMessagesCount()).value() != Held) state.SkipWithError("fetch incomplete");
    // The same order as in `~SyncSide`, with the timer paused: network first, then archive and
    // driver, and the file once nothing has it open.
    waitFor(client.sw->stop());
    waitFor(client.pm->close());
    waitFor(archive->stopWait());
    (void)waitFor(driver->close());
    removeFile(name);
    state.ResumeTiming();
  }
  state.counters["bytes"] = bytes / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RefStoreHashQueries)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  // Google Benchmark appends "/iterations:5" to the names because of `Iterations(5)`, so a change
  // to that number must be repeated here for the pair to be found.
  return bench::runAndPrintRatios(argc, argv,
                                  {{"BM_SyncAndTransferGap/iterations:5", "BM_RefStoreHashQueries/iterations:5", "<= 2x"}});
}
