/*
 * Turns the text of Linux's /proc into the figures that the process metrics show.
 * ReadProcessFigures joins the process's own stat line with the system's boot time and converts
 * ticks and pages to seconds and bytes, while CountOpenFds lists the descriptor directory. Nothing
 * is cached: the registered callbacks read /proc afresh when they run. An error at one of these
 * steps becomes an empty optional there, which leaves that family without a sample.
 */
#include "pkg/metrics/process.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

namespace catalogue::metrics {

namespace {

// Streams to the end of the file instead of asking for its size first, since /proc files commonly
// report a size of 0.
errors::Result<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return errors::Fail(ErrProcUnreadable);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return errors::Fail(ErrProcUnreadable);
  return std::move(text).str();
}

// Accepts only text that is a number from end to end: "12" parses, while "", " 12", "12x" and a
// value out of range for T give nullopt.
template <class T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Splits at runs of spaces and newlines, so no field is empty. The results are views into s, whose
// text must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t start = s.find_first_not_of(" \n", at);
    if (start == std::string_view::npos) break;
    // A last field with no separator after it makes find_first_of return npos; min turns that into
    // the end of the text.
    const std::size_t end = std::min(s.find_first_of(" \n", start), s.size());
    out.push_back(s.substr(start, end - start));
    at = end;
  }
  return out;
}

// Wraps a figure for a callback: nullopt when it cannot be read.
template <class Read>
Callback FigureOf(Read read) {
  // Each wrapped figure does its own read, so two figures of one scrape may come from slightly
  // different moments.
  return [read]() -> std::optional<double> {
    auto figures = ReadProcessFigures();
    if (!figures) return std::nullopt;
    return read(*figures);
  };
}

}  // namespace

errors::Result<ProcessStat> ParseProcessStat(std::string_view text) {
  const std::size_t close = text.rfind(')');
  // A missing '(' gives npos, which is greater than close, so that text is refused as well.
  if (close == std::string_view::npos || text.find('(') > close) {
    return errors::Fail(ErrProcStatFormat);
  }
  // fields[0] is field 3 (state).
  const std::vector<std::string_view> fields = Fields(text.substr(close + 1));
  // Field 14 is fields[11]. A line that is cut short yields an empty string, which ParseNumber
  // refuses, so the parse fails instead of reading past the vector.
  auto field = [&](std::size_t n) { return n - 3 < fields.size() ? fields[n - 3] : ""; };
  const auto user = ParseNumber<std::uint64_t>(field(14));
  const auto system = ParseNumber<std::uint64_t>(field(15));
  const auto start = ParseNumber<std::uint64_t>(field(22));
  const auto rss = ParseNumber<std::int64_t>(field(24));
  if (!user || !system || !start || !rss) return errors::Fail(ErrProcStatFormat);
  return ProcessStat{*user, *system, *start, *rss};
}

errors::Result<std::uint64_t> ParseBootTime(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline ends at the end of the text; at then passes the size and the
    // loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::vector<std::string_view> fields = Fields(line);
    // The whole first field must match, so "xbtime 5" is passed over. A btime line whose value
    // does not parse is passed over too, and the scan goes on.
    if (fields.size() == 2 && fields[0] == "btime") {
      if (auto v = ParseNumber<std::uint64_t>(fields[1])) return *v;
    }
  }
  return errors::Fail(ErrNoBootTime);
}

errors::Result<ProcessFigures> ReadProcessFigures() {
  auto stat_text = ReadFile("/proc/self/stat");
  if (!stat_text) return errors::Fail(stat_text.error());
  auto stat = ParseProcessStat(*stat_text);
  if (!stat) return errors::Fail(stat.error());
  auto system_text = ReadFile("/proc/stat");
  if (!system_text) return errors::Fail(system_text.error());
  auto boot = ParseBootTime(*system_text);
  if (!boot) return errors::Fail(boot.error());

  const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto page = static_cast<double>(sysconf(_SC_PAGESIZE));
  ProcessFigures f;
  f.cpu_seconds = static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks;
  // The start is counted in ticks since boot: a boot time of 1766200000 and 4567 ticks at 100 per
  // second give 1766200045.67.
  f.start_time_seconds =
      static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks;
  f.resident_bytes = static_cast<double>(stat->rss_pages) * page;
  return f;
}

errors::Result<std::uint64_t> CountOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return errors::Fail(ErrProcUnreadable);
  // Listing the directory takes a descriptor that shows up in the listing itself, so its number is
  // kept to leave it out.
  const int own = dirfd(dir);
  std::uint64_t n = 0;
  while (const dirent* entry = readdir(dir)) {
    // The entries "." and ".." do not parse as numbers and so are not counted.
    const auto fd = ParseNumber<int>(entry->d_name);
    if (fd && *fd != own) ++n;
  }
  closedir(dir);
  return n;
}

void AddProcessMetrics(Registry& registry) {
  registry.AddCallback("process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.", MetricType::kGauge,
                       FigureOf([](const ProcessFigures& f) { return f.start_time_seconds; }));
  registry.AddCallback("process_cpu_seconds_total",
                       "Total user and system CPU time spent in seconds.", MetricType::kCounter,
                       FigureOf([](const ProcessFigures& f) { return f.cpu_seconds; }));
  registry.AddCallback("process_resident_memory_bytes", "Resident memory size in bytes.",
                       MetricType::kGauge,
                       FigureOf([](const ProcessFigures& f) { return f.resident_bytes; }));
  registry.AddCallback("process_open_fds", "Number of open file descriptors.", MetricType::kGauge,
                       []() -> std::optional<double> {
                         auto n = CountOpenFds();
                         if (!n) return std::nullopt;
                         return static_cast<double>(*n);
                       });
}

// Inc takes the new child from 0 to 1. A second call with the same name fails the registry's check
// for taken names.
void AddBuildInfo(Registry& registry, std::string name, std::string_view version) {
  registry.AddGauge(std::move(name), "Build information; the value is always 1.", {"version"})
      .Labels({version})
      .Inc();
}

}  // namespace catalogue::metrics
