// Command-line parsing (CLI11) and dispatch to the commands, each in its own file.
#include "command_line.hpp"

#include "batch.hpp"
#include "event_loop.hpp"
#include "help.hpp"
#include "password_prompt.hpp"
#include "plan.hpp"
#include "remove_command.hpp"
#include "signals.hpp"
#include "users_list.hpp"
#include "report/conninfo.hpp"
#include "report/errors.hpp"
#include "report/exit_code.hpp"
#include "report/json.hpp"
#include "report/output.hpp"

#include <CLI/CLI.hpp>
#include <brindle/asio.hpp>
#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#ifndef BRINDLE_VERSION
#define BRINDLE_VERSION "unknown"
#endif

namespace brindle::cli {
namespace {

constexpr const char* environment_help =
    "Environment:\n"
    "  BRINDLE_SOURCE, BRINDLE_TARGET  default --source and --target\n"
    "  PGHOST, PGUSER, PGPASSWORD, PGPASSFILE, PGSERVICE, ...  read by libpq as usual\n";

// Thrown for a request that parses but cannot be carried out. run_command_line() catches it at its
// end and turns it into the same report as a parse error.
struct UsageError {
  std::string message;
};

// More jobs than this would only queue for the servers' connection slots.
constexpr int max_jobs = 32;

// --connect-timeout, --lock-timeout and --statement-timeout, in seconds, and
// --trust-database-objects, for every command.
struct LimitArgs {
  double connect_timeout = 10;
  double lock_timeout = 30;
  double statement_timeout = 0;
  bool trust_objects = false;
  bool ask_password = false, never_ask_password = false;
  // One LimitArgs serves all the commands, so each command adds its own --lock-timeout option here
  // while writing to the same value.
  std::vector<CLI::Option*> lock_timeout_opts;  // one per command

  // Tells a typed --lock-timeout 30 from the default 30, which the value alone cannot show.
  // Options of commands that were not named count 0, so looking through all of them is enough.
  bool lock_timeout_given() const {
    for (const CLI::Option* o : lock_timeout_opts)
      if (o->count() > 0) return true;
    return false;
  }
};

// CLI11 keeps references to the fields and writes them while parsing, so `a` must live until the
// parse is over.
void add_limit_options(CLI::App& cmd, LimitArgs& a) {
  // The range starts at 0.001 because zero is not accepted here, unlike for the two timeouts
  // below, where 0 means no limit.
  cmd.add_option("--connect-timeout", a.connect_timeout,
                 "give up connecting after SECONDS per attempt (default 10); a connect_timeout in "
                 "the connection string or PGCONNECT_TIMEOUT takes precedence; a full server is "
                 "retried within this time")
      ->check(CLI::Range(0.001, 86400.0))
      ->type_name("SECONDS");
  a.lock_timeout_opts.push_back(
      cmd.add_option("--lock-timeout", a.lock_timeout,
                     "fail a statement that waits longer than SECONDS for a lock (default 30; 0: "
                     "wait as long as it takes); a lock_timeout in the connection string's options "
                     "stands unless this is given")
          ->check(CLI::Range(0.0, 86400.0))
          ->type_name("SECONDS"));
  cmd.add_option("--statement-timeout", a.statement_timeout,
                 "fail a statement that runs longer than SECONDS (default 0: no limit, whatever the "
                 "database or role sets)")
      ->check(CLI::Range(0.0, 86400.0))
      ->type_name("SECONDS");
  auto* ask =
      cmd.add_flag("-W,--password", a.ask_password, "ask for each database's password before connecting");
  // With excludes, giving both -W and -w is a parse error, so later code never has to choose
  // between them.
  cmd.add_flag("-w,--no-password", a.never_ask_password,
               "never ask for a password (by default brindle asks on a terminal when a server wants one "
               "that was not given)")
      ->excludes(ask);
  cmd.add_flag("--trust-database-objects", a.trust_objects,
               "DANGEROUS: run even when a database holds functions, operators or casts that a role "
               "other than the connected one or a superuser owns; their code runs with this session's "
               "privileges");
}

// Each option in the group of --help it belongs to; a command's own options
// stay in `own`.
void group_options(CLI::App& cmd, const std::string& own) {
  auto in = [](const std::string& name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (CLI::Option* opt : cmd.get_options()) {
    if (!opt->nonpositional()) continue;
    // Goes by the first long name without its short form: "--verbose,-v" is looked up as
    // "--verbose". An option with no long name gets an empty string, matches no list and lands in
    // `own`.
    const std::string name = opt->get_lnames().empty() ? "" : "--" + opt->get_lnames().front();
    if (in(name, {"--help", "--version"}))
      opt->group(std::string(help_group));
    else if (in(name, {"--source", "--target", "--db"}))
      opt->group("Databases");
    else if (in(name, {"--json", "--progress", "--no-progress", "--verbose", "--quiet"}))
      opt->group("Output");
    else if (in(name, {"--connect-timeout", "--lock-timeout", "--statement-timeout", "--password",
                       "--no-password", "--trust-database-objects"}))
      opt->group("Connections");
    else
      opt->group(own);
  }
}

SessionLimits session_limits(const LimitArgs& a) {
  // Adding 0.5 before the cast rounds to the nearest millisecond, as the cast alone cuts off the
  // fraction: a product of 1000.9999 becomes 1001, not 1000.
  auto ms = [](double s) { return std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000 + 0.5)); };
  return SessionLimits{ms(a.connect_timeout), ms(a.lock_timeout), ms(a.statement_timeout),
                       a.lock_timeout_given()};
}

// Options shared by migrate and reverse-migrate.
struct MoveArgs {
  std::string source, target;
  // Kept to ask, after parsing, whether the option was given at all; only then does its value take
  // precedence over the environment.
  CLI::Option* source_opt = nullptr;
  CLI::Option* target_opt = nullptr;
  bool no_transaction = false;
  bool no_pipeline = false;
  bool no_verify = false;
  bool allow_left_behind = false;
  bool skip_history = false;
  bool json = false;
  bool progress = false;
  bool no_progress = false;
  bool verbose = false;
};

void add_move_options(CLI::App& cmd, MoveArgs& a) {
  a.source_opt = cmd.add_option("--source", a.source,
                                "source database: a libpq connection string or URI "
                                "(default: $BRINDLE_SOURCE)");
  a.target_opt = cmd.add_option("--target", a.target,
                                "target database: a libpq connection string or URI "
                                "(default: $BRINDLE_TARGET)");
  cmd.add_flag("--no-transaction", a.no_transaction,
               "run the library's statements one by one, each committing on its own; "
               "a failure part-way leaves the user row and what was copied in the target");
  cmd.add_flag("--no-pipeline", a.no_pipeline,
               "inside the transaction, send one statement at a time and wait for each "
               "(by default the writes are pipelined)");
  cmd.add_flag("--no-verify", a.no_verify, "do not compare the target's copy with the source's content");
  cmd.add_flag("--allow-left-behind", a.allow_left_behind,
               "move even when the user has rows in tables the migration does not move "
               "(they are deleted with the user from the source)");
  cmd.add_flag("--skip-history", a.skip_history,
               "do not carry the message history (\"MessageTarget\", \"Message\"); it then counts as "
               "left behind");
  cmd.add_flag("--json", a.json, "print the result as JSON");
  // Kept in a variable so that --no-progress can exclude it. With neither flag given,
  // run_command_line() leaves the choice to Output.
  auto* progress = cmd.add_flag("--progress", a.progress,
                                "draw the progress line on stderr even when it is not a terminal");
  cmd.add_flag("--no-progress", a.no_progress, "never draw the progress line")->excludes(progress);
  cmd.add_flag("--verbose,-v", a.verbose, "log each phase of each user's move, with the time, on stderr");
}

// A database whose connection string libpq can parse, or a usage error
// carrying libpq's reason.
Database checked_database(const std::string& role, std::string conninfo) {
  // Only the syntax is checked here; no connection is made, so a bad string is reported before any
  // work starts.
  if (auto problem = conninfo_problem(conninfo))
    throw UsageError{"the " + role + "'s connection string is not valid: " + *problem};
  return make_database(role, std::move(conninfo));
}

// The value counts only when the option was on the command line; otherwise `given` stays unset and
// the variable `env` is consulted. With neither, the UsageError names both ways to supply it.
Database require_database(const std::string& role, const std::string& value, const CLI::Option* opt,
                          const char* env, const char* flag) {
  std::optional<std::string> given;
  if (opt != nullptr && opt->count() > 0) given = value;
  auto conninfo = option_or_env(given, env);
  if (!conninfo) throw UsageError{"no " + role + " database: give " + flag + " CONNINFO or set " + env};
  return checked_database(role, std::move(*conninfo));
}

// --jobs: a whole number, at least 1, said in one line.
CLI::Validator whole_number_from_one() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        int n = 0;
        const char* end = text.data() + text.size();
        // from_chars takes no leading space or plus sign and stops at the first character that is
        // not a digit, so "4x" fails on `stop != end`. "0" and "-2" fail on n < 1, and a number
        // too large for int sets `ec`. An empty return is CLI11's sign that the value is valid.
        const auto [stop, ec] = std::from_chars(text.data(), end, n);
        if (ec != std::errc{} || stop != end || n < 1) return "takes a whole number, at least 1";
        return {};
      },
      "N");
}

// What the command line asked for, read before parsing so that a usage error
// is still reported in the form asked for: the command named and whether
// --json was given (both before a "--").
struct Asked {
  std::string command;
  bool json = false;
};

// A plain scan that knows nothing of option values. For `migrate --json -- bob` it gives "migrate"
// and true, and stops at the "--".
Asked asked(int argc, char** argv, const std::vector<CLI::App*>& commands) {
  Asked a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--json") a.json = true;
    // The first match stays, so a user called "plan" after `migrate` does not change the command.
    if (a.command.empty())
      for (const CLI::App* command : commands)
        if (command->get_name() == arg) a.command = arg;
  }
  return a;
}

// With --json the failure is written as a document and also as an error line. The hint names the
// command when one was recognised: "(see brindle migrate --help)", else "(see brindle --help)".
int usage_error(Output& out, const Asked& asked, const std::string& message) {
  if (asked.json) out.json(to_json(UsageFailure{asked.command, message}, out));
  out.error(message + " (see brindle " + (asked.command.empty() ? "" : asked.command + " ") + "--help)");
  return to_int(ExitCode::usage);
}

// The negative flags are turned into positive options, so with no flags given the move has a
// transaction, pipelining, verification and history. keep_network is left unset; the
// reverse-migrate branch fills it in.
MoveOptions move_options(const MoveArgs& a) {
  MoveOptions o;
  o.transaction = !a.no_transaction;
  o.pipeline = !a.no_pipeline;
  o.verify = !a.no_verify;
  o.allow_left_behind = a.allow_left_behind;
  o.history = !a.skip_history;
  return o;
}

}  // namespace

// Works in a fixed order: declare the commands, scan the raw arguments, parse them, then build one
// request and run it. The options write into locals of this function, which therefore have to stay
// in scope up to the parse and the request made from them.
int run_command_line(int argc, char** argv) {
  CLI::App app{
      "brindle: moves soju bouncer users, with everything stored under them, between soju "
      "PostgreSQL databases.",
      "brindle"};
  // Set before the commands are added, because CLI11 hands the formatter to a subcommand when it
  // is created.
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_version_flag("--version,-V", std::string("brindle ") + BRINDLE_VERSION);
  app.footer(std::string("\n") + exit_codes_help + "\n" + environment_help);
  // Exactly one command has to be named, which lets the code after the parse treat migrate as the
  // remaining case.
  app.require_subcommand(1);
  LimitArgs limits;

  // migrate
  MoveArgs m;
  std::vector<std::string> m_users;
  std::string users_from;
  int jobs = 1;
  auto* migrate = app.add_subcommand(
      "migrate",
      "move users, with all their networks and everything under them, from the source to the target");
  add_move_options(*migrate, m);
  auto* users_from_opt = migrate->add_option(
      "--users-from", users_from, "also migrate the users named in FILE, one per line ('-' for stdin)");
  users_from_opt->type_name("FILE");
  migrate
      ->add_option("--jobs,-j", jobs,
                   "migrate up to N users at once, each on its own pair of connections (at most " +
                       std::to_string(max_jobs) + "; more are taken as " + std::to_string(max_jobs) + ")")
      ->check(whole_number_from_one())
      ->type_name("N");
  // Not marked as required, since the users may all come from --users-from; an empty list is
  // refused once both sources have been joined.
  migrate->add_option("USERNAME", m_users, "users to migrate");

  // reverse-migrate
  MoveArgs r;
  std::string r_user, r_keep;
  auto* reverse = app.add_subcommand(
      "reverse-migrate",
      "move one user with only the network named by --keep-network (its name, or else its addr)");
  add_move_options(*reverse, r);
  reverse
      ->add_option("--keep-network", r_keep, "the network to keep: its name, or else its addr, byte for byte")
      ->required()
      ->type_name("NAME");
  reverse->add_option("USERNAME", r_user, "the user to move")->required();

  // remove-user
  std::string d_db, d_user;
  bool d_json = false, d_dry_run = false, d_yes = false;
  auto* remove = app.add_subcommand("remove-user", "delete one user, and what the database deletes with it");
  remove->add_option("--db", d_db, "the database: a libpq connection string or URI (not empty)")
      ->required()
      ->type_name("CONNINFO");
  remove->add_flag("--dry-run", d_dry_run, "show what would be deleted, and delete nothing");
  remove->add_flag("--yes", d_yes, "delete without asking: needed when standard input is a terminal");
  remove->add_flag("--json", d_json, "print the result as JSON");
  remove->add_option("USERNAME", d_user, "the user to delete")->required();

  // plan
  std::string p_source, p_target, p_user, p_keep;
  bool p_json = false, p_skip_history = false, p_allow_left_behind = false;
  auto* plan = app.add_subcommand(
      "plan",
      "show what a migration would move and leave behind, and, given a target, whether it would succeed "
      "there; writes nothing");
  auto* p_source_opt = plan->add_option("--source", p_source, "source database (default: $BRINDLE_SOURCE)");
  // Unlike the moves, plan works without a target, so the option and its variable may both be
  // absent.
  auto* p_target_opt = plan->add_option(
      "--target", p_target,
      "also check the target database, and exit as the move would (default: $BRINDLE_TARGET, when set)");
  auto* p_keep_opt =
      plan->add_option("--keep-network", p_keep, "plan a reverse migration keeping this network")
          ->type_name("NAME");
  plan->add_flag("--skip-history", p_skip_history, "plan a migration that leaves the message history behind");
  plan->add_flag("--allow-left-behind", p_allow_left_behind,
                 "plan a migration given --allow-left-behind: rows left behind do not fail it");
  plan->add_flag("--json", p_json, "print the plan as JSON");
  plan->add_option("USERNAME", p_user, "the user")->required();

  // One flag serves all the commands, as only one of them is parsed.
  bool quiet = false;
  for (auto* cmd : {migrate, reverse, remove, plan}) {
    auto* q = cmd->add_flag("--quiet,-q", quiet, "print only errors (and the JSON document, given --json)");
    // Only the two moves have --verbose; for the others the lookup gives null instead of throwing,
    // and there is nothing to exclude.
    if (auto* verbose = cmd->get_option_no_throw("--verbose")) verbose->excludes(q);
    add_limit_options(*cmd, limits);
    cmd->footer(std::string("\n") + exit_codes_help + "\n" + environment_help);
    for (auto* opt : cmd->get_options())
      if (opt->get_name() == "--source" || opt->get_name() == "--target") opt->type_name("CONNINFO");
  }
  // Comes after the loop above, which adds the last options, --quiet and the limits, to each
  // command.
  group_options(app, "Options");
  group_options(*migrate, "Moving");
  group_options(*reverse, "Moving");
  group_options(*remove, "Removing");
  group_options(*plan, "Planning");

  Output out;
  const std::vector<CLI::App*> commands = {migrate, reverse, remove, plan};
  // Taken from the raw arguments, so it is available even when the parse fails part-way.
  const Asked asked_for = asked(argc, argv, commands);
  // The first word, when it is not an option, names the command.
  if (argc > 1 && argv[1][0] != '-' && asked_for.command != argv[1]) {
    const std::string word = argv[1];
    std::string names;
    for (const CLI::App* command : commands) names += (names.empty() ? "" : ", ") + command->get_name();
    if (word == "help") {
      // `brindle help [COMMAND]`, as --help.
      if (argc == 2) return (std::cout << app.help(), to_int(ExitCode::ok));
      // `brindle help plan` has an argc of 3 and prints plan's help; an unknown name or any
      // further word falls through to the usage error.
      for (CLI::App* command : commands)
        if (argc == 3 && command->get_name() == argv[2])
          return (std::cout << command->help("brindle"), to_int(ExitCode::ok));
      return usage_error(out, asked_for, "brindle help takes one command: " + names);
    }
    return usage_error(out, asked_for, "unknown command " + quote_name(word) + ": the commands are " + names);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    // Keeps the error on one line, as CLI11's message may hold several.
    for (char& c : what)
      if (c == '\n') c = ' ';
    return usage_error(out, asked_for, what);
  }

  if (quiet) out.set_quiet();
  asio::io_context io;
  // Each command has its own --json variable, so the one for the parsed command is picked here.
  const bool json = plan->parsed() ? p_json : remove->parsed() ? d_json : reverse->parsed() ? r.json : m.json;
  // Completes a database with the settings shared by all commands. It takes a copy and returns it,
  // so it can wrap the lookup directly inside a request's initialiser.
  auto with_limits = [&](Database db) {
    db.limits = session_limits(limits);
    db.trust_objects = limits.trust_objects;
    const PasswordMode mode = limits.ask_password         ? PasswordMode::always
                              : limits.never_ask_password ? PasswordMode::never
                                                          : PasswordMode::when_asked;
    // Prompting needs a terminal on standard input and is ruled out by --json. Whatever is typed
    // is handed to `out` as a secret at once, before the password is used to connect.
    db.password = password_prompt(db.role, mode, ::isatty(STDIN_FILENO) == 1 && !json,
                                  [&out](const std::string& typed) { out.add_secrets({typed}); });
    // Both places set a lock timeout, and the flag wins; the user is told which value is replaced
    // and by what.
    if (db.options_lock_timeout && db.limits.lock_timeout_given)
      out.error("the " + db.role + "'s connection string sets lock_timeout=" + *db.options_lock_timeout +
                " in its options; --lock-timeout " + seconds_text(db.limits.lock_timeout) +
                " takes its place");
    return db;
  };
  try {
    if (plan->parsed()) {
      PlanRequest req{
          with_limits(require_database("source", p_source, p_source_opt, "BRINDLE_SOURCE", "--source")),
          std::nullopt, p_user, std::nullopt, p_json};
      if (p_keep_opt->count() > 0) req.keep_network = p_keep;
      req.skip_history = p_skip_history;
      req.allow_left_behind = p_allow_left_behind;
      out.add_secrets(secrets_of(req.source.conninfo));
      std::optional<std::string> given_target;
      if (p_target_opt->count() > 0) given_target = p_target;
      // Asked first because require_database() throws when there is no target, which is no error
      // for plan. With neither the option nor the variable, req.target stays empty.
      if (option_or_env(given_target, "BRINDLE_TARGET")) {
        req.target =
            with_limits(require_database("target", p_target, p_target_opt, "BRINDLE_TARGET", "--target"));
        out.add_secrets(secrets_of(req.target->conninfo));
      }
      return to_int(run_catching_signals(io, out, run_plan(out, req)));
    }
    if (remove->parsed()) {
      // An empty string would mean libpq's defaults: most often an unset shell variable.
      if (d_db.empty()) throw UsageError{"--db is empty: name the database to remove the user from"};
      // Only a terminal on standard input makes --yes necessary; from a script or pipe the removal
      // goes ahead without it. --dry-run needs no consent as it deletes nothing.
      if (!d_dry_run && !d_yes && ::isatty(STDIN_FILENO) == 1)
        throw UsageError{
            "remove-user deletes " + quote_name(d_user) +
            " and everything under it: give --yes to go ahead, or --dry-run to see what would go"};
      RemoveRequest req{with_limits(checked_database("database", d_db)), d_user, d_json, d_dry_run};
      out.add_secrets(secrets_of(req.database.conninfo));
      return to_int(run_catching_signals(io, out, run_remove(out, req)));
    }

    const bool is_reverse = reverse->parsed();
    const MoveArgs& a = is_reverse ? r : m;
    // The initialisers are evaluated from left to right, so when both databases are missing it is
    // the source that is reported. The user list starts empty and jobs at 1; the branches below
    // fill in what applies.
    BatchRequest req{
        with_limits(require_database("source", a.source, a.source_opt, "BRINDLE_SOURCE", "--source")),
        with_limits(require_database("target", a.target, a.target_opt, "BRINDLE_TARGET", "--target")),
        {},
        move_options(a),
        1,
        a.json,
        a.verbose};
    // The secrets in both connection strings are registered before the batch can print anything
    // that might quote them.
    out.add_secrets(secrets_of(req.source.conninfo));
    out.add_secrets(secrets_of(req.target.conninfo));
    // Output's own choice stands unless one of the two flags was given, and --quiet overrides
    // both.
    if ((a.progress || a.no_progress) && !quiet) out.set_progress(a.progress);
    if (is_reverse) {
      req.usernames = {r_user};
      req.options.keep_network = r_keep;
    } else {
      req.usernames = m_users;
      std::vector<std::string> origins(m_users.size(), "on the command line");
      if (users_from_opt->count() > 0) {
        std::vector<int> lines;
        auto more = read_usernames(users_from, &lines);
        if (!more) throw UsageError{more.error()};
        const std::string file = users_from == "-" ? "standard input" : quote_name(users_from);
        for (int line : lines) origins.push_back(file + " line " + std::to_string(line));
        req.usernames.insert(req.usernames.end(), more->begin(), more->end());
      }
      if (req.usernames.empty())
        throw UsageError{"no users to migrate: name them, or give --users-from FILE"};
      // Checked over both sources together, before any connection is made, so a user named on the
      // command line and again in the file is caught too.
      if (auto distinct = check_distinct(req.usernames, origins); !distinct)
        throw UsageError{distinct.error()};
      // Too many jobs is a notice, not a failure: --jobs 50 prints it and goes on with 32.
      if (jobs > max_jobs)
        out.error("--jobs " + std::to_string(jobs) + " is more than " + std::to_string(max_jobs) +
                  ": migrating up to " + std::to_string(max_jobs) + " users at once");
      req.jobs = std::min(jobs, max_jobs);
    }
    return to_int(run_batch(io, out, req));
  } catch (const UsageError& e) {
    return usage_error(out, asked_for, e.message);
  }
}

}  // namespace brindle::cli
