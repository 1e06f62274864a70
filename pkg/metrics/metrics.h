// metrics: counters, gauges and histograms that cost the request path almost
// nothing, rendered for Prometheus (text exposition format 0.0.4). Serving
// the rendering is the HTTP server's (internal/http's metrics listener).
//
// Registering, once at start-up (families live as long as the registry):
//
//   metrics::Registry registry;
//   metrics::Counter& requests = registry.AddCounter(
//       "http_requests_total", "Requests answered.", {"method", "route", "code"});
//   metrics::Histogram& duration = registry.AddHistogram(
//       "http_request_duration_seconds", "Time to answer.", {"route"}, metrics::kLatencyBuckets);
//   metrics::Gauge& in_flight = registry.AddGauge("http_requests_in_flight", "Requests open.");
//   registry.AddCallback("produce_items_stored", "Items in the catalogue.",
//                        metrics::MetricType::kGauge, [&] { return double(store.Count()); });
//   metrics::AddProcessMetrics(registry);
//   metrics::AddBuildInfo(registry, "api_build_info", kVersion);
//
// Recording, on the hot path:
//
//   in_flight.Inc();                                   // a family without labels
//   requests.Labels({"GET", "/health", "200"}).Inc();  // a thread-local lookup, then the add
//   auto health = duration.Labels({"/health"});        // or resolve a child once and keep it
//   health.Observe(seconds);
//   in_flight.Dec();                                   // from any thread
//
// Every record writes only the calling thread's own cells (cells.h): no lock,
// no shared atomic read-modify-write. A scrape sums the cells of all threads,
// including those that have exited. Label values are the caller's to keep
// bounded: each distinct combination is a child that lives as long as the
// registry.
//
// Scraping: registry.Render() gives the text of every family, with the
// content type kContentType.
#pragma once

#include "pkg/metrics/counter.h"
#include "pkg/metrics/exposition.h"
#include "pkg/metrics/gauge.h"
#include "pkg/metrics/histogram.h"
#include "pkg/metrics/process.h"
#include "pkg/metrics/registry.h"
