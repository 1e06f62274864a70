// Process metrics read from /proc at scrape time, and the build-info gauge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/metrics/registry.h"

namespace catalogue::metrics {

inline const errors::Error ErrProcUnreadable{"metrics: cannot read /proc"};
inline const errors::Error ErrProcStatFormat{"metrics: unexpected /proc/self/stat format"};
inline const errors::Error ErrNoBootTime{"metrics: no btime line in /proc/stat"};

// The fields of /proc/<pid>/stat the process metrics use, in clock ticks and
// pages as the kernel gives them.
struct ProcessStat {
  std::uint64_t user_ticks = 0;    // field 14, utime
  std::uint64_t system_ticks = 0;  // field 15, stime
  std::uint64_t start_ticks = 0;   // field 22, starttime: since boot
  std::int64_t rss_pages = 0;      // field 24, rss
};

// Parses a /proc/<pid>/stat line. The command name (field 2) is in
// parentheses and may itself hold spaces and parentheses, so the fields are
// counted from the last ')'.
errors::Result<ProcessStat> ParseProcessStat(std::string_view text);

// The boot time in seconds since the epoch from /proc/stat's "btime" line.
errors::Result<std::uint64_t> ParseBootTime(std::string_view text);

// The calling process's figures, as the metrics report them.
struct ProcessFigures {
  double cpu_seconds = 0;         // user + system
  double start_time_seconds = 0;  // since the epoch
  double resident_bytes = 0;
};
errors::Result<ProcessFigures> ReadProcessFigures();

// Descriptors open in the calling process, not counting the one used to
// count them.
errors::Result<std::uint64_t> CountOpenFds();

// Adds process_start_time_seconds, process_cpu_seconds_total,
// process_resident_memory_bytes and process_open_fds.
void AddProcessMetrics(Registry& registry);

// Adds the gauge `<name>{version="<version>"} 1`.
void AddBuildInfo(Registry& registry, std::string name, std::string_view version);

}  // namespace catalogue::metrics
