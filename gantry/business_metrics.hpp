// What gantry reports to Prometheus: the bouncers' checks and soju counts,
// logins, and HTTP requests. prometheus-cpp's metrics are safe to update
// from any thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <string>
#include <string_view>

namespace gantry {

struct SojuCounts;

namespace business_metrics {

class Metrics {
 public:
  Metrics();

  // One HTTP request: its route (the pattern, never the path itself, and a
  // text that lives as long as the process), status and duration.
  void record_event_metrics(std::string_view route, unsigned status, std::chrono::duration<double> took);
  // A bouncer's last check: whether its database and listener answered, and its counts.
  void record_soju_metrics(const std::string& bouncer, bool database_up, const SojuCounts* counts);
  void record_irc(const std::string& bouncer, bool up);
  // The number of logins, by outcome ("success", "failure", "limited").
  prometheus::Counter& login_counter(std::string_view outcome);

  // Migrations: one started, one finished in `state` after `took`, rows written.
  void migration_started();
  void migration_finished(const std::string& state, std::chrono::duration<double> took);
  // One that ended while queued: counted by its state, never running.
  void migration_ended_queued(const std::string& state);
  prometheus::Counter& migration_rows() { return migration_rows_; }

  // The text exposition format.
  std::string serialize() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Gauge>& up_;
  prometheus::Family<prometheus::Gauge>& users_;
  prometheus::Family<prometheus::Gauge>& users_enabled_;
  prometheus::Family<prometheus::Gauge>& networks_;
  prometheus::Family<prometheus::Gauge>& networks_enabled_;
  prometheus::Family<prometheus::Gauge>& channels_;
  prometheus::Family<prometheus::Gauge>& messages_;
  prometheus::Family<prometheus::Gauge>& web_push_;
  prometheus::Family<prometheus::Counter>& logins_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& request_seconds_;
  // The series of each route and status, found once: a request then only counts.
  struct RouteSeries {
    prometheus::Counter* requests;
    prometheus::Histogram* seconds;
  };
  std::shared_mutex series_mutex_;  // read by every request; written once per route and code
  std::map<std::pair<std::string_view, unsigned>, RouteSeries> series_;
  prometheus::Family<prometheus::Counter>& migrations_;
  prometheus::Gauge& migrations_running_;
  prometheus::Histogram& migration_seconds_;
  prometheus::Counter& migration_rows_;
};

}  // namespace business_metrics
}  // namespace gantry
