/*
 * Keeps samples in sorted tables, one table per collector, and changes them under that collector's
 * lock. A declaration validates its names, builds the collector and puts it in a registry; an
 * update then checks the label values, finds or inserts their combination by binary search and
 * writes to its samples by fixed position. A series holds a pointer to a combination's samples, so
 * later updates skip the search. Counter and gauge updates can also trigger, after releasing their
 * lock, a rate-limited refresh of two heap gauges on the start-up thread. The process-wide state
 * is built by the first call of metricsGlobals().
 */
#include "foundation/metrics.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace ravo {

namespace {

// Used for the refresh interval, because this clock does not jump when the system time is set.
int64_t monotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Timestamp wallClock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

// The stamp of an update: the current time only for collectors that print it.
Timestamp updateTime(const Collector& c) {
  return c.sampleTimestamps ? wallClock() : Timestamp{};
}

// Backslash and line feed are escaped so that the help stays on one line and can be read back
// unambiguously: a help text of two lines comes out as one line with a backslash and an n between
// them.
std::string processHelp(std::string_view name, std::string_view help) {
  std::string line = "# HELP ";
  line += name;
  line += ' ';
  for (char c : help) {
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

std::string processType(std::string_view name, std::string_view typ) {
  return "# TYPE " + std::string(name) + " " + std::string(typ) + "\n";
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// "@[b1, b2, ...]" with +Inf as "inf".
std::string bucketText(const std::vector<double>& buckets) {
  std::string text = "@[";
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (i > 0) text += ", ";
    addFloat(text, buckets[i]);
  }
  return text + "]";
}

// Orders NaN above everything, so that a NaN bound can never sit below +Inf.
bool floatGreater(double a, double b) {
  // With bounds {1, NaN}, newHistogram appends +Inf and then finds NaN greater than +Inf, so the
  // list is refused; a plain > would be false for both pairs and let it through.
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a > b;
}

SharedTexts sharedTexts(std::vector<std::string> v) {
  return std::make_shared<const std::vector<std::string>>(std::move(v));
}

// The label values of a combination without values. It is an empty list and not a null pointer
// because collect() and newHistogramMetrics() dereference it.
const SharedTexts& noTexts() {
  static const SharedTexts empty = sharedTexts({});
  return empty;
}

// Whole seconds; the nanoseconds are dropped.
double creationTime() {
  return static_cast<double>(wallClock().seconds);
}

SharedSeq<Metric> newGaugeMetrics(const std::string& name, const SharedTexts& labels,
                                  const SharedTexts& labelValues) {
  return SharedSeq<Metric>({Metric{name, 0, labels, labelValues, {}}});
}

SharedSeq<Metric> newCounterMetrics(const std::string& name, const SharedTexts& labels,
                                    const SharedTexts& labelValues) {
  // The total must stay at index 0, where both forms of incCounter add. The creation time is set
  // here once and no update touches it.
  return SharedSeq<Metric>({Metric{name + "_total", 0, labels, labelValues, {}},
                            Metric{name + "_created", creationTime(), labels, labelValues, {}}});
}

// Reads h.buckets and h.bucketLabels, so both must be set before the first combination is made.
// observeSamples relies on this layout: three fixed samples, then bound b at index 3 + b.
SharedSeq<Metric> newHistogramMetrics(const Histogram& h, const SharedTexts& labelValues) {
  std::vector<Metric> samples;
  samples.reserve(3 + h.buckets.size());
  samples.push_back({h.name + "_sum", 0, h.labels, labelValues, {}});
  samples.push_back({h.name + "_count", 0, h.labels, labelValues, {}});
  samples.push_back({h.name + "_created", creationTime(), h.labels, labelValues, {}});
  for (double bound : h.buckets) {
    // The combination without values still gets one (empty) value per label, so that
    // the bound lands under "le" and not under the first label.
    std::vector<std::string> values(*labelValues);
    values.resize(h.labels->size());
    // Spelled out here because floatText writes infinity as "inf", while the "le" label of the
    // last bucket needs "+Inf".
    values.push_back(std::isinf(bound) && bound > 0 ? "+Inf" : floatText(bound));
    samples.push_back({h.name + "_bucket", 0, h.bucketLabels, sharedTexts(std::move(values)), {}});
  }
  return SharedSeq<Metric>(std::move(samples));
}

// The index of the combination of `values` in the table, made when it is new. The
// caller holds the collector's lock.
template <class MakeSamples>
size_t findOrCreate(SimpleCollector& c, LabelValues values, MakeSamples makeSamples) {
  // The search key borrows the caller's values, so finding an existing combination allocates
  // nothing.
  LabelKey view = LabelKey::view(values);
  // Finds the first key not below the wanted one. With keys {"a"}, {"c"} and the value "b": mid 1
  // gives hi = 1, mid 0 gives lo = 1, and since "c" is not "b" the new key goes in at 1, which
  // keeps the order.
  size_t lo = 0, hi = c.labelKeys.len();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (cmp(c.labelKeys[mid], view) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == c.labelKeys.len() || !(c.labelKeys[lo] == view)) {
    // The caller's values are borrowed for the call, so a new entry needs its own copies. The
    // pointer to them is taken before the key is moved away, and the samples share those same
    // strings.
    LabelKey stored = LabelKey::init(values);
    SharedTexts shared = stored.values();
    c.labelKeys.insert(std::move(stored), lo);
    // Inserted at the same index as the key, since the two tables are matched by position alone.
    c.metrics.insert(makeSamples(shared), lo);
  }
  return lo;
}

// The single combination of an unlabelled collector, there from the start.
void addUnlabelledCombination(SimpleCollector& c, SharedSeq<Metric> samples) {
  std::lock_guard guard(c.lock);
  // An empty key sorts before every other one, and an update without label values searches for
  // exactly this key.
  c.labelKeys.add(LabelKey::init({}));
  c.metrics.add(std::move(samples));
}

// False (after printing) when the update gives label values but not one per label.
bool labelCountMatches(const Collector& c, LabelValues values) {
  // An empty list passes for a labelled collector too: it addresses the combination without
  // values, which findOrCreate makes on first use.
  if (values.empty() || values.size() == c.labels->size()) return true;
  printError("The number of label values doesn't match the number of labels: " + c.name);
  return false;
}

// The caller holds g.lock, as findOrCreate requires.
size_t gaugeCombination(Gauge& g, LabelValues values) {
  return findOrCreate(g, values,
                      [&](const SharedTexts& v) { return newGaugeMetrics(g.name, g.labels, v); });
}

}  // namespace

// ---- float text ----

void addFloat(std::string& out, double v) {
  // Tested before the sign, so a NaN with its sign bit set still prints as "nan".
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss; it prints
  // as "-0.0".
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  if (std::isinf(v)) {
    out += "inf";
    return;
  }
  if (v == 0) {
    out += "0.0";
    return;
  }
  // The shortest round-trip digits come as d.ddde±x; lay them out again.
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back as the same
  // double, at most 17 of them, so both buffers have room to spare.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  char digitBuf[32];
  size_t n = 0;
  for (char c : sci.substr(0, e))
    if (c != '.') digitBuf[n++] = c;
  std::string_view digits(digitBuf, n);
  int exp10 = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign and would leave exp10 at 0.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp10);
  // p is the position of the decimal point counted from the first digit: 12.5 arrives as 1.25e+01,
  // which gives digits "125" and p = 2.
  int p = exp10 + 1;
  int len = static_cast<int>(n);
  // The three fixed layouts: 0.005 has digits "5" and p = -2, so two zeros follow "0."; 12.5 is
  // split after its second digit; 10 has digits "1" and p = 2, so it is padded with one zero and
  // gets ".0". The limits make 1e-7 (p = -6) and 1e16 (p = 17) the outermost powers of ten in
  // fixed form.
  if (p >= -6 && p <= 17) {
    if (p <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-p), '0');
      out += digits;
    } else if (p < len) {
      out += digits.substr(0, static_cast<size_t>(p));
      out += '.';
      out += digits.substr(static_cast<size_t>(p));
    } else {
      out += digits;
      out.append(static_cast<size_t>(p - len), '0');
      out += ".0";
    }
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // The exponent always carries a sign but no padding: p = -7 gives e-8, not e-08.
    out += p - 1 < 0 ? '-' : '+';
    out += std::to_string(std::abs(p - 1));
  }
}

std::string floatText(double v) {
  std::string s;
  addFloat(s, v);
  return s;
}

int64_t currentThreadId() {
  thread_local const int64_t id = static_cast<int64_t>(syscall(SYS_gettid));
  return id;
}

// ---- label keys ----

LabelKey LabelKey::init(LabelValues values) {
  LabelKey k;
  // Copies the texts, so the key may outlive the values it was made from.
  k.stored_ = sharedTexts(std::vector<std::string>(values.begin(), values.end()));
  return k;
}

LabelKey LabelKey::view(LabelValues values) {
  LabelKey k;
  // stored_ stays null, which is what makes len() and at() read the borrowed values; the key must
  // not outlive them.
  k.view_ = values;
  return k;
}

// The sign is reduced to -1, 0 or 1. {"a"} sorts before {"a", "b"}, and {"a", "z"} before {"b"},
// as the first differing value decides before the length does.
int cmp(const LabelKey& a, const LabelKey& b) {
  size_t n = std::min(a.len(), b.len());
  for (size_t i = 0; i < n; ++i) {
    int c = a.at(i).compare(b.at(i));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.len() == b.len()) return 0;
  return a.len() < b.len() ? -1 : 1;
}

// Must be true exactly when cmp gives 0, because findOrCreate searches with cmp and then confirms
// the hit with this.
bool operator==(const LabelKey& a, const LabelKey& b) {
  if (a.len() != b.len()) return false;
  for (size_t i = 0; i < a.len(); ++i)
    if (a.at(i) != b.at(i)) return false;
  return true;
}

// ---- collectors and registry ----

Collector::Collector(std::string name_, std::string help_, std::string typ_,
                     std::vector<std::string> labels_, bool sampleTimestamps_)
    : name(std::move(name_)),
      help(processHelp(name, help_)),
      typ(processType(name, typ_)),
      labels(sharedTexts(std::move(labels_))),
      sampleTimestamps(sampleTimestamps_) {}

// Covers the same fields as operator==, as the registry's hash set requires: equal collectors must
// hash alike. Both fields are const, so the hash cannot change while the collector is in the set.
size_t Collector::hash() const {
  std::hash<std::string_view> h;
  size_t acc = h(name);
  for (const auto& l : *labels) acc ^= h(l) + 0x9e3779b97f4a7c15ULL + (acc << 6) + (acc >> 2);
  return acc;
}

// The order of the labels counts, the type and help do not: a gauge with the name and labels of an
// existing counter is a duplicate, while the same name with other labels is a separate family.
bool Collector::operator==(const Collector& other) const {
  return name == other.name && *labels == *other.labels;
}

// The lock is held during the calls of output, and std::mutex is not recursive, so output must not
// update this collector.
void SimpleCollector::collect(const SampleOutput& output) {
  std::lock_guard guard(lock);
  for (const auto& samples : metrics)
    for (const auto& m : samples) output(m.name, *m.labels, *m.labelValues, m.value, m.timestamp);
}

Registry::Registry() : creationThreadId(currentThreadId()) {}

std::shared_ptr<Registry> newRegistry() {
  return std::make_shared<Registry>();
}

void registerCollector(std::shared_ptr<Collector> collector, Registry& registry) {
  // This is a report and not a refusal: the collector is still registered below.
  if (currentThreadId() != registry.creationThreadId)
    printError(
        "New collectors / metrics must be added from same thread as the registry was created "
        "from: " +
        collector->name);
  std::lock_guard guard(registry.lock);
  // The set refuses a duplicate before the list is touched, so a throw leaves the registry as it
  // was. The set holds bare pointers; the shared pointer added to the list next keeps the
  // collector alive for them.
  if (!registry.members_.insert(collector.get()).second)
    throw RegistrationError("Collector already registered: " + collector->name);
  registry.collectors.push_back(std::move(collector));
}

// The emptiness test comes first so that name[0] is not read from an empty name. Letters are
// compared as ASCII ranges, independent of the locale.
void validateName(std::string_view name) {
  bool good = !name.empty() && (isLetter(name[0]) || name[0] == '_' || name[0] == ':');
  for (char c : name) good = good && (isLetter(c) || isDigit(c) || c == '_' || c == ':');
  if (!good)
    throw ValueError("Invalid name: '" + std::string(name) +
                     "'. It should match the regex: ^[a-zA-Z_:][a-zA-Z0-9_:]*$");
}

// Unlike a metric name, a label may not contain a colon. Checking stops at the first bad label,
// and duplicates within the list are not looked for.
void validateLabels(std::span<const std::string> labels, std::span<const std::string> reserved) {
  for (const auto& label : labels) {
    bool good = !label.empty() && (isLetter(label[0]) || label[0] == '_');
    for (char c : label) good = good && (isLetter(c) || isDigit(c) || c == '_');
    if (!good)
      throw ValueError("Invalid label: '" + label +
                       "'. It should match the regex: '^[a-zA-Z_][a-zA-Z0-9_]*$'.");
    if (label.starts_with("__"))
      throw ValueError("Invalid label: '" + label + "'. It should not start with '__'.");
    if (std::find(reserved.begin(), reserved.end(), label) != reserved.end()) {
      std::string list = "[";
      for (size_t i = 0; i < reserved.size(); ++i) {
        if (i > 0) list += ", ";
        list += "\"" + reserved[i] + "\"";
      }
      throw ValueError("Invalid label: '" + label + "'. It should not be one of: " + list + "].");
    }
  }
}

// Registration comes last, so a name or label that fails validation leaves the registry unchanged.
// The header only declares this template; a further collector type needs its own instantiation in
// the list below to link.
template <class C>
std::shared_ptr<C> newCollector(std::string name, std::string help, std::vector<std::string> labels,
                                Registry& registry, std::string_view typ, bool sampleTimestamps) {
  validateName(name);
  validateLabels(labels, {});
  auto c = std::make_shared<C>(std::move(name), std::move(help), std::string(typ),
                               std::move(labels), sampleTimestamps);
  registerCollector(c, registry);
  return c;
}

template std::shared_ptr<Counter> newCollector<Counter>(std::string, std::string,
                                                        std::vector<std::string>, Registry&,
                                                        std::string_view, bool);
template std::shared_ptr<Gauge> newCollector<Gauge>(std::string, std::string,
                                                    std::vector<std::string>, Registry&,
                                                    std::string_view, bool);
template std::shared_ptr<Histogram> newCollector<Histogram>(std::string, std::string,
                                                            std::vector<std::string>, Registry&,
                                                            std::string_view, bool);
template std::shared_ptr<ProcessInfo> newCollector<ProcessInfo>(std::string, std::string,
                                                                std::vector<std::string>, Registry&,
                                                                std::string_view, bool);
template std::shared_ptr<YemRuntimeInfo> newCollector<YemRuntimeInfo>(std::string, std::string,
                                                                      std::vector<std::string>,
                                                                      Registry&, std::string_view,
                                                                      bool);

std::shared_ptr<Counter> newCounter(std::string name, std::string help,
                                    std::vector<std::string> labels, Registry& registry,
                                    bool sampleTimestamps) {
  // Read now because labels is moved from in the next statement.
  bool unlabelled = labels.empty();
  auto c = newCollector<Counter>(std::move(name), std::move(help), std::move(labels), registry,
                                 "counter", sampleTimestamps);
  if (unlabelled) addUnlabelledCombination(*c, newCounterMetrics(c->name, c->labels, noTexts()));
  return c;
}

std::shared_ptr<Gauge> newGauge(std::string name, std::string help, std::vector<std::string> labels,
                                Registry& registry, bool sampleTimestamps) {
  // As in newCounter, this has to be known before labels is moved.
  bool unlabelled = labels.empty();
  auto g = newCollector<Gauge>(std::move(name), std::move(help), std::move(labels), registry,
                               "gauge", sampleTimestamps);
  if (unlabelled) addUnlabelledCombination(*g, newGaugeMetrics(g->name, g->labels, noTexts()));
  return g;
}

std::shared_ptr<Histogram> newHistogram(std::string name, std::string help,
                                        std::vector<std::string> labels, Registry& registry,
                                        std::span<const double> buckets, bool sampleTimestamps) {
  static const std::string le[] = {"le"};
  // "le" must be refused here, as newCollector checks the labels again but with no reserved names;
  // a user label "le" would clash with the one added to the bucket samples.
  validateLabels(labels, le);
  std::vector<double> bounds(buckets.begin(), buckets.end());
  // {0.1, 1} becomes {0.1, 1, +Inf}. An empty list is left empty so that the size check refuses it
  // instead of accepting a lone +Inf.
  if (!bounds.empty() && !(std::isinf(bounds.back()) && bounds.back() > 0))
    bounds.push_back(std::numeric_limits<double>::infinity());
  // Counted after +Inf is added: {1} passes as two bounds, while {+Inf} alone is refused.
  if (bounds.size() < 2)
    throw ValueError("Invalid buckets list: '" + bucketText(bounds) + "'. At least 2 required.");
  // Only a descending step is refused; equal neighbours pass.
  for (size_t i = 1; i < bounds.size(); ++i)
    if (floatGreater(bounds[i - 1], bounds[i]))
      throw ValueError("Invalid buckets list: '" + bucketText(bounds) + "'. Must be sorted.");
  // A copy, taken while labels still holds its names.
  std::vector<std::string> bucketLabels = labels;
  bucketLabels.push_back("le");
  bool unlabelled = labels.empty();
  auto h = newCollector<Histogram>(std::move(name), std::move(help), std::move(labels), registry,
                                   "histogram", sampleTimestamps);
  {
    // The histogram is already visible in the registry here, so its fields are set under the lock.
    // This has to come before the combination is added, because newHistogramMetrics builds the
    // bucket samples from both fields.
    std::lock_guard guard(h->lock);
    h->buckets = std::move(bounds);
    h->bucketLabels = sharedTexts(std::move(bucketLabels));
  }
  if (unlabelled) addUnlabelledCombination(*h, newHistogramMetrics(*h, noTexts()));
  return h;
}

// ---- updates ----

namespace {

// The index of a combination, made when missing; the caller holds the lock.
size_t counterCombination(Counter& c, LabelValues values) {
  return findOrCreate(c, values,
                      [&](const SharedTexts& v) { return newCounterMetrics(c.name, c.labels, v); });
}

size_t histogramCombination(Histogram& h, LabelValues values) {
  return findOrCreate(h, values, [&](const SharedTexts& v) { return newHistogramMetrics(h, v); });
}

// False (after printing) for a negative increment.
bool counterAmountValid(const Counter& counter, double amount) {
  // Written as >= so that NaN, for which every comparison is false, is refused along with negative
  // amounts. Zero is accepted.
  if (amount >= 0) return true;
  printError("Counter.inc() cannot be used with negative amounts: " + counter.name + "=" +
             floatText(amount));
  return false;
}

void addTo(Metric& m, double amount, Timestamp t) {
  m.value += amount;
  m.timestamp = t;
}

void setTo(Metric& m, double value, Timestamp t) {
  m.value = value;
  m.timestamp = t;
}

// `samples` as made by `newHistogramMetrics`: sum, count, created, buckets.
void observeSamples(const Histogram& h, Metric* samples, double value, Timestamp t) {
  // Sum and count change on every observation, by the value and by 1.
  addTo(samples[0], value, t);
  addTo(samples[1], 1, t);
  // Each bound at or above the value is counted, which makes the buckets cumulative: with bounds
  // {0.1, 1, +Inf} the value 0.5 raises samples 4 and 5 and leaves sample 3 alone. Bounds that are
  // not reached keep their old timestamp as well.
  for (size_t b = 0; b < h.buckets.size(); ++b)
    if (h.buckets[b] >= value) addTo(samples[3 + b], 1, t);
}

}  // namespace

void incCounter(Counter& counter, LabelValues labelValues, double amount) {
  if (!counterAmountValid(counter, amount)) return;
  // The clock is read before the lock is taken, which keeps the locked section short; stamps of
  // competing threads may therefore be stored slightly out of order.
  Timestamp t = updateTime(counter);
  if (labelCountMatches(counter, labelValues)) {
    std::lock_guard guard(counter.lock);
    addTo(counter.metrics[counterCombination(counter, labelValues)][0], amount, t);
  }
  // Reached after a label count mismatch too, but not after a refused amount.
  updateSystemMetrics();
}

void incGauge(Gauge& gauge, LabelValues labelValues, double amount) {
  Timestamp t = updateTime(gauge);
  if (labelCountMatches(gauge, labelValues)) {
    std::lock_guard guard(gauge.lock);
    addTo(gauge.metrics[gaugeCombination(gauge, labelValues)][0], amount, t);
  }
  // Must stay outside the locked block: the refresh locks the heap gauges, and if this gauge were
  // one of them the thread would wait for itself.
  updateSystemMetrics();
}

void setGauge(Gauge& gauge, LabelValues labelValues, double value, bool updateSystemMetrics_) {
  Timestamp t = updateTime(gauge);
  if (labelCountMatches(gauge, labelValues)) {
    std::lock_guard guard(gauge.lock);
    setTo(gauge.metrics[gaugeCombination(gauge, labelValues)][0], value, t);
  }
  // updateThreadMetrics passes false, so setting the heap gauges does not lead back into the
  // refresh.
  if (updateSystemMetrics_) updateSystemMetrics();
}

void observeHistogram(Histogram& histogram, LabelValues labelValues, double value) {
  Timestamp t = updateTime(histogram);
  // Unlike the counter and gauge updates, an observation does not trigger the heap refresh.
  if (!labelCountMatches(histogram, labelValues)) return;
  std::lock_guard guard(histogram.lock);
  size_t i = histogramCombination(histogram, labelValues);
  observeSamples(histogram, &histogram.metrics[i][0], value, t);
}

// ---- series ----

CounterSeries counterSeries(Counter& counter, LabelValues labelValues) {
  if (!labelCountMatches(counter, labelValues)) return {};
  std::lock_guard guard(counter.lock);
  // The pointer outlives the lock because inserting into the outer table moves the inner arrays as
  // objects, and a moved vector keeps its elements where they are. Adding a sample to an existing
  // combination would break this.
  return {&counter, &counter.metrics[counterCombination(counter, labelValues)][0]};
}

GaugeSeries gaugeSeries(Gauge& gauge, LabelValues labelValues) {
  if (!labelCountMatches(gauge, labelValues)) return {};
  std::lock_guard guard(gauge.lock);
  return {&gauge, &gauge.metrics[gaugeCombination(gauge, labelValues)][0]};
}

HistogramSeries histogramSeries(Histogram& histogram, LabelValues labelValues) {
  if (!labelCountMatches(histogram, labelValues)) return {};
  std::lock_guard guard(histogram.lock);
  return {&histogram, &histogram.metrics[histogramCombination(histogram, labelValues)][0]};
}

namespace {

// Runs `apply(samples, stamp)` on a resolved combination, under its lock.
template <class C, class Apply>
void updateSeries(const Series<C>& series, bool refreshSystemMetrics, Apply apply) {
  // A default series has a null collector, so this test must come before collector() is
  // dereferenced.
  if (!series) return;
  Timestamp t = updateTime(*series.collector());
  {
    std::lock_guard guard(series.collector()->lock);
    apply(series.samples(), t);
  }
  // Called after the lock is released, since the refresh may need the lock of the same gauge.
  if (refreshSystemMetrics) updateSystemMetrics();
}

}  // namespace

void incCounter(const CounterSeries& series, double amount) {
  // The series is tested first because the amount check reads the collector's name; an empty
  // series falls through to updateSeries, which ignores it.
  if (series && !counterAmountValid(*series.collector(), amount)) return;
  updateSeries(series, true, [&](Metric* m, Timestamp t) { addTo(*m, amount, t); });
}

void incGauge(const GaugeSeries& series, double amount) {
  updateSeries(series, true, [&](Metric* m, Timestamp t) { addTo(*m, amount, t); });
}

void setGauge(const GaugeSeries& series, double value) {
  updateSeries(series, true, [&](Metric* m, Timestamp t) { setTo(*m, value, t); });
}

void observeHistogram(const HistogramSeries& series, double value) {
  updateSeries(series, false,
               [&](Metric* m, Timestamp t) { observeSamples(*series.collector(), m, value, t); });
}

// ---- errors, signals, runtime memory ----

void printError(std::string_view message) {
  std::string line = "metrics error: ";
  line += message;
  line += '\n';
  // One write, so that lines of several threads do not interleave.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

Result<void, OSErrorCode> tryIgnoreSignalsInThread() {
  sigset_t all;
  // sigfillset reports through errno, whereas pthread_sigmask returns the error number itself; rc
  // holds an error number in both cases.
  int rc = sigfillset(&all) == 0 ? 0 : errno;
  // Threads created by this one afterwards inherit the mask. SIGKILL and SIGSTOP cannot be
  // blocked, and asking for them is not an error.
  if (rc == 0) rc = pthread_sigmask(SIG_BLOCK, &all, nullptr);
  if (rc != 0) return err(OSErrorCode{rc});
  return ok();
}

void ignoreSignalsInThread() {
  auto blocked = tryIgnoreSignalsInThread();
  if (blocked.isErr()) {
    std::printf("%s\n", osErrorMsg(blocked.error()).c_str());
    std::exit(1);
  }
}

void updateSystemMetrics() {
  MetricsGlobals& g = metricsGlobals();
  // systemMetricsLastUpdated has no lock; the thread test keeps other threads from reaching the
  // lines that use it.
  if (!g.systemMetricsAutomaticUpdate || currentThreadId() != g.mainThreadID) return;
  int64_t now = monotonicNanos();
  // With a last refresh at 100 s and an interval of 10 s, a call at 109 s returns and one at 110 s
  // refreshes.
  if (g.systemMetricsLastUpdated + g.systemMetricsUpdateInterval > now) return;
  // Stored before the work, so a refresh that fails also waits a full interval before the next
  // attempt.
  g.systemMetricsLastUpdated = now;
  updateThreadMetrics();
}

void updateThreadMetrics() {
  // Metric updates end up here and must not raise, so a CatchableError is printed instead of
  // passed on.
  try {
    MetricsGlobals& g = metricsGlobals();
    std::string id = std::to_string(currentThreadId());
    // The C library's allocator serves every thread; its figures stand for the heap.
    struct mallinfo2 mi = mallinfo2();
    // arena counts the heap obtained without mmap and hblkhd the blocks mapped separately, so the
    // sum is what the allocator holds. The occupied figure below replaces arena with uordblks, the
    // part in use, and counts mapped blocks in full.
    setGauge(*g.yem_gc_mem_bytes, {id}, static_cast<double>(mi.arena + mi.hblkhd), false);
    setGauge(*g.yem_gc_mem_occupied_bytes, {id}, static_cast<double>(mi.uordblks + mi.hblkhd),
             false);
  } catch (const CatchableError& e) {
    printError(e.msg());
  }
}

namespace {

// The boot time from /proc/stat; 0 when it cannot be read.
double readBootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("btime")) continue;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) return 0;
    // Without a second space the length comes out huge and substr cuts it to the end of the line:
    // "btime 1700000000" gives "1700000000".
    std::string field = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
    double v = 0;
    // Text that is not a number leaves v at 0, the same result as a missing line.
    std::from_chars(field.data(), field.data() + field.size(), v);
    return v;
  }
  return 0;
}

MetricsGlobals startUp() {
  MetricsGlobals g;
  g.defaultRegistry = newRegistry();
  // Every declaration here must be given r: the default argument calls defaultRegistry(), which
  // would re-enter the initialisation of the static in metricsGlobals() while it is still running.
  Registry& r = *g.defaultRegistry;
  g.processInfo =
      newCollector<ProcessInfo>("process_info", "CPU and memory usage", {}, r, "gauge", false);
  g.yemRuntimeInfo =
      newCollector<YemRuntimeInfo>("yem_runtime_info", "Yem runtime info", {}, r, "gauge", false);
  g.mainThreadID = currentThreadId();
  // Counts start-up as a refresh, so the first real one comes a full interval later at the
  // earliest. Until then the two labelled heap gauges have no samples.
  g.systemMetricsLastUpdated = monotonicNanos();
  g.btime = readBootTime();
  g.ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  g.pagesize = static_cast<double>(sysconf(_SC_PAGESIZE));
  g.yem_gc_mem_bytes = newGauge(
      "yem_gc_mem_bytes", "the number of bytes that are owned by a thread's GC", {"thread_id"}, r);
  g.yem_gc_mem_occupied_bytes = newGauge(
      "yem_gc_mem_occupied_bytes",
      "the number of bytes that are owned by a thread's GC and hold data", {"thread_id"}, r);
  return g;
}

}  // namespace

MetricsGlobals& metricsGlobals() {
  // The first caller runs startUp, and its thread becomes both mainThreadID and the registry's
  // creation thread; other threads calling meanwhile wait until it is done.
  static MetricsGlobals globals = startUp();
  return globals;
}

Registry& defaultRegistry() {
  return *metricsGlobals().defaultRegistry;
}

}  // namespace ravo
