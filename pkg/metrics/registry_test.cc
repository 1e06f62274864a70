/*
 * Tests the registry through its public interface by building families, recording values and
 * comparing the whole rendered text. The table in the first test pairs a build function with the
 * exact text wanted, so a stray line, a wrong order or a missing escape fails the case. Two
 * further tests cover a callback value that changes between renders and two handles that share one
 * series. The death test expects each misuse to end the process with a check message.
 */
#include "pkg/metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace catalogue::metrics {
namespace {

// build fills an empty registry, and want is its complete rendering, compared character by
// character; name only labels a failure.
struct RenderCase {
  const char* name;
  std::function<void(Registry&)> build;
  std::string want;
};

TEST(RenderTest, WritesEveryFamilyInTheTextFormat) {
  const RenderCase cases[] = {
      {"a counter without labels counts from zero",
       [](Registry& r) {
         r.AddCounter("jobs_total", "Jobs done.").Add(3);
         // A family without labels shows 0 before its first record. The labelled family in the
         // next case has no sample, as no child exists until Labels makes one.
         r.AddCounter("idle_total", "Never counted.");
       },
       "# HELP jobs_total Jobs done.\n# TYPE jobs_total counter\njobs_total 3\n"
       "# HELP idle_total Never counted.\n# TYPE idle_total counter\nidle_total 0\n"},
      {"a labelled family without children has its HELP and TYPE only",
       [](Registry& r) { r.AddCounter("req_total", "Requests.", {"code"}); },
       "# HELP req_total Requests.\n# TYPE req_total counter\n"},
      {"children are sorted by label values, not by when they were made",
       [](Registry& r) {
         // The children are made as POST 201, GET 404, GET 200, the reverse of the wanted order,
         // which compares the method first and then the code.
         Counter& c = r.AddCounter("req_total", "Requests.", {"method", "code"});
         c.Labels({"POST", "201"}).Inc();
         c.Labels({"GET", "404"}).Inc();
         c.Labels({"GET", "200"}).Add(2);
         // This lookup finds the child made on the line before, so the series shows 2 + 1 = 3.
         c.Labels({"GET", "200"}).Inc();
       },
       "# HELP req_total Requests.\n# TYPE req_total counter\n"
       "req_total{method=\"GET\",code=\"200\"} 3\n"
       "req_total{method=\"GET\",code=\"404\"} 1\n"
       "req_total{method=\"POST\",code=\"201\"} 1\n"},
      {"label values are escaped",
       [](Registry& r) { r.AddGauge("g", "G.", {"v"}).Labels({"a\\b\"c\nd"}).Inc(); },
       "# HELP g G.\n# TYPE g gauge\ng{v=\"a\\\\b\\\"c\\nd\"} 1\n"},
      {"help texts are escaped", [](Registry& r) { r.AddGauge("g", "one\ntwo \\ \"three\""); },
       "# HELP g one\\ntwo \\\\ \"three\"\n# TYPE g gauge\ng 0\n"},
      {"a gauge goes below zero",
       [](Registry& r) {
         Gauge& g = r.AddGauge("level", "Level.");
         // The cells hold unsigned integers, so the negative level shows that the render turns the
         // sum back into a signed number.
         g.Add(-7);
         g.Inc();
         g.Inc();
       },
       "# HELP level Level.\n# TYPE level gauge\nlevel -5\n"},
      {"histogram buckets are cumulative, end in +Inf and agree with the count",
       [](Registry& r) {
         Histogram& h = r.AddHistogram("d_seconds", "D.", {}, {0.25, 1, 4});
         // A bound includes its own value: 0.25 joins 0.125 in the first bucket. The buckets hold
         // 2, 1, 1 and 1 before they are made cumulative. These values are exact in binary, so the
         // sum can be compared as the text 10.875.
         for (double v : {0.125, 0.25, 0.5, 2.0, 8.0}) h.Observe(v);
       },
       "# HELP d_seconds D.\n# TYPE d_seconds histogram\n"
       "d_seconds_bucket{le=\"0.25\"} 2\n"
       "d_seconds_bucket{le=\"1\"} 3\n"
       "d_seconds_bucket{le=\"4\"} 4\n"
       "d_seconds_bucket{le=\"+Inf\"} 5\n"
       "d_seconds_sum 10.875\n"
       "d_seconds_count 5\n"},
      {"a histogram without observations has zero buckets, sum and count",
       [](Registry& r) {
         // The trailing INFINITY spells out the implied bucket, so the output has one +Inf line
         // and not two.
         r.AddHistogram("d_seconds", "D.", {}, {0.5, INFINITY});
       },
       "# HELP d_seconds D.\n# TYPE d_seconds histogram\n"
       "d_seconds_bucket{le=\"0.5\"} 0\n"
       "d_seconds_bucket{le=\"+Inf\"} 0\n"
       "d_seconds_sum 0\n"
       "d_seconds_count 0\n"},
      {"labelled histogram children put le after their labels",
       [](Registry& r) {
         Histogram& h = r.AddHistogram("d_seconds", "D.", {"route"}, {1});
         // 2 is above the only bound, so it counts in +Inf alone. This child is made first but
         // rendered second, because "/a" sorts before "/b".
         h.Labels({"/b"}).Observe(2);
         // Negative infinity is below every bound and lands in the first bucket; it also makes the
         // sum -Inf.
         h.Labels({"/a"}).Observe(-INFINITY);
       },
       "# HELP d_seconds D.\n# TYPE d_seconds histogram\n"
       "d_seconds_bucket{route=\"/a\",le=\"1\"} 1\n"
       "d_seconds_bucket{route=\"/a\",le=\"+Inf\"} 1\n"
       "d_seconds_sum{route=\"/a\"} -Inf\n"
       "d_seconds_count{route=\"/a\"} 1\n"
       "d_seconds_bucket{route=\"/b\",le=\"1\"} 0\n"
       "d_seconds_bucket{route=\"/b\",le=\"+Inf\"} 1\n"
       "d_seconds_sum{route=\"/b\"} 2\n"
       "d_seconds_count{route=\"/b\"} 1\n"},
      {"a NaN observation counts in +Inf only",
       [](Registry& r) { r.AddHistogram("d", "D.", {}, {1}).Observe(NAN); },
       "# HELP d D.\n# TYPE d histogram\n"
       "d_bucket{le=\"1\"} 0\nd_bucket{le=\"+Inf\"} 1\nd_sum NaN\nd_count 1\n"},
      {"callbacks are read at render; one without a value leaves no sample",
       [](Registry& r) {
         // The lambda returns a plain double, which std::function converts to the optional that
         // Callback asks for.
         r.AddCallback("stored", "Stored.", MetricType::kGauge, [] { return 2.5; });
         r.AddCallback("lost_total", "Lost.", MetricType::kCounter,
                       []() -> std::optional<double> { return std::nullopt; });
       },
       "# HELP stored Stored.\n# TYPE stored gauge\nstored 2.5\n"
       "# HELP lost_total Lost.\n# TYPE lost_total counter\n"},
      {"families come in registration order",
       [](Registry& r) {
         // The names are registered against alphabetical order, so sorting the families by name
         // would fail the case.
         r.AddGauge("zeta", "Z.");
         r.AddGauge("alpha", "A.");
       },
       "# HELP zeta Z.\n# TYPE zeta gauge\nzeta 0\n# HELP alpha A.\n# TYPE alpha gauge\nalpha 0\n"},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case lets the cases reuse names such as d_seconds, which a single
    // registry would refuse.
    Registry registry;
    c.build(registry);
    EXPECT_EQ(registry.Render(), c.want);
  }
}

TEST(RenderTest, CallbacksAreComputedAtEachRender) {
  Registry registry;
  // The callback holds a reference to this variable, so it must still exist at each render. The
  // later assignment reaches the output without any call to the registry.
  double stored = 1;
  registry.AddCallback("stored", "Stored.", MetricType::kGauge, [&] { return stored; });
  EXPECT_EQ(registry.Render(), "# HELP stored Stored.\n# TYPE stored gauge\nstored 1\n");
  stored = 4;
  EXPECT_EQ(registry.Render(), "# HELP stored Stored.\n# TYPE stored gauge\nstored 4\n");
}

TEST(RenderTest, AKeptChildHandleAndALookupCountIntoOneSeries) {
  Registry registry;
  Counter& c = registry.AddCounter("req_total", "R.", {"route"});
  // The kept handle and the later lookup name the same label values, so 1 + 2 + 1 come out as one
  // series of 4.
  Counter::Child kept = c.Labels({"/health"});
  kept.Inc();
  c.Labels({"/health"}).Add(2);
  kept.Inc();
  EXPECT_EQ(registry.Render(),
            "# HELP req_total R.\n# TYPE req_total counter\nreq_total{route=\"/health\"} 4\n");
}

// Each misuse runs in the separate process that EXPECT_DEATH starts. The pattern asks for the
// check's own message with the metrics prefix, so a crash for some other reason does not pass.
TEST(RegistryDeathTest, MisuseIsAProgrammingError) {
  const struct {
    const char* name;
    std::function<void(Registry&)> misuse;
  } cases[] = {
      {"a name taken twice",
       [](Registry& r) {
         // Names are compared without regard to type, so a gauge and a counter cannot share one.
         r.AddGauge("g", "G.");
         r.AddCounter("g", "G.");
       }},
      {"a name a histogram's samples use",
       [](Registry& r) {
         // No family is called d_count yet, but registering the histogram has reserved that name
         // for its samples.
         r.AddHistogram("d", "D.", {}, {1});
         r.AddCounter("d_count", "C.");
       }},
      {"an invalid metric name", [](Registry& r) { r.AddGauge("bad-name", "B."); }},
      {"an invalid label name", [](Registry& r) { r.AddGauge("g", "G.", {"bad label"}); }},
      {"a label name twice",
       [](Registry& r) {
         r.AddGauge("g", "G.", {"a", "a"});
       }},
      {"le on a histogram", [](Registry& r) { r.AddHistogram("d", "D.", {"le"}, {1}); }},
      {"bounds that do not increase",
       [](Registry& r) {
         // Equal neighbours are refused because each bound must be strictly greater than the one
         // before.
         r.AddHistogram("d", "D.", {}, {1, 1});
       }},
      {"a NaN bound", [](Registry& r) { r.AddHistogram("d", "D.", {}, {NAN}); }},
      {"too few label values",
       [](Registry& r) {
         // The registration itself is valid; the lookup fails, as it gives one value for two label
         // names.
         r.AddCounter("c", "C.", {"a", "b"}).Labels({"x"});
       }},
      {"label values missing", [](Registry& r) { r.AddCounter("c", "C.", {"a"}).Inc(); }},
      {"a histogram callback",
       [](Registry& r) { r.AddCallback("h", "H.", MetricType::kHistogram, [] { return 1.0; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry is built inside the statement, so it exists only in the process that is
    // expected to die.
    EXPECT_DEATH(
        {
          Registry registry;
          c.misuse(registry);
        },
        "check failed: .*metrics: ");
  }
}

}  // namespace
}  // namespace catalogue::metrics
