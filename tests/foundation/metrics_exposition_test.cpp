/*
 * Renders metric registries to the Prometheus text format and compares the result with literal
 * text, with what the Python client reads back from it, or with figures from the kernel. Creation
 * times can't be written as literals, so expected strings take them from the collectors
 * themselves. Families come out in registration order, each closed by a blank line, and the
 * combinations of a family in key order. The last test renders on one thread while others update
 * and register.
 */
#include "foundation/metrics_exposition.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "foundation/metrics_support.h"

namespace ravo {
namespace {

// Splits at line feeds and drops them: "a\n\n" gives "a" and "". The blank line that closes a
// family is thus an entry of its own.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The "_created" value of a collector's first combination, in the float text form.
std::string createdOf(SimpleCollector& c) {
  // Needs at least one combination, which a labelled collector lacks until it is updated. The
  // first is the lowest in key order, not the first updated.
  for (const auto& m : c.metrics[0])
    if (m.name.ends_with("_created")) return floatText(m.value);
  return "?";
}

using testing::parsedByPrometheusClient;

TEST(MetricsText, EmptyRegistryIsEmptyText) {
  auto r = newRegistry();
  EXPECT_EQ(toText(*r), "");
}

TEST(MetricsText, Blocks) {
  auto r = newRegistry();
  auto c = newCounter("c", "a counter", {}, *r);
  newGauge("never", "labelled, never set", {"a"}, *r);
  auto g = newGauge("g", "two labels", {"a", "b"}, *r);
  setGauge(*g, {"x", "y"}, 2.5);
  auto e = newGauge("e", "escapes", {"v"}, *r);
  // Holds a quote, a backslash followed by the letter n, and a real line feed. The expected text
  // keeps the last two apart: the backslash is doubled before the n, the line feed becomes one
  // backslash and an n.
  setGauge(*e, {"q\"b\\n\nz"}, 1);
  auto lg = newGauge("lg", "no values", {"a", "b"}, *r);
  setGauge(*lg, {}, 1e17);
  EXPECT_EQ(toText(*r), "# HELP c a counter\n# TYPE c counter\nc_total 0.0\nc_created " +
                            createdOf(*c) +
                            "\n\n"
                            "# HELP never labelled, never set\n# TYPE never gauge\n\n"
                            "# HELP g two labels\n# TYPE g gauge\ng{a=\"x\",b=\"y\"} 2.5\n\n"
                            "# HELP e escapes\n# TYPE e gauge\ne{v=\"q\\\"b\\\\n\\nz\"} 1.0\n\n"
                            "# HELP lg no values\n# TYPE lg gauge\nlg{a=\"\",b=\"\"} 1e+17\n\n");
  EXPECT_TRUE(createdOf(*c).ends_with(".0"));
}

TEST(MetricsText, HistogramWithDefaultBounds) {
  auto r = newRegistry();
  auto h = newHistogram("h", "latency", {}, *r);
  observeHistogram(*h, {}, 0.3);
  std::string expected =
      "# HELP h latency\n# TYPE h histogram\nh_sum 0.3\nh_count 1.0\nh_created " + createdOf(*h) +
      "\n";
  const char* bounds[] = {"0.005", "0.01", "0.025", "0.05", "0.075", "0.1",  "0.25", "0.5",
                          "0.75",  "1.0",  "2.5",   "5.0",  "7.5",   "10.0", "+Inf"};
  for (const char* b : bounds) {
    // Buckets are cumulative: 0.3 is missing from the bucket for 0.25 and counted in 0.5 and each
    // one above it.
    bool counted = std::string(b) == "+Inf" || std::stod(b) >= 0.3;
    expected += "h_bucket{le=\"" + std::string(b) + "\"} " + (counted ? "1.0" : "0.0") + "\n";
  }
  EXPECT_EQ(toText(*r), expected + "\n");
}

TEST(MetricsText, SampleLineTimestamps) {
  std::string names[] = {"a"};
  std::string values[] = {"x"};
  // The stamp is cut down to milliseconds, not rounded, and left off when that comes to zero or
  // less. So 999'999 ns gives none, and 123'456'789 ns adds 123 to 1700000000000.
  struct Case {
    Timestamp t;
    const char* line;
  } cases[] = {
      {{0, 0}, "m{a=\"x\"} 1.0"},
      {{-5, 0}, "m{a=\"x\"} 1.0"},
      {{0, 999'999}, "m{a=\"x\"} 1.0"},  // below one millisecond
      {{0, 1'000'000}, "m{a=\"x\"} 1.0 1"},
      {{1'700'000'000, 123'456'789}, "m{a=\"x\"} 1.0 1700000000123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string out;
    addText(out, "m", names, values, 1.0, c.t);
    EXPECT_EQ(out, c.line);
  }
}

TEST(MetricsText, ParsedByPrometheusClient) {
  auto r = newRegistry();
  auto requests = newCounter("requests", "Requests served", {"method", "code"}, *r);
  incCounter(*requests, {"post", "500"});
  // Updated second but printed first, since "get" sorts before "post". So createdOf supplies the
  // creation time for get below, and metrics[1][1] the one for post; they differ when the second
  // turns between the updates.
  incCounter(*requests, {"get", "200"}, 3);
  auto restarts = newCounter("restarts", "Restarts", {}, *r);
  incCounter(*restarts, {}, 2);
  auto temperature = newGauge("temperature", "a \"gauge\" \\ with\nlines", {"room"}, *r);
  setGauge(*temperature, {"q\"b\\s\nn"}, 21.5);
  setGauge(*temperature, {"plain"}, -3.25);
  auto depth = newGauge("queue_depth", "Depth", {}, *r, true);
  setGauge(*depth, {}, 7);
  auto latency =
      newHistogram("latency_seconds", "Latency", {"op"}, *r, std::vector<double>{0.1, 1.0});
  // One value per bucket: 0.05 fits 0.1, 0.5 fits 1.0 and 2.0 only +Inf, which gives the running
  // counts 1, 2, 3 and the sum 2.55.
  for (double v : {0.05, 0.5, 2.0}) observeHistogram(*latency, {"read"}, v);

  std::string stamp = std::to_string(toMilliseconds(depth->metrics[0][0].timestamp));
  std::string expected =
      "help requests counter \"Requests served\"\n"
      "requests_total {\"code\": \"200\", \"method\": \"get\"} 3.0 None\n"
      "requests_created {\"code\": \"200\", \"method\": \"get\"} " +
      createdOf(*requests) +
      " None\n"
      "requests_total {\"code\": \"500\", \"method\": \"post\"} 1.0 None\n"
      "requests_created {\"code\": \"500\", \"method\": \"post\"} " +
      floatText(requests->metrics[1][1].value) +
      " None\n"
      "help restarts counter \"Restarts\"\n"
      "restarts_total {} 2.0 None\n"
      "restarts_created {} " +
      createdOf(*restarts) +
      " None\n"
      "help temperature gauge \"a \\\"gauge\\\" \\\\ with\\nlines\"\n"
      "temperature {\"room\": \"plain\"} -3.25 None\n"
      "temperature {\"room\": \"q\\\"b\\\\s\\nn\"} 21.5 None\n"
      "help queue_depth gauge \"Depth\"\n"
      "queue_depth {} 7.0 " +
      stamp +
      "\n"
      "help latency_seconds histogram \"Latency\"\n"
      "latency_seconds_sum {\"op\": \"read\"} 2.55 None\n"
      "latency_seconds_count {\"op\": \"read\"} 3.0 None\n"
      "latency_seconds_created {\"op\": \"read\"} " +
      createdOf(*latency) +
      " None\n"
      "latency_seconds_bucket {\"le\": \"0.1\", \"op\": \"read\"} 1.0 None\n"
      "latency_seconds_bucket {\"le\": \"1.0\", \"op\": \"read\"} 2.0 None\n"
      "latency_seconds_bucket {\"le\": \"+Inf\", \"op\": \"read\"} 3.0 None\n";
  // Needs /usr/bin/python3 with the prometheus_client package; without them the error output takes
  // the place of the parsed text and the comparison fails.
  EXPECT_EQ(parsedByPrometheusClient(toText(*r)), expected);
}

TEST(MetricsText, ProcessMetricsFromProc) {
  auto r = newRegistry();
  newCollector<ProcessInfo>("process_info", "CPU and memory usage", {}, *r, "gauge", false);
  newCollector<YemRuntimeInfo>("yem_runtime_info", "Yem runtime info", {}, *r, "gauge", false);
  auto lines = linesOf(toText(*r));
  // Two headers, six samples and a blank line, then two headers and a blank line for a collector
  // without samples. A failure has to stop the test, because the fixed indexes below rely on this
  // count.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "# HELP process_info CPU and memory usage");
  EXPECT_EQ(lines[1], "# TYPE process_info gauge");
  const char* names[] = {"process_virtual_memory_bytes",
                         "process_resident_memory_bytes",
                         "process_start_time_seconds",
                         "process_cpu_seconds_total",
                         "process_max_fds",
                         "process_open_fds"};
  std::map<std::string, double> value;
  for (int i = 0; i < 6; ++i) {
    auto sp = lines[2 + i].find(' ');
    ASSERT_EQ(lines[2 + i].substr(0, sp), names[i]);
    value[names[i]] = std::stod(lines[2 + i].substr(sp + 1));
  }
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9], "# HELP yem_runtime_info Yem runtime info");
  EXPECT_EQ(lines[10], "# TYPE yem_runtime_info gauge");
  EXPECT_EQ(lines[11], "");

  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  EXPECT_EQ(value["process_max_fds"], static_cast<double>(files.rlim_cur));
  EXPECT_GE(value["process_open_fds"], 4);  // standard streams and the listing itself
  EXPECT_GT(value["process_resident_memory_bytes"], 0);
  EXPECT_GE(value["process_virtual_memory_bytes"], value["process_resident_memory_bytes"]);
  EXPECT_GE(value["process_cpu_seconds_total"], 0);
  double now = static_cast<double>(time(nullptr));
  EXPECT_GE(value["process_start_time_seconds"], metricsGlobals().btime);
  // now is cut to whole seconds while the start time may have a fraction, so the start can lie up
  // to a second ahead.
  EXPECT_LE(value["process_start_time_seconds"], now + 1);
  EXPECT_GT(now - value["process_start_time_seconds"], -1);
  EXPECT_LT(now - value["process_start_time_seconds"], 600);
}

TEST(MetricsText, DefaultRegistryStartsWithTheBuiltIns) {
  auto lines = linesOf(toText(defaultRegistry()));
  std::vector<std::string> headers;
  for (const auto& l : lines)
    if (l.starts_with("# TYPE")) headers.push_back(l);
  // A lower bound, because this registry is shared by the whole process and may hold more; only
  // the first four places are fixed.
  ASSERT_GE(headers.size(), 4u);
  EXPECT_EQ(headers[0], "# TYPE process_info gauge");
  EXPECT_EQ(headers[1], "# TYPE yem_runtime_info gauge");
  EXPECT_EQ(headers[2], "# TYPE yem_gc_mem_bytes gauge");
  EXPECT_EQ(headers[3], "# TYPE yem_gc_mem_occupied_bytes gauge");
}

TEST(MetricsTextCrossThread, RenderingWhileUpdatingAndRegistering) {
  auto r = newRegistry();
  auto c = newCounter("c", "h", {"t"}, *r);
  auto h = newHistogram("h", "h", {"t"}, *r);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // 3000 is a multiple of 50, so t drops out: all four threads walk the labels 0 to 49 in
        // the same order and compete to create the same combinations.
        std::string label = std::to_string((t * 3000 + i) % 50);
        incCounter(*c, {label});
        observeHistogram(*h, {label}, i * 0.001);
      }
    });
  }
  std::thread renderer([&] {
    while (!done) (void)toText(*r);
  });
  // Stays on the thread that created the registry; from another one each call would print an
  // error.
  for (int i = 0; i < 20; ++i) newGauge("g" + std::to_string(i), "h", {}, *r);
  for (auto& w : writers) w.join();
  // Set after the writers are joined, so rendering can overlap their updates to the end, and
  // before the renderer is joined, as its loop ends on nothing else.
  done = true;
  renderer.join();
  std::string text = toText(*r);
  double total = 0;
  for (const auto& line : linesOf(text))
    if (line.starts_with("c_total")) total += std::stod(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(total, 12000);
}

}  // namespace
}  // namespace ravo
