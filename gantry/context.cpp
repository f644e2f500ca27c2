/*
 * Builds the state the routes share from one Config, and writes audit events for them.
 */
#include "gantry/context.hpp"

#include "gantry/log.hpp"
#include "gantry/passwords.hpp"

namespace gantry {

// `config` is declared first, so it is filled before the members built from it; `c` is moved-from
// by then.
Context::Context(Config c)
    : config(std::move(c)),
      board(config.bouncers),
      tokens(config.api_tokens),
      migrations(config.migration_jobs, config.migration_queue) {
  if (config.metrics_token_hash)
    metrics_token.emplace(std::vector<ApiToken>{{"metrics", *config.metrics_token_hash}});
  unknown_operator_hash = hash_password(random_hex(16)).value_or("");
}

void Context::audit_event(nlohmann::json event) {
  if (!audit) return;
  if (auto written = audit->record(std::move(event)); !written) log_line(written.error());
}

}  // namespace gantry
