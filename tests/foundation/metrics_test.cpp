/*
 * Checks the collectors and registries behind the exposition text: how declarations are accepted
 * or refused, how updates land in the sample table, and how both behave across threads. Tests
 * update through label values or through a series resolved once, then read back through collect as
 * short "name{values} value" lines or straight from the metrics table. A refused declaration
 * throws and is read through errorOf, while a refused update prints to stderr and leaves the
 * samples as they were.
 */
#include "foundation/metrics.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <thread>

namespace ravo {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Gives "Name: message" for a CatchableError and "" when f returns normally, so "" in a table of
// cases means accepted. Exceptions of other types aren't caught here and fail the test.
std::string errorOf(auto&& f) {
  try {
    f();
  } catch (const CatchableError& e) {
    return std::string(e.name()) + ": " + e.what();
  }
  return "";
}

// The samples of a collector as "name{v1,v2} value" lines.
std::vector<std::string> samplesOf(Collector& c) {
  std::vector<std::string> out;
  c.collect([&](std::string_view name, std::span<const std::string>,
                std::span<const std::string> values, double value, Timestamp) {
    std::string line(name);
    line += "{";
    // Separators depend on position, so an empty value stays visible: {"a", ""} gives "a," and
    // differs from {"a"}.
    for (size_t i = 0; i < values.size(); ++i) line += (i ? "," : "") + values[i];
    out.push_back(line + "} " + floatText(value));
  });
  return out;
}

// The samples without the "_created" ones, whose values are clock readings.
std::vector<std::string> stableSamplesOf(Collector& c) {
  auto all = samplesOf(c);
  std::erase_if(all, [](const std::string& s) { return s.find("_created{") != std::string::npos; });
  return all;
}

TEST(MetricsFloatText, Layout) {
  // The cases straddle the change to exponent form: 1e-7 and 1e16 are written out, 1e-8 and 1e17
  // are not. The digits have to read back as the same double, which takes seventeen of them for
  // 0.1 + 0.2.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {10.0, "10.0"},
      {2.5, "2.5"},
      {123.456, "123.456"},
      {0.005, "0.005"},
      {0.3, "0.3"},
      {1700000000.0, "1700000000.0"},
      {1e16, "10000000000000000.0"},
      {1e17, "1e+17"},
      {2.5e20, "2.5e+20"},
      {1e-7, "0.0000001"},
      {1e-8, "1e-8"},
      {1.5e-300, "1.5e-300"},
      {-2.5e-10, "-2.5e-10"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compared as text, since -0.0 equals 0.0 as a number and nan doesn't equal itself.
    EXPECT_EQ(floatText(c.v), c.text);
  }
}

TEST(MetricsDeclaration, RefusedAndAccepted) {
  auto registry = newRegistry();
  Registry& r = *registry;
  const std::string nameRegex = "'. It should match the regex: ^[a-zA-Z_:][a-zA-Z0-9_:]*$";
  const std::string labelRegex = "'. It should match the regex: '^[a-zA-Z_][a-zA-Z0-9_]*$'.";
  // The cases share one registry, so the accepted ones need names that differ. The regex strings
  // above start with the quote that closes the refused name.
  struct Case {
    const char* what;
    std::function<void()> declare;
    std::string error;
  } cases[] = {
      {"empty name", [&] { newGauge("", "h", {}, r); }, "ValueError: Invalid name: '" + nameRegex},
      {"digit first", [&] { newGauge("1a", "h", {}, r); },
       "ValueError: Invalid name: '1a" + nameRegex},
      {"dash", [&] { newCounter("a-b", "h", {}, r); },
       "ValueError: Invalid name: 'a-b" + nameRegex},
      {"colon name", [&] { newGauge("a:b", "h", {}, r); }, ""},
      {"colon first", [&] { newGauge(":ab_1", "h", {}, r); }, ""},
      {"colon label", [&] { newGauge("g1", "h", {"a:b"}, r); },
       "ValueError: Invalid label: 'a:b" + labelRegex},
      {"empty label", [&] { newGauge("g2", "h", {""}, r); },
       "ValueError: Invalid label: '" + labelRegex},
      {"dunder label",
       [&] {
         // "ok" passes and "__x" fits the regex, so only the separate rule on the prefix can
         // refuse this, and the error has to name the second label.
         newGauge("g3", "h", {"ok", "__x"}, r);
       },
       "ValueError: Invalid label: '__x'. It should not start with '__'."},
      {"le on gauge", [&] { newGauge("g4", "h", {"le"}, r); }, ""},
      {"le on histogram", [&] { newHistogram("h1", "h", {"le"}, r); },
       "ValueError: Invalid label: 'le'. It should not be one of: [\"le\"]."},
      {"no buckets", [&] { newHistogram("h2", "h", {}, r, std::vector<double>{}); },
       "ValueError: Invalid buckets list: '@[]'. At least 2 required."},
      {"only inf", [&] { newHistogram("h3", "h", {}, r, std::vector<double>{INFINITY}); },
       "ValueError: Invalid buckets list: '@[inf]'. At least 2 required."},
      {"unsorted",
       [&] {
         newHistogram("h4", "h", {}, r, std::vector<double>{2.0, 1.0});
       },
       "ValueError: Invalid buckets list: '@[2.0, 1.0, inf]'. Must be sorted."},
      {"nan bound",
       [&] {
         // NaN compares false with any number, so a check that only looks for a bound greater than
         // the next would let it through.
         newHistogram("h5", "h", {}, r, std::vector<double>{1.0, NAN});
       },
       "ValueError: Invalid buckets list: '@[1.0, nan, inf]'. Must be sorted."},
      {"equal bounds",
       [&] {
         newHistogram("h6", "h", {}, r, std::vector<double>{1.0, 1.0});
       },
       ""},
      {"bad buckets before bad name",
       [&] {
         // Name and bounds are both bad here; the error about the bounds shows that they are
         // checked first.
         newHistogram("7h", "h", {}, r, std::vector<double>{2.0, 1.0});
       },
       "ValueError: Invalid buckets list: '@[2.0, 1.0, inf]'. Must be sorted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOf(c.declare), c.error);
  }
}

TEST(MetricsDeclaration, SingleBoundGetsInf) {
  auto r = newRegistry();
  auto h = newHistogram("h", "help", {}, *r, std::vector<double>{1.0});
  // The added bound brings the list to the required two. INFINITY alone gets no second one, which
  // is why the "only inf" case above is refused.
  EXPECT_EQ(h->buckets, (std::vector<double>{1.0, INFINITY}));
  EXPECT_EQ(stableSamplesOf(*h),
            (std::vector<std::string>{"h_sum{} 0.0", "h_count{} 0.0", "h_bucket{1.0} 0.0",
                                      "h_bucket{+Inf} 0.0"}));
}

TEST(MetricsRegistry, IdentityIsNameAndLabelNames) {
  auto r = newRegistry();
  newCounter("c", "help", {}, *r);
  newCounter("c", "help", {"a"}, *r);
  newGauge("c", "other help", {"a", "b"}, *r);
  // Clashes with the counter "c" over {"a"} although type and help differ; {} and {"a", "b"} under
  // the same name don't clash.
  EXPECT_EQ(errorOf([&] { newGauge("c", "again", {"a"}, *r); }),
            "RegistrationError: Collector already registered: c");
  ASSERT_EQ(r->collectors.size(), 3u);
  EXPECT_EQ(r->collectors[2]->typ, "# TYPE c gauge\n");
}

TEST(MetricsRegistry, HelpLineEscapesBackslashAndLineFeed) {
  auto r = newRegistry();
  auto g = newGauge("g", "a \\ b\nc \"q\"", {}, *r);
  EXPECT_EQ(g->help, "# HELP g a \\\\ b\\nc \"q\"\n");
}

TEST(MetricsSamples, UnlabelledStartAtZeroLabelledStartEmpty) {
  auto r = newRegistry();
  // Taken before the counter is made and in whole seconds like the creation time, so the two may
  // be equal.
  auto before = static_cast<double>(time(nullptr));
  auto c = newCounter("c", "h", {}, *r);
  auto lc = newCounter("lc", "h", {"a"}, *r);
  auto g = newGauge("g", "h", {}, *r);
  auto h = newHistogram("lh", "h", {"a"}, *r);
  auto all = samplesOf(*c);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "c_total{} 0.0");
  double created = c->metrics[0][1].value;
  EXPECT_GE(created, before);
  EXPECT_LE(created, before + 5);
  EXPECT_EQ(created, std::floor(created));
  EXPECT_TRUE(samplesOf(*lc).empty());
  EXPECT_EQ(samplesOf(*g), (std::vector<std::string>{"g{} 0.0"}));
  EXPECT_TRUE(samplesOf(*h).empty());
}

TEST(MetricsSamples, CombinationsKeptInKeyOrder) {
  auto r = newRegistry();
  auto g = newGauge("g", "h", {"x", "y"}, *r);
  setGauge(*g, {"b", "1"}, 1);
  setGauge(*g, {"a", "2"}, 2);
  // Values sort as text, not as numbers, so "10" comes before "2". A key without values sorts
  // ahead of them all, even of {"a", ""}.
  setGauge(*g, {"a", "10"}, 3);
  setGauge(*g, {}, 4);
  setGauge(*g, {"a", ""}, 5);
  incGauge(*g, {"b", "1"}, 0.5);
  incGauge(*g, {"b", "1"}, -2);
  EXPECT_EQ(samplesOf(*g), (std::vector<std::string>{"g{} 4.0", "g{a,} 5.0", "g{a,10} 3.0",
                                                     "g{a,2} 2.0", "g{b,1} -0.5"}));
}

TEST(MetricsLabelKey, Order) {
  // The first value that differs decides, whatever the lengths: {"b"} comes after {"ab", "z"}.
  // When one key is the start of the other, the shorter comes first, so {} sorts before {""}.
  struct Case {
    std::vector<std::string_view> a, b;
    int order;
  } cases[] = {
      {{}, {}, 0},
      {{}, {""}, -1},
      {{"a"}, {"a", ""}, -1},
      {{"a", "b"}, {"a", "b"}, 0},
      {{"ab"}, {"b"}, -1},
      {{"b"}, {"ab", "z"}, 1},
      {{"\xff"}, {"a"}, 1},  // bytes compare unsigned
  };
  for (const auto& c : cases) {
    // One key is stored and the other a view, compared both ways round, so that the order can't
    // depend on which side is which.
    auto stored = LabelKey::init(c.a);
    auto view = LabelKey::view(c.b);
    EXPECT_EQ(cmp(stored, view), c.order);
    EXPECT_EQ(cmp(view, stored), -c.order);
    EXPECT_EQ(stored == view, c.order == 0);
  }
}

TEST(MetricsUpdates, MisuseIsPrintedAndSkipped) {
  auto r = newRegistry();
  auto c = newCounter("c", "h", {"a"}, *r);
  auto g = newGauge("g", "h", {"a", "b"}, *r);
  auto h = newHistogram("h", "h", {"a"}, *r, std::vector<double>{1.0});
  struct Case {
    const char* what;
    std::function<void()> update;
    std::string printed;
  } cases[] = {
      {"negative increment", [&] { incCounter(*c, {"x"}, -1); },
       "metrics error: Counter.inc() cannot be used with negative amounts: c=-1.0\n"},
      {"counter label count",
       [&] {
         incCounter(*c, {"x", "y"});
       },
       "metrics error: The number of label values doesn't match the number of labels: c\n"},
      {"gauge label count", [&] { setGauge(*g, {"x"}, 3); },
       "metrics error: The number of label values doesn't match the number of labels: g\n"},
      {"gauge inc label count",
       [&] {
         incGauge(*g, {"x", "y", "z"});
       },
       "metrics error: The number of label values doesn't match the number of labels: g\n"},
      {"histogram label count",
       [&] {
         observeHistogram(*h, {"x", "y"}, 1);
       },
       "metrics error: The number of label values doesn't match the number of labels: h\n"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    CaptureStderr();
    cs.update();
    EXPECT_EQ(GetCapturedStderr(), cs.printed);
  }
  // A refused update has to leave no trace, not even a combination at zero for its labels.
  EXPECT_TRUE(samplesOf(*c).empty());
  EXPECT_TRUE(samplesOf(*g).empty());
  EXPECT_TRUE(samplesOf(*h).empty());
}

TEST(MetricsUpdates, ZeroIncrementCreatesTheCombination) {
  auto r = newRegistry();
  auto c = newCounter("c", "h", {"a"}, *r);
  // Adding 0 still makes the combination, so a count can be shown before its first event.
  incCounter(*c, {"x"}, 0);
  EXPECT_EQ(stableSamplesOf(*c), (std::vector<std::string>{"c_total{x} 0.0"}));
  incCounter(*c, {"x"});
  incCounter(*c, {"x"}, 2.5);
  EXPECT_EQ(stableSamplesOf(*c), (std::vector<std::string>{"c_total{x} 3.5"}));
  EXPECT_EQ(samplesOf(*c).size(), 2u);
}

TEST(MetricsUpdates, HistogramBucketsAreCumulative) {
  auto r = newRegistry();
  auto h = newHistogram("h", "h", {}, *r, std::vector<double>{0.005, 1.0});
  // The cases build on each other, as the histogram isn't reset: 0.005 + 3.0 - 1.0 gives the sum
  // 2.005. NAN has to come last, because the sum stays nan from then on. It also parts the count
  // from the +Inf bucket, 4 against 3.
  struct Case {
    double observed;
    std::vector<std::string> after;
  } cases[] = {
      {0.005,  // exactly a bound counts in that bucket
       {"h_sum{} 0.005", "h_count{} 1.0", "h_bucket{0.005} 1.0", "h_bucket{1.0} 1.0",
        "h_bucket{+Inf} 1.0"}},
      {3.0,
       {"h_sum{} 3.005", "h_count{} 2.0", "h_bucket{0.005} 1.0", "h_bucket{1.0} 1.0",
        "h_bucket{+Inf} 2.0"}},
      {-1.0,
       {"h_sum{} 2.005", "h_count{} 3.0", "h_bucket{0.005} 2.0", "h_bucket{1.0} 2.0",
        "h_bucket{+Inf} 3.0"}},
      {NAN,  // summed and counted, in no bucket
       {"h_sum{} nan", "h_count{} 4.0", "h_bucket{0.005} 2.0", "h_bucket{1.0} 2.0",
        "h_bucket{+Inf} 3.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.observed);
    observeHistogram(*h, {}, c.observed);
    EXPECT_EQ(stableSamplesOf(*h), c.after);
  }
}

TEST(MetricsUpdates, EmptyValuesOfALabelledHistogramKeepLeInPlace) {
  auto r = newRegistry();
  auto h = newHistogram("h", "h", {"a"}, *r, std::vector<double>{1.0});
  // With no values given, "a" is filled with "" so that the bound stays second, under "le".
  // Without the filler it would line up with "a".
  observeHistogram(*h, {}, 0.5);
  std::vector<std::vector<std::string>> bucketValues;
  for (const auto& m : h->metrics[0])
    if (m.name == "h_bucket") bucketValues.push_back(*m.labelValues);
  EXPECT_EQ(bucketValues, (std::vector<std::vector<std::string>>{{"", "1.0"}, {"", "+Inf"}}));
  EXPECT_EQ(*h->metrics[0][3].labels, (std::vector<std::string>{"a", "le"}));
}

TEST(MetricsUpdates, TimestampsOnlyWhenAsked) {
  auto r = newRegistry();
  auto plain = newGauge("p", "h", {}, *r);
  auto stamped = newGauge("s", "h", {}, *r, true);
  setGauge(*plain, {}, 1);
  setGauge(*stamped, {}, 1);
  // A gauge made without the option keeps the zero stamp, which the text form leaves out.
  EXPECT_EQ(plain->metrics[0][0].timestamp, Timestamp{});
  EXPECT_GT(stamped->metrics[0][0].timestamp.seconds, 1'600'000'000);
}

// A series resolved once keeps updating its own combination while other
// combinations are added in front of it and the sample table moves.
TEST(MetricsSeries, UpdatesReachTheirCombinationAfterTheTableGrows) {
  auto r = newRegistry();
  auto c = newCounter("c", "h", {"a"}, *r);
  auto g = newGauge("g", "h", {"a"}, *r);
  auto h = newHistogram("h", "h", {"a"}, *r, std::vector<double>{1.0});
  CounterSeries cs = counterSeries(*c, {"m"});
  GaugeSeries gs = gaugeSeries(*g, {"m"});
  HistogramSeries hs = histogramSeries(*h, {"m"});
  // Resolving makes the combination, as a first update of 0 does.
  EXPECT_EQ(stableSamplesOf(*c), (std::vector<std::string>{"c_total{m} 0.0"}));
  for (int i = 0; i < 200; ++i) {
    // "a1000" to "a1199" sort before "m", so each insertion shifts its row. A series that
    // remembered only a row number would now update another combination.
    std::string before = "a" + std::to_string(1000 + i);
    incCounter(*c, {before});
    setGauge(*g, {before}, 1);
    observeHistogram(*h, {before}, 1);
  }
  incCounter(cs, 2);
  incCounter(cs);
  setGauge(gs, 7);
  incGauge(gs, -2);
  observeHistogram(hs, 0.5);
  observeHistogram(hs, 3);
  // "m" sorts last, so its samples are the tail of the list. n mustn't exceed the number of lines.
  auto last = [](std::vector<std::string> v, size_t n) {
    return std::vector<std::string>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
  };
  EXPECT_EQ(last(stableSamplesOf(*c), 1), (std::vector<std::string>{"c_total{m} 3.0"}));
  EXPECT_EQ(last(samplesOf(*g), 1), (std::vector<std::string>{"g{m} 5.0"}));
  EXPECT_EQ(last(stableSamplesOf(*h), 4),
            (std::vector<std::string>{"h_sum{m} 3.5", "h_count{m} 2.0", "h_bucket{m,1.0} 1.0",
                                      "h_bucket{m,+Inf} 2.0"}));
  // The same combination looked up by its labels is the one the series updates.
  incCounter(*c, {"m"});
  EXPECT_EQ(last(stableSamplesOf(*c), 1), (std::vector<std::string>{"c_total{m} 4.0"}));
}

TEST(MetricsSeries, MisuseIsPrintedAndSkipped) {
  auto r = newRegistry();
  auto c = newCounter("c", "h", {"a"}, *r);
  auto g = newGauge("g", "h", {"a"}, *r);
  CaptureStderr();
  // The label count is checked when resolving, and the result is an empty series that tests false.
  CounterSeries wrong = counterSeries(*c, {"x", "y"});
  EXPECT_EQ(GetCapturedStderr(),
            "metrics error: The number of label values doesn't match the number of labels: c\n");
  EXPECT_FALSE(wrong);
  // Updates through an empty series are dropped, so callers needn't test it first.
  incCounter(wrong);
  setGauge(GaugeSeries(), 1);
  EXPECT_TRUE(samplesOf(*c).empty());
  EXPECT_TRUE(samplesOf(*g).empty());
  CounterSeries good = counterSeries(*c, {"x"});
  CaptureStderr();
  incCounter(good, -1);
  EXPECT_EQ(GetCapturedStderr(),
            "metrics error: Counter.inc() cannot be used with negative amounts: c=-1.0\n");
  EXPECT_EQ(stableSamplesOf(*c), (std::vector<std::string>{"c_total{x} 0.0"}));
}

TEST(MetricsSeries, TimestampsOnlyWhenAsked) {
  auto r = newRegistry();
  auto plain = newGauge("p", "h", {"a"}, *r);
  auto stamped = newGauge("s", "h", {"a"}, *r, true);
  // The option belongs to the gauge, and an update through a series follows it too.
  setGauge(gaugeSeries(*plain, {"x"}), 1);
  setGauge(gaugeSeries(*stamped, {"x"}), 1);
  EXPECT_EQ(plain->metrics[0][0].timestamp, Timestamp{});
  EXPECT_GT(stamped->metrics[0][0].timestamp.seconds, 1'600'000'000);
}

TEST(MetricsRuntimeMemory, RefreshAtMostOncePerInterval) {
  MetricsGlobals& g = metricsGlobals();
  ASSERT_EQ(g.mainThreadID, currentThreadId());  // gtest runs the tests on the start-up thread
  auto r = newRegistry();
  auto c = newCounter("c", "h", {}, *r);
  std::string id = std::to_string(currentThreadId());
  auto heap = [&] {
    // labelKeys and metrics run in parallel, row i of one belonging to row i of the other. The
    // lock keeps both still between the key match and the read.
    std::lock_guard guard(g.yem_gc_mem_bytes->lock);
    for (size_t i = 0; i < g.yem_gc_mem_bytes->labelKeys.len(); ++i)
      if (g.yem_gc_mem_bytes->labelKeys[i] == LabelKey::view({id}))
        return g.yem_gc_mem_bytes->metrics[i][0].value;
    // Tells a missing sample from a figure of 0, which counts as present below.
    return -1.0;
  };
  // Makes the last refresh look long past, so the counter update below refreshes the memory gauges
  // as a side effect.
  g.systemMetricsLastUpdated = 0;
  incCounter(*c);
  double first = heap();
  EXPECT_GE(first, 0);  // the sample exists (sanitizer allocators report no figures)
  int64_t refreshedAt = g.systemMetricsLastUpdated;
  EXPECT_GT(refreshedAt, 0);
  // Held across the second update so that an unwanted refresh has a changed heap to report.
  std::vector<char> more(1 << 20, 1);
  incCounter(*c);
  EXPECT_EQ(g.systemMetricsLastUpdated, refreshedAt);  // within the interval: no refresh
  EXPECT_EQ(heap(), first);
}

TEST(MetricsSharedSeqDeathTest, IndexOutsideIsADefect) {
  SharedSeq<int> seq;
  seq.add(1);
  // The value comes first and the index second: 0 goes in front of 1, then 2 goes in at index 2,
  // one past the end.
  seq.insert(0, 0);
  seq.insert(2, 2);
  EXPECT_EQ((std::vector<int>(seq.begin(), seq.end())), (std::vector<int>{0, 1, 2}));
  EXPECT_DEATH((void)seq[3], "index 3 not in 0 .. 2");
  // Inserting allows one index more than reading, 3 for three elements, as that appends. A death
  // test runs its statement in a child process, so seq itself still has three elements here.
  EXPECT_DEATH(seq.insert(9, 4), "index 4 not in 0 .. 3");
}

TEST(MetricsCrossThread, UpdatesFromManyThreadsAddUp) {
  auto r = newRegistry();
  auto c = newCounter("c", "h", {"t"}, *r);
  auto g = newGauge("g", "h", {}, *r);
  auto h = newHistogram("h", "h", {"t"}, *r);
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads share three labels, so they contend both within a combination and between
      // combinations.
      std::string mine = std::to_string(t % 3);
      for (int i = 0; i < kRounds; ++i) {
        incCounter(*c, {mine});
        incGauge(*g);
        observeHistogram(*h, {mine}, 0.01 * (i % 100));
        if (i % 500 == 0) (void)samplesOf(*c);
      }
    });
  }
  // Joined first, because the sums below walk the tables without a lock.
  for (auto& t : threads) t.join();
  double total = 0;
  for (const auto& samples : c->metrics) total += samples[0].value;
  EXPECT_EQ(total, kThreads * kRounds);
  EXPECT_EQ(c->labelKeys.len(), 3u);
  EXPECT_EQ(g->metrics[0][0].value, kThreads * kRounds);
  double count = 0;
  for (const auto& samples : h->metrics) count += samples[1].value;
  EXPECT_EQ(count, kThreads * kRounds);
}

TEST(MetricsCrossThread, RegistrationFromAnotherThreadIsReportedAndKept) {
  auto r = newRegistry();
  CaptureStderr();
  // Reported but not refused, unlike a duplicate, which throws. The join comes before the capture
  // is read, so the message is complete.
  std::thread([&] { newGauge("late", "h", {}, *r); }).join();
  EXPECT_EQ(GetCapturedStderr(),
            "metrics error: New collectors / metrics must be added from same thread as the "
            "registry was created from: late\n");
  EXPECT_EQ(r->collectors.size(), 1u);
}

TEST(MetricsCrossThread, IgnoreSignalsBlocksEverySignalOfTheThread) {
  bool usr1 = false, term = false;
  // A signal mask belongs to one thread, so using a separate thread keeps the mask of the test's
  // own thread unchanged.
  std::thread([&] {
    ignoreSignalsInThread();
    sigset_t now;
    // With a null set the call changes nothing and only reports the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    usr1 = sigismember(&now, SIGUSR1);
    term = sigismember(&now, SIGTERM);
  }).join();
  EXPECT_TRUE(usr1);
  EXPECT_TRUE(term);
}

}  // namespace
}  // namespace ravo
