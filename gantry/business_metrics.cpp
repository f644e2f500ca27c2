/*
 * Registers the program's Prometheus metrics, turns events into samples and renders them as text.
 * Adding labels to a family returns the series already made for them, so the recorders for
 * bouncers and migration outcomes simply ask again on each call, while the one for HTTP requests
 * keeps pointers to its series in a map. One registry holds all the families, and serialize
 * collects from it.
 */
#include "gantry/business_metrics.hpp"

#include "gantry/soju_db.hpp"

#include <prometheus/text_serializer.h>

namespace gantry::business_metrics {
namespace {

prometheus::Family<prometheus::Gauge>& gauge(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r);
}

}  // namespace

// Each family registers itself with registry_, and members are initialised in the order of their
// declaration, so registry_ must be declared before the rest. The metrics without labels are made
// here once, with an empty label set, and kept as single series.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      up_(gauge(*registry_, "gantry_bouncer_up",
                "Whether the bouncer's last check succeeded (1) or failed (0)")),
      users_(gauge(*registry_, "gantry_bouncer_users", "Users of the bouncer")),
      users_enabled_(gauge(*registry_, "gantry_bouncer_users_enabled", "Enabled users of the bouncer")),
      networks_(gauge(*registry_, "gantry_bouncer_networks", "Networks of the bouncer's users")),
      networks_enabled_(gauge(*registry_, "gantry_bouncer_networks_enabled", "Enabled networks")),
      channels_(gauge(*registry_, "gantry_bouncer_channels", "Channels of the bouncer's networks")),
      messages_(gauge(*registry_, "gantry_bouncer_messages", "Stored messages (the planner's estimate)")),
      web_push_(gauge(*registry_, "gantry_bouncer_web_push_subscriptions", "Web push subscriptions")),
      logins_(prometheus::BuildCounter()
                  .Name("gantry_logins_total")
                  .Help("Operator logins by outcome")
                  .Register(*registry_)),
      requests_(prometheus::BuildCounter()
                    .Name("gantry_http_requests_total")
                    .Help("HTTP requests by route and status code")
                    .Register(*registry_)),
      request_seconds_(prometheus::BuildHistogram()
                           .Name("gantry_http_request_duration_seconds")
                           .Help("Time from a request read to its answer written, by route")
                           .Register(*registry_)),
      migrations_(prometheus::BuildCounter()
                      .Name("gantry_migrations_total")
                      .Help("Finished migrations by outcome state")
                      .Register(*registry_)),
      migrations_running_(prometheus::BuildGauge()
                              .Name("gantry_migrations_running")
                              .Help("Migrations running now")
                              .Register(*registry_)
                              .Add({})),
      migration_seconds_(prometheus::BuildHistogram()
                             .Name("gantry_migration_duration_seconds")
                             .Help("How long migrations took, from start to outcome")
                             .Register(*registry_)
                             .Add({}, prometheus::Histogram::BucketBoundaries{0.1, 0.5, 1, 2.5, 5, 10, 30, 60,
                                                                              120, 300, 600, 1800, 3600})),
      migration_rows_(prometheus::BuildCounter()
                          .Name("gantry_migration_rows_total")
                          .Help("Rows the targets of migrations acknowledged")
                          .Register(*registry_)
                          .Add({})) {
  // Makes the three series now, so they are exported as 0 before the first login.
  for (const char* outcome : {"success", "failure", "limited"}) login_counter(outcome);
}

void Metrics::record_event_metrics(std::string_view route, unsigned status,
                                   std::chrono::duration<double> took) {
  RouteSeries series;
  bool known = false;
  {
    // A pair of route and status seen before needs only the shared lock, so such requests can look
    // theirs up side by side.
    std::shared_lock lock(series_mutex_);
    if (auto it = series_.find({route, status}); it != series_.end()) {
      series = it->second;
      known = true;
    }
  }
  if (!known) {
    std::lock_guard lock(series_mutex_);
    // Looks again, because another thread may have added the same pair between the two locks.
    auto it = series_.find({route, status});
    if (it == series_.end()) {
      static const prometheus::Histogram::BucketBoundaries buckets{
          0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
      const std::string r(route);
      // The counter is split by route and code, the histogram by route alone: codes 200 and 404 of
      // one route get two counters but share one histogram, because the second Add finds the
      // labels taken and returns the same object.
      const RouteSeries made{&requests_.Add({{"route", r}, {"code", std::to_string(status)}}),
                             &request_seconds_.Add({{"route", r}}, buckets)};
      it = series_.emplace(std::pair{route, status}, made).first;
    }
    series = it->second;
  }
  // No lock is held by now: the metric objects synchronise themselves, and their families own
  // them, so the copied pointers stay valid.
  series.requests->Increment();
  series.seconds->Observe(took.count());
}

void Metrics::record_soju_metrics(const std::string& bouncer, bool database_up, const SojuCounts* counts) {
  up_.Add({{"bouncer", bouncer}, {"check", "database"}}).Set(database_up ? 1 : 0);
  // Without counts the gauges below keep their last values; only the up gauge has changed.
  if (counts == nullptr) return;
  const prometheus::Labels labels{{"bouncer", bouncer}};
  users_.Add(labels).Set(static_cast<double>(counts->users));
  users_enabled_.Add(labels).Set(static_cast<double>(counts->users_enabled));
  networks_.Add(labels).Set(static_cast<double>(counts->networks));
  networks_enabled_.Add(labels).Set(static_cast<double>(counts->networks_enabled));
  channels_.Add(labels).Set(static_cast<double>(counts->channels));
  // A missing estimate is exported as 0 and cannot be told from an estimate of 0.
  messages_.Add(labels).Set(static_cast<double>(counts->messages.value_or(0)));
  web_push_.Add(labels).Set(static_cast<double>(counts->web_push_subscriptions));
}

void Metrics::record_irc(const std::string& bouncer, bool up) {
  up_.Add({{"bouncer", bouncer}, {"check", "irc"}}).Set(up ? 1 : 0);
}

void Metrics::migration_started() { migrations_running_.Increment(); }

void Metrics::migration_finished(const std::string& state, std::chrono::duration<double> took) {
  // Undoes the increment of migration_started, so each start needs exactly one finish or the gauge
  // drifts.
  migrations_running_.Decrement();
  migrations_.Add({{"outcome", state}}).Increment();
  migration_seconds_.Observe(took.count());
}

// Counts the outcome only. The running gauge is left alone, so this is for a migration that was
// never reported as started, and no duration is observed.
void Metrics::migration_ended_queued(const std::string& state) {
  migrations_.Add({{"outcome", state}}).Increment();
}

prometheus::Counter& Metrics::login_counter(std::string_view outcome) {
  return logins_.Add({{"outcome", std::string(outcome)}});
}

std::string Metrics::serialize() const {
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace gantry::business_metrics
