/*
 * Renders a registry as text and supplies samples about the process itself from `/proc/self`.
 * Control passes down the `addText` overloads: the registry's walks the collectors under its lock,
 * the collector's hands `collect` a callback, and that callback appends one sample line through
 * the innermost overload. They all append to the same string and leave what it already holds.
 * `ProcessInfo::collect` sits at the end of that path and feeds the callback.
 */
#include "foundation/metrics_exposition.h"

#include <dirent.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace ravo {

namespace {

void addEscapedLabelValue(std::string& out, std::string_view value) {
  // Copies the runs between special characters whole: label values rarely hold any.
  size_t run = 0;
  // For `a"b` the quote at i = 1 flushes `a`, adds the escaped quote and sets run to 2; the append
  // after the loop then adds `b`.
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '"' && c != '\\' && c != '\n') continue;
    out.append(value, run, i - run);
    out += c == '"' ? "\\\"" : c == '\\' ? "\\\\" : "\\n";
    run = i + 1;
  }
  out.append(value, run);
}

// The output callback of a rendering: one sample line and its line feed.
SampleOutput addMetric(std::string& output) {
  // Holds the string by reference, so the callback must not outlive it.
  return [&output](std::string_view name, std::span<const std::string> labelNames,
                   std::span<const std::string> labelValues, double value, Timestamp timestamp) {
    addText(output, name, labelNames, labelValues, value, timestamp);
    output += '\n';
  };
}

// Strict: the whole text must be a number, so `12 kB` throws instead of giving 12.
double parseFloat(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw ValueError("invalid float: " + std::string(text));
  return v;
}

// Returns at least one piece, so `back()` is valid on the result. The pieces are views into
// `text`, which must outlive them; adjacent separators give an empty piece.
std::vector<std::string_view> splitAt(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string_view::npos; start = at + sep.size())
    pieces.push_back(text.substr(start, at - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string readWhole(const char* path) {
  std::ifstream in(path);
  if (!in) throw ValueError(std::string("cannot open: ") + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The soft limit of open files, from the "Max open files" line; none when absent.
bool readMaxFds(double& maxFds) {
  const char* path = "/proc/self/limits";
  std::ifstream in(path);
  if (!in) throw ValueError(std::string("cannot open: ") + path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line);
    std::string piece;
    // The name takes three words, so the fourth read is the soft limit: `Max open files 1024 4096
    // files` leaves 1024 in `piece`.
    for (int i = 0; i < 4; ++i)
      if (!(words >> piece)) throw ValueError("invalid limits line: " + line);
    maxFds = parseFloat(piece);
    return true;
  }
  return false;
}

// Entries of /proc/self/fd, the one used to list it included; 0 when it cannot be read.
double countOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") n += 1;
  }
  closedir(dir);
  return n;
}

}  // namespace

int64_t toMilliseconds(Timestamp time) {
  // Part milliseconds are cut off: 3 s and 2,500,000 ns give 3002.
  return time.seconds * 1000 + time.nanoseconds / 1'000'000;
}

void addText(std::string& output, std::string_view name, std::span<const std::string> labelNames,
             std::span<const std::string> labelValues, double value, Timestamp timestamp) {
  output += name;
  if (!labelNames.empty()) {
    output += '{';
    for (size_t i = 0; i < labelNames.size(); ++i) {
      if (i > 0) output += ',';
      output += labelNames[i];
      output += "=\"";
      if (i < labelValues.size()) addEscapedLabelValue(output, labelValues[i]);
      output += '"';
    }
    output += '}';
  }
  output += ' ';
  addFloat(output, value);
  int64_t ms = toMilliseconds(timestamp);
  // A time of zero or before the epoch is left out, and the line ends after the value.
  if (ms > 0) {
    output += ' ';
    output += std::to_string(ms);
  }
}

void addText(std::string& output, Collector& collector) {
  // No line feed is added here, so both strings must bring their own.
  output += collector.help;
  output += collector.typ;
  collector.collect(addMetric(output));
}

void addText(std::string& output, Registry& registry) {
  std::lock_guard guard(registry.lock);
  output.reserve(output.size() + 64 * registry.collectors.size());
  for (const auto& c : registry.collectors) {
    addText(output, *c);
    output += '\n';
  }
}

std::string toText(Registry& registry) {
  std::string output;
  addText(output, registry);
  return output;
}

void ProcessInfo::collect(const SampleOutput& output) {
  const MetricsGlobals& g = metricsGlobals();
  // Without a boot time no sample is written, though the help and type lines already are.
  if (g.btime == 0) return;
  auto report = [&](std::string_view name, double value) {
    output(name, {}, {}, value, Timestamp{});
  };
  // A failure drops the rest of this collector's samples, never the rendering.
  try {
    std::string stat = readWhole("/proc/self/stat");
    // The command name in parentheses may itself hold spaces and ") ".
    auto pieces = splitAt(stat, ") ");
    // Counting starts after the last `) `, so index 0 is the process state, and 21 is the highest
    // index read below.
    auto fields = splitAt(pieces.back(), " ");
    if (fields.size() < 22) throw ValueError("too few fields in /proc/self/stat");
    report("process_virtual_memory_bytes", parseFloat(fields[20]));
    // Resident memory is counted in pages: 2500 pages of 4096 bytes give 10,240,000.
    report("process_resident_memory_bytes", parseFloat(fields[21]) * g.pagesize);
    // The start is in ticks since boot: 5000 ticks at 100 per second is boot time plus 50 s.
    report("process_start_time_seconds", parseFloat(fields[19]) / g.ticks + g.btime);
    report("process_cpu_seconds_total",
           (parseFloat(fields[11]) + parseFloat(fields[12])) / g.ticks);
    double maxFds = 0;
    if (readMaxFds(maxFds)) report("process_max_fds", maxFds);
    report("process_open_fds", countOpenFds());
  } catch (const CatchableError& e) {
    printError(e.msg());
  }
}

// Gives no samples, so its block is only the help and type lines.
void YemRuntimeInfo::collect(const SampleOutput&) {}

}  // namespace ravo
