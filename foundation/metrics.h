// The metrics registry: counters, gauges and histograms, optionally split by label
// values, plus the built-in process and runtime collectors. Modules declare their
// metrics once, at start-up, in `defaultRegistry()`, and update them while the node
// runs; foundation/metrics_exposition renders a registry as Prometheus text.
//
// Threads: a `Registry` and its collectors are shared by all threads. The registry
// lock guards the collector set; each collector's lock guards its sample table.
// Registry lock first, then collector lock (rendering takes them in that order);
// updates take only the lock of the collector they change, one at a time. Collectors
// live as long as their registry; the default registry lives until the process ends.
//
// Two rules: declaring a metric wrongly (bad name, label or buckets, a duplicate)
// raises at start-up; using one wrongly at run time (wrong number of label values,
// a negative counter increment) prints "metrics error: ..." on standard error and
// skips the update, because a metric must never take the node down.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/errors.h"
#include "foundation/results.h"

namespace ravo {

RAVO_ERROR_CLASS(RegistrationError, CatchableError);

// A wall-clock time since the Unix epoch; all zero means "no timestamp".
struct Timestamp {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// An immutable text array that several samples share (label names, label values).
using SharedTexts = std::shared_ptr<const std::vector<std::string>>;

// A growable array of the sample tables. Nothing is ever removed; growth goes to at
// least 64 elements and then by half the length, so appends and inserts are
// amortised. An index outside the array is a defect.
template <class T>
class SharedSeq {
 public:
  SharedSeq() = default;
  // An array holding exactly `items` (sample lists are built once at their size).
  explicit SharedSeq(std::vector<T> items) : items_(std::move(items)) {}

  size_t len() const { return items_.size(); }
  T& operator[](size_t i) {
    checkIndex(i, items_.size());
    return items_[i];
  }
  const T& operator[](size_t i) const {
    checkIndex(i, items_.size());
    return items_[i];
  }
  void add(T v) {
    makeRoom();
    items_.push_back(std::move(v));
  }
  void insert(T v, size_t pos) {
    checkIndex(pos, items_.size() + 1);
    makeRoom();
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(v));
  }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

 private:
  static void checkIndex(size_t i, size_t bound) {
    if (i >= bound) [[unlikely]]
      raiseDefect("IndexDefect", "index " + std::to_string(i) + " not in 0 .. " +
                                     std::to_string(static_cast<int64_t>(bound) - 1));
  }
  void makeRoom() {
    size_t n = items_.size();
    if (n == items_.capacity()) items_.reserve(std::max<size_t>(64, n + n / 2));
  }
  std::vector<T> items_;
};

// One sample: its full name (family name plus "_total", "_bucket", ...), its value,
// label names and values (shared by the samples of one label combination) and time.
struct Metric {
  std::string name;
  double value = 0;
  SharedTexts labels;
  SharedTexts labelValues;
  Timestamp timestamp;
};

// The label values of one update, one per label name in declaration order, or none.
// Borrowed for the duration of the call: `incCounter(c, {"peer", "in"})`.
class LabelValues {
 public:
  LabelValues() = default;
  LabelValues(std::initializer_list<std::string_view> v) : v_(v.begin(), v.size()) {}
  LabelValues(std::span<const std::string_view> v) : v_(v) {}
  LabelValues(const std::vector<std::string_view>& v) : v_(v) {}
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  std::string_view operator[](size_t i) const { return v_[i]; }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }

 private:
  std::span<const std::string_view> v_;
};

// The sort key of a label combination. The stored form owns copies of the values
// (and shares them with the combination's samples); the view form borrows the
// caller's values so that updating an existing combination copies nothing.
class LabelKey {
 public:
  static LabelKey init(LabelValues values);
  static LabelKey view(LabelValues values);
  size_t len() const { return stored_ ? stored_->size() : view_.size(); }
  std::string_view at(size_t i) const { return stored_ ? (*stored_)[i] : view_[i]; }
  // The stored copies (null for a view).
  const SharedTexts& values() const { return stored_; }

 private:
  SharedTexts stored_;
  LabelValues view_;
};
// Value by value over the shorter length, byte-wise; a proper prefix is smaller.
int cmp(const LabelKey& a, const LabelKey& b);
bool operator==(const LabelKey& a, const LabelKey& b);

// Receives one sample at a time from `Collector::collect`.
using SampleOutput = std::function<void(
    std::string_view name, std::span<const std::string> labelNames,
    std::span<const std::string> labelValues, double value, Timestamp timestamp)>;

// A metric family. Its identity inside a registry is its name and label names.
class Collector {
 public:
  Collector(std::string name, std::string help, std::string typ, std::vector<std::string> labels,
            bool sampleTimestamps);
  virtual ~Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  size_t hash() const;
  bool operator==(const Collector& other) const;
  // Reports every sample of the family to `output`.
  virtual void collect(const SampleOutput& output) = 0;

  std::mutex lock;
  const std::string name;
  // The rendered "# HELP name escaped-help\n" line, made once at construction.
  const std::string help;
  // The rendered "# TYPE name type-word\n" line.
  const std::string typ;
  const SharedTexts labels;
  // When true every update stamps its samples with the wall-clock time and the text
  // output carries it.
  const bool sampleTimestamps;
};

// A collector that keeps a table of samples per label combination.
class SimpleCollector : public Collector {
 public:
  using Collector::Collector;
  void collect(const SampleOutput& output) override;

  // The sample table, guarded by `lock` (an insert may move the arrays, so any reader
  // holds it while walking). Combination i has the key `labelKeys[i]` and the samples
  // `metrics[i]`; keys are kept in ascending `cmp` order, which is the report order.
  SharedSeq<LabelKey> labelKeys;
  SharedSeq<SharedSeq<Metric>> metrics;
};

// Per combination: name + "_total", name + "_created".
class Counter : public SimpleCollector {
 public:
  using SimpleCollector::SimpleCollector;
};

// Per combination: name.
class Gauge : public SimpleCollector {
 public:
  using SimpleCollector::SimpleCollector;
};

// Per combination: name + "_sum", "_count", "_created", then one "_bucket" per bound,
// with the extra label "le". Bucket counts are cumulative.
class Histogram : public SimpleCollector {
 public:
  using SimpleCollector::SimpleCollector;
  // Upper bounds, ascending, ending with +Inf.
  std::vector<double> buckets;
  // `labels` followed by "le": the label names of the bucket samples.
  SharedTexts bucketLabels;
};

// The built-in process collector ("process_info"): memory, CPU time and descriptors of
// this process, read from /proc on every rendering.
class ProcessInfo : public Gauge {
 public:
  using Gauge::Gauge;
  void collect(const SampleOutput& output) override;
};

// The built-in runtime collector ("yem_runtime_info"); it reports no sample.
class YemRuntimeInfo : public Collector {
 public:
  using Collector::Collector;
  void collect(const SampleOutput& output) override;
};

// An insertion-ordered set of collectors.
class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Guards `collectors` and `members`.
  std::mutex lock;
  // In registration order.
  std::vector<std::shared_ptr<Collector>> collectors;
  // The OS thread id of the thread that made the registry.
  const int64_t creationThreadId;

 private:
  struct Hash {
    size_t operator()(const Collector* c) const { return c->hash(); }
  };
  struct Eq {
    bool operator()(const Collector* a, const Collector* b) const { return *a == *b; }
  };
  std::unordered_set<const Collector*, Hash, Eq> members_;
  friend void registerCollector(std::shared_ptr<Collector> collector, Registry& registry);
};

std::shared_ptr<Registry> newRegistry();
// Adds a collector at the end; `RegistrationError` when one with the same name and
// label names is there already.
void registerCollector(std::shared_ptr<Collector> collector, Registry& registry);

// The process-wide registry every declaration of the program uses. The first call
// runs the module start-up (see `MetricsGlobals`), on the thread that starts the
// library.
Registry& defaultRegistry();

inline constexpr std::array<double, 15> defaultHistogramBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.075,
    0.1,   0.25, 0.5,   0.75, 1.0,
    2.5,   5.0,  7.5,   10.0, std::numeric_limits<double>::infinity()};

// `ValueError` "Invalid name: '...'. It should match the regex: ..." for a bad name.
void validateName(std::string_view name);
// `ValueError` for the first label name that is malformed, starts with "__" or is one
// of `reserved`.
void validateLabels(std::span<const std::string> labels, std::span<const std::string> reserved);

// Validates, builds and registers a collector of type C (the constructor behind the
// declarations below and behind the two built-in collectors).
template <class C>
std::shared_ptr<C> newCollector(std::string name, std::string help, std::vector<std::string> labels,
                                Registry& registry, std::string_view typ, bool sampleTimestamps);

// Declarations. An unlabelled metric has its zero samples from the start; a labelled
// one has no sample until its first update.
std::shared_ptr<Counter> newCounter(std::string name, std::string help,
                                    std::vector<std::string> labels = {},
                                    Registry& registry = defaultRegistry(),
                                    bool sampleTimestamps = false);
std::shared_ptr<Gauge> newGauge(std::string name, std::string help,
                                std::vector<std::string> labels = {},
                                Registry& registry = defaultRegistry(),
                                bool sampleTimestamps = false);
std::shared_ptr<Histogram> newHistogram(std::string name, std::string help,
                                        std::vector<std::string> labels = {},
                                        Registry& registry = defaultRegistry(),
                                        std::span<const double> buckets = defaultHistogramBuckets,
                                        bool sampleTimestamps = false);

// Runs a module's metric declarations while the program or the library loads,
// on the loading thread, which is also the one that makes the default
// registry. A declaration left to first use would run on some node's own
// thread and be reported as registered from the wrong one. One per module
// file, at its end: `const DeclareAtLoad declared{[] { someCounter(); }};`.
struct DeclareAtLoad {
  explicit DeclareAtLoad(void (*declare)()) { declare(); }
};

// Updates, from any thread; they never raise. `labelValues` holds one value per label
// name, or none (the combination without values).
void incCounter(Counter& counter, LabelValues labelValues = {}, double amount = 1);
void incGauge(Gauge& gauge, LabelValues labelValues = {}, double amount = 1);
// `updateSystemMetrics` is false only for the runtime-memory refresh itself.
void setGauge(Gauge& gauge, LabelValues labelValues, double value, bool updateSystemMetrics = true);
void observeHistogram(Histogram& histogram, LabelValues labelValues, double value);

// One label combination of a collector, looked up (and made when missing) once, for
// code that updates the same combination often: an update through it takes the
// collector's lock but does no label lookup. It stays valid as long as its
// collector, which never drops a combination nor moves a combination's samples. A
// default one, or one made with the wrong number of label values (after the
// printed error), updates nothing. Copyable; use it from any thread.
template <class C>
class Series {
 public:
  Series() = default;
  explicit operator bool() const { return samples_ != nullptr; }
  C* collector() const { return collector_; }
  // The combination's first sample, the others following it; written only
  // under the collector's lock.
  Metric* samples() const { return samples_; }

 private:
  Series(C* collector, Metric* samples) : collector_(collector), samples_(samples) {}
  C* collector_ = nullptr;
  Metric* samples_ = nullptr;

  friend Series<Counter> counterSeries(Counter&, LabelValues);
  friend Series<Gauge> gaugeSeries(Gauge&, LabelValues);
  friend Series<Histogram> histogramSeries(Histogram&, LabelValues);
};
using CounterSeries = Series<Counter>;
using GaugeSeries = Series<Gauge>;
using HistogramSeries = Series<Histogram>;

CounterSeries counterSeries(Counter& counter, LabelValues labelValues);
GaugeSeries gaugeSeries(Gauge& gauge, LabelValues labelValues);
HistogramSeries histogramSeries(Histogram& histogram, LabelValues labelValues);
// The updates above, on a resolved combination.
void incCounter(const CounterSeries& series, double amount = 1);
void incGauge(const GaugeSeries& series, double amount = 1);
void setGauge(const GaugeSeries& series, double value);
void observeHistogram(const HistogramSeries& series, double value);

// Writes "metrics error: " + message and a line feed to standard error; a failed write
// is swallowed.
void printError(std::string_view message);

// Blocks every signal in the calling thread (for threads that must never take the
// process's signals); a failure prints the system's text on standard output and
// exits with status 1.
void ignoreSignalsInThread();
// The same, giving the failure back instead: for the library's own threads,
// which must never end the host process.
Result<void, OSErrorCode> tryIgnoreSignalsInThread();

// The runtime-memory refresh: at most once per `systemMetricsUpdateInterval`, and only
// on the thread that ran the module start-up, sets the two heap gauges for that thread.
void updateSystemMetrics();
void updateThreadMetrics();

// Process-wide state of the module start-up.
struct MetricsGlobals {
  std::shared_ptr<Registry> defaultRegistry;
  std::shared_ptr<ProcessInfo> processInfo;
  std::shared_ptr<YemRuntimeInfo> yemRuntimeInfo;
  // The heap of a thread, in bytes, by "thread_id".
  std::shared_ptr<Gauge> yem_gc_mem_bytes;
  // The bytes of that heap that hold live data.
  std::shared_ptr<Gauge> yem_gc_mem_occupied_bytes;
  int64_t mainThreadID = 0;
  bool systemMetricsAutomaticUpdate = true;
  int64_t systemMetricsUpdateInterval = 10'000'000'000;  // nanoseconds
  // Monotonic nanoseconds; touched only by the thread `mainThreadID`.
  int64_t systemMetricsLastUpdated = 0;
  // Written once at start-up, read by the process collector: boot time in Unix
  // seconds (0 when /proc/stat could not be read), clock ticks per second, page size.
  double btime = 0;
  double ticks = 0;
  double pagesize = 0;
};
MetricsGlobals& metricsGlobals();

// The float text form of samples, bucket bounds and messages: the shortest digits that
// read back as the same double, in fixed notation for decimal exponents -6 to 17 and
// scientific notation otherwise (0.005, 10.0, 1e+17, 1e-8, nan, inf).
std::string floatText(double v);
void addFloat(std::string& out, double v);

// The OS thread id (gettid) of the calling thread, read once per thread.
int64_t currentThreadId();

}  // namespace ravo
