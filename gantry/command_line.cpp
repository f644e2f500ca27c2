/*
 * Parses the arguments, runs one subcommand and turns its outcome into the process's exit code.
 * Hashing reads a password from stdin and needs no configuration; the other two subcommands first
 * load the file, and a file that fails to load ends both with the usage code. Results go to
 * stdout, prompts and errors to stderr, so a redirected hash comes without them.
 */
#include "gantry/command_line.hpp"

#include "gantry/config.hpp"
#include "gantry/exit_code.hpp"
#include "gantry/passwords.hpp"
#include "gantry/serve.hpp"

#include <CLI/CLI.hpp>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#ifndef GANTRY_VERSION
#define GANTRY_VERSION "unknown"
#endif

namespace gantry {
namespace {

// The password on stdin: one line, without echo when it is a terminal.
std::string read_password() {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    // Only a copy is changed, so the saved settings can be put back after the line is read.
    // TCSAFLUSH also drops input typed before echo went off.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs("Password: ", stderr);
  }
  std::string line;
  // At end of input the line stays empty, which the caller refuses.
  std::getline(std::cin, line);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  // A line piped with CRLF endings arrives as "secret\r"; left in, the carriage return would
  // become part of the hashed password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int hash_password_command() {
  if (!init_crypto()) {
    std::fputs("gantry: cannot initialise libsodium\n", stderr);
    return to_int(ExitCode::failure);
  }
  const std::string password = read_password();
  if (password.empty()) {
    std::fputs("gantry: hash-password: the password on stdin is empty\n", stderr);
    return to_int(ExitCode::usage);
  }
  auto hash = hash_password(password);
  if (!hash) {
    std::fputs("gantry: hash-password: out of memory while hashing\n", stderr);
    return to_int(ExitCode::failure);
  }
  std::printf("%s\n", hash->c_str());
  return to_int(ExitCode::ok);
}

std::expected<Config, int> config_or_error(const std::string& path) {
  auto config = load_config(path);
  if (!config) {
    std::fprintf(stderr, "gantry: %s\n", config.error().c_str());
    return std::unexpected(to_int(ExitCode::usage));
  }
  return std::move(*config);
}

}  // namespace

int run_command_line(int argc, char** argv) {
  CLI::App app(
      "gantry: the web service of soju bouncer operators: bouncer statistics and details, "
      "metrics, a bouncer watcher",
      "gantry");
  app.set_version_flag("--version", std::string("gantry ") + GANTRY_VERSION);
  // Exactly one subcommand is required, so after the parse, neither hash-password nor check-config
  // means serve.
  app.require_subcommand(1);
  app.footer(exit_codes_help);

  // Both --config options write into this one string; it keeps the default when neither is given.
  std::string config_path = default_config_path;
  auto* serve_cmd = app.add_subcommand("serve", "serve HTTP and watch the bouncers until SIGTERM or SIGINT");
  serve_cmd->add_option("--config", config_path, "the configuration file (default /etc/gantry/gantry.toml)")
      ->type_name("FILE");
  auto* check_cmd =
      app.add_subcommand("check-config", "read the configuration file and say whether it is valid");
  check_cmd->add_option("--config", config_path, "the configuration file (default /etc/gantry/gantry.toml)")
      ->type_name("FILE");
  auto* hash_cmd =
      app.add_subcommand("hash-password", "read a password (or token) on stdin and print its argon2id hash");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit() prints the help, version or error text and returns 0 for the first two; CLI11's other
    // codes collapse into the usage code.
    const int code = app.exit(e);
    return code == 0 ? to_int(ExitCode::ok) : to_int(ExitCode::usage);
  }

  if (hash_cmd->parsed()) return hash_password_command();
  auto config = config_or_error(config_path);
  if (!config) return config.error();
  if (check_cmd->parsed()) {
    std::printf("%s: valid: %zu bouncers, %zu operators, %zu API tokens\n", config->path.c_str(),
                config->bouncers.size(), config->operators.size(), config->api_tokens.size());
    return to_int(ExitCode::ok);
  }
  (void)serve_cmd;
  return to_int(serve(std::move(*config)));
}

}  // namespace gantry
