/*
 * Builds everything the server needs, runs the event loops until a signal, and takes it all down
 * in order. The context, the TLS settings and the loops are locals of one function, shared by
 * reference with the request handlers and the watchers, so their order of declaration is also
 * their order of survival. A failure to set up crypto, the audit log, TLS or the listening socket
 * is logged and returned before any watcher starts.
 */
#include "gantry/serve.hpp"

#include "gantry/context.hpp"
#include "gantry/http_server.hpp"
#include "gantry/irc_check.hpp"
#include "gantry/log.hpp"
#include "gantry/passwords.hpp"
#include "gantry/router.hpp"
#include "gantry/watcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <csignal>
#include <functional>
#include <cstdio>
#include <thread>
#include <vector>

namespace gantry {

ExitCode serve(Config config) {
  if (!init_crypto()) {
    log_line("cannot initialise libsodium (no source of randomness)");
    return ExitCode::failure;
  }
  // With SIGPIPE ignored, writing to a socket the peer has closed gives an error instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Read now, because config is moved into the context below.
  const int threads = config.http_threads;
  // Declared before the event loop, so that the coroutines the loop still
  // holds when it is destroyed never outlive what they refer to.
  Context ctx(std::move(config));
  if (ctx.config.audit_log) {
    auto audit = AuditLog::open(*ctx.config.audit_log);
    if (!audit) {
      log_line(audit.error());
      return ExitCode::failure;
    }
    ctx.audit = std::move(*audit);
  }
  // One client context serves every watcher by reference, so it too is declared ahead of the
  // loops. Optional, so that it can be built inside the try and still live after it.
  std::optional<asio::ssl::context> tls;
  try {
    tls.emplace(make_tls_client_context(ctx.config.watcher_ca_file));
  } catch (const boost::system::system_error& e) {
    log_line("cannot load [watcher] ca_file " + ctx.config.watcher_ca_file.value_or("") + ": " +
             e.code().message());
    return ExitCode::failure;
  }
  EventLoops loops(threads);
  ctx.loops = &loops;
  asio::io_context& io = loops.main();

  HttpLimits limits;
  limits.max_connections = ctx.config.max_connections;
  std::optional<HttpServer> server;
  try {
    server.emplace(
        loops, ctx.config.listen, limits,
        [&ctx](Request request, std::string peer) { return route(ctx, std::move(request), std::move(peer)); },
        [&ctx](const Response& r) { ctx.metrics.record_event_metrics("unmatched", r.result_int(), {}); });
  } catch (const boost::system::system_error& e) {
    log_line("cannot listen on " + ctx.config.listen.host + ":" + std::to_string(ctx.config.listen.port) +
             ": " + e.code().message());
    return ExitCode::failure;
  }
  const auto endpoint = server->local_endpoint();
  const std::string host = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                      : endpoint.address().to_string();
  std::printf("listening on http://%s:%u\n", host.c_str(), static_cast<unsigned>(endpoint.port()));
  // Stdout to a pipe or file is buffered, so without the flush a parent process waiting for this
  // line might not see it.
  std::fflush(stdout);

  server->start();
  const bouncer_watcher::Timing timing{ctx.config.watcher_interval, ctx.config.watcher_timeout};
  // Each watcher keeps a reference to its element of ctx.config.bouncers, so that vector must not
  // change while the loops run.
  for (const Bouncer& b : ctx.config.bouncers)
    asio::co_spawn(asio::make_strand(loops.next()),
                   bouncer_watcher::handle_bouncer(b, timing, ctx.board, ctx.metrics, *tls), asio::detached);

  // A signal: stop accepting, cancel the migrations that have not reached
  // their commits (both databases roll back), let the committing ones
  // finish, then stop.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer drained(io);
  // Polls every 50 ms by rearming the timer until no migration is running, then stops the loops,
  // which lets loops.run() below return. It captures locals by reference, which holds because this
  // function stays in loops.run() meanwhile.
  std::function<void()> wait_for_migrations = [&] {
    if (ctx.migrations.running() == 0) {
      loops.stop();
      return;
    }
    drained.expires_after(std::chrono::milliseconds(50));
    drained.async_wait([&](const boost::system::error_code&) { wait_for_migrations(); });
  };
  // Armed once: a further signal during the drain is still caught by the set, but starts nothing
  // new.
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    log_line(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    server->stop();
    for (const auto& m : ctx.migrations.stop_all(signal)) {
      ctx.metrics.migration_ended_queued(m->view().state);
      routes::migrate::record_end(ctx, *m);
    }
    wait_for_migrations();
  });

  loops.run();
  // Joined after the loops have returned and while the context is still whole.
  ctx.crypto.join();
  ctx.migrations.clear();  // their strands belong to the loops, which go first
  return ExitCode::ok;
}

}  // namespace gantry
