#include "plan.hpp"

#include "errors.hpp"
#include "inventory.hpp"
#include "report.hpp"
#include "transaction.hpp"

#include <brindle/pg.hpp>

#include <fmt/format.h>

namespace brindle::cli {
namespace {

void print_row(Output& out, const std::string& table, std::int32_t rows) {
  out.result(fmt::format("  {:<40}{:>8}", table, rows));
}

void print_rows(Output& out, const Digest& digest, auto rows_of, bool with_user) {
  for (const auto& t : digest.tables)
    if (with_user || t.table != table::user) print_row(out, table_text(t.table), rows_of(t.table));
}

void print_text(Output& out, const PlanRequest& req, const Inventory& inv) {
  const std::string user = quote_name(req.username);
  out.result(inv.reverse() ? "plan: reverse-migrate " + user + " keeping network " +
                                 network_text(inv.networks[*inv.kept]) + ", reading " + req.source.display
                           : "plan: migrate " + user + ", reading " + req.source.display);
  out.result(std::string("user ") + quote_name(inv.username) + ": " + (inv.enabled ? "enabled" : "disabled") +
             (inv.admin ? ", admin" : ""));
  out.result(fmt::format("networks ({}, in ascending id):", inv.networks.size()));
  for (std::size_t i = 0; i < inv.networks.size(); ++i) {
    const NetworkInfo& n = inv.networks[i];
    const bool kept = inv.reverse() && i == *inv.kept;
    out.result(fmt::format("  {} {}. {:<24} {} {}{}", kept ? '*' : ' ', i + 1,
                           n.name ? quote_name(*n.name) : std::string("(unnamed)"), quote_name(n.addr),
                           n.enabled ? "enabled" : "disabled", kept ? " (kept)" : ""));
  }
  out.result(inv.reverse() ? "would move (the kept network only):" : "would move:");
  print_rows(
      out, inv.moves, [&](std::string_view t) { return inv.moves.rows(t); }, true);
  if (inv.reverse()) {
    out.result("left behind by design (a reverse migration keeps one network):");
    print_rows(
        out, inv.everything, [&](std::string_view t) { return inv.left_by_design(t); }, false);
  }
  const std::string left = left_behind_text(inv.left_behind);
  if (left.empty()) {
    out.result("left behind: nothing");
    return;
  }
  out.result("left behind (deleted with the user from the source):");
  for (const auto& t : inv.left_behind)
    if (t.rows > 0) print_row(out, t.table, t.rows);
  out.result(std::string(inv.reverse() ? "reverse-migrate" : "migrate") +
             " refuses while rows would be left behind, unless given --allow-left-behind");
}

nlohmann::json plan_json(const PlanRequest& req, const Inventory& inv) {
  nlohmann::json j = {
      {"command", "plan"},
      {"operation", inv.reverse() ? "reverse-migrate" : "migrate"},
      {"source", req.source.display},
      {"user", {{"username", inv.username}, {"admin", inv.admin}, {"enabled", inv.enabled}}},
      {"networks", networks_json(inv)},
      {"moves", counts_json(inv.moves)},
      {"left_behind", left_behind_json(inv.left_behind)},
      {"would_refuse", total_rows(inv.left_behind) > 0},
      {"exit_code", 0},
  };
  if (inv.reverse()) j["left_behind_by_design"] = by_design_json(inv);
  return j;
}

}  // namespace

asio::awaitable<ExitCode> run_plan(Output& out, const PlanRequest& req) {
  auto fail = [&](ExitCode code, const std::string& message) {
    if (req.json) out.json({{"command", "plan"}, {"exit_code", to_int(code)}, {"error", out.scrub(message)}});
    out.error(message);
    return code;
  };

  auto source = co_await pg::Connection::connect(req.source.conninfo);
  if (!source)
    co_return fail(ExitCode::database, "cannot connect to the source (" + req.source.display +
                                           "): " + error_text(source.error()));
  if (auto b = co_await begin_read_only(*source); !b)
    co_return fail(ExitCode::database, "source: " + error_text(b.error()));

  std::optional<std::string_view> keep;
  if (req.keep_network) keep = *req.keep_network;
  auto inv = co_await read_inventory(*source, req.username, keep);
  co_await rollback(*source);
  if (!inv) co_return fail(exit_code_of(inv.error()), "source: " + error_text(inv.error()));

  if (req.json)
    out.json(plan_json(req, *inv));
  else
    print_text(out, req, *inv);
  co_return ExitCode::ok;
}

}  // namespace brindle::cli
