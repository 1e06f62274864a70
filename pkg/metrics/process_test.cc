/*
 * Checks the /proc parsers on fixed texts, then the live readers on the running test process.
 * StatLine puts known figures behind a chosen command name, so one set of expected values serves
 * every name. The last test goes through a Registry and looks the samples up in its rendered text.
 */
#include "pkg/metrics/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "pkg/metrics/test_samples.h"

namespace catalogue::metrics {
namespace {

// A /proc/<pid>/stat line with the given command name; utime 1200, stime 300,
// starttime 4567, rss 890.
std::string StatLine(const std::string& comm) {
  // The neighbours of the fields that are read hold other values, so a count that is off by one
  // shows: field 23 is 123456789 and field 24 is 890.
  return "4242 (" + comm +
         ") S 1 4242 4242 0 -1 4194560 2000 0 0 0 1200 300 0 0 20 0 9 0 4567 123456789 890 "
         "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ParseProcessStatTest, CountsFieldsFromTheLastParenthesis) {
  // A search for the first ')' would stop inside "a) (b" and "))"; the empty name leaves just
  // "()".
  for (const char* comm : {"api", "with space", "a) (b", "))", ""}) {
    SCOPED_TRACE(comm);
    const auto stat = ParseProcessStat(StatLine(comm));
    ASSERT_TRUE(stat) << stat.error();
    EXPECT_EQ(stat->user_ticks, 1200u);
    EXPECT_EQ(stat->system_ticks, 300u);
    EXPECT_EQ(stat->start_ticks, 4567u);
    EXPECT_EQ(stat->rss_pages, 890);
  }
}

TEST(ParseProcessStatTest, RefusesWhatIsNotAStatLine) {
  const std::string full = StatLine("api");
  // The third text ends at field 21. The last one has a letter as field 14 and ends before field
  // 22.
  for (const std::string& text : {std::string(), std::string("no parentheses here"),
                                  full.substr(0, full.find(" 4567")),  // cut before starttime
                                  std::string("1 (x) S 1 2 3 4 5 6 7 8 9 10 u 12 13")}) {
    SCOPED_TRACE(text);
    const auto stat = ParseProcessStat(text);
    ASSERT_FALSE(stat);
    EXPECT_EQ(stat.error(), ErrProcStatFormat);
  }
}

TEST(ParseBootTimeTest, FindsTheBtimeLine) {
  const auto boot = ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1766200000\nprocesses 9\n");
  ASSERT_TRUE(boot);
  EXPECT_EQ(*boot, 1766200000u);
  // A key without a value, a value that is no number and a key that merely ends in btime all count
  // as missing.
  for (const char* text : {"", "cpu 1 2\n", "btime\n", "btime x\n", "xbtime 5\n"}) {
    SCOPED_TRACE(text);
    const auto missing = ParseBootTime(text);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ErrNoBootTime);
  }
}

TEST(ProcessFiguresTest, DescribeThisProcess) {
  const auto f = ReadProcessFigures();
  ASSERT_TRUE(f) << f.error();
  // The clock is read after the figures. The second of slack below allows for a boot time given in
  // whole seconds.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Started within the last hour (clock ticks make it exact to 10 ms).
  EXPECT_LE(f->start_time_seconds, now + 1);
  // A start time left as seconds since boot would fall far below this bound.
  EXPECT_GT(f->start_time_seconds, now - 3600);
  EXPECT_GE(f->cpu_seconds, 0);
  EXPECT_GT(f->resident_bytes, 1 << 20);  // a test binary with gtest is over 1 MiB resident
}

TEST(ProcessFiguresTest, OpenFdsCountADescriptorOpenedAndClosed) {
  const auto before = CountOpenFds();
  ASSERT_TRUE(before);
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // This result is asserted only after the close, because a failing ASSERT returns from the test
  // and would leave fd open.
  const auto during = CountOpenFds();
  ::close(fd);
  const auto after = CountOpenFds();
  ASSERT_TRUE(during && after);
  EXPECT_EQ(*during, *before + 1);
  // Equality also shows that counting leaves no descriptor of its own behind.
  EXPECT_EQ(*after, *before);
}

TEST(ProcessMetricsTest, EveryFamilyHasASample) {
  Registry registry;
  AddProcessMetrics(registry);
  AddBuildInfo(registry, "api_build_info", "1.2.3");
  const std::string text = registry.Render();
  for (const char* series : {"process_start_time_seconds", "process_cpu_seconds_total",
                             "process_resident_memory_bytes", "process_open_fds"}) {
    SCOPED_TRACE(series);
    const std::optional<double> v = testing::SampleValue(text, series);
    ASSERT_TRUE(v) << text;
    // A young process may have used less than one clock tick of CPU time, so that series may be 0
    // and is compared with -1.
    EXPECT_GT(*v, series == std::string("process_cpu_seconds_total") ? -1 : 0);
  }
  EXPECT_EQ(testing::SampleValue(text, "api_build_info{version=\"1.2.3\"}"), 1);
}

}  // namespace
}  // namespace catalogue::metrics
