// Everything the program writes goes through Output: results to stdout,
// errors to stderr (one line each, prefixed "brindle: "), and a progress line
// on stderr when stderr is a terminal (or when asked for).
//
// Every line is scrubbed of the secrets Output knows (the passwords of the
// connection strings in use and PGPASSWORD) and has its control characters
// escaped, so text from a database cannot steer the terminal.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::cli {

class Output {
 public:
  Output(std::FILE* out = stdout, std::FILE* err = stderr);

  // Adds secrets to scrub from now on; values shorter than four bytes are
  // not scrubbed from free text (they would mangle it), but never shown as
  // part of a connection string either (see masked()).
  void add_secrets(const std::vector<std::string>& secrets);

  void result(std::string_view line);
  void error(std::string_view line);
  // A line of --verbose's log on stderr: "brindle: 2026-01-31T12:00:00.250Z "
  // and the line; not printed given --quiet.
  void log(std::string_view line);
  void json(const nlohmann::json& document);

  // The progress line: drawn only when stderr is a terminal, unless
  // set_progress() says otherwise; result and error lines clear it and draw
  // it again after themselves. On a terminal it is cut to the terminal's
  // width, so that it never wraps.
  bool shows_progress() const noexcept { return tty_; }
  void set_progress(bool on) noexcept { tty_ = on; }
  // --quiet: result lines and the progress line are not printed; errors and
  // JSON documents still are.
  void set_quiet() noexcept {
    quiet_ = true;
    tty_ = false;
  }
  void progress(std::string line);
  void end_progress();

  // Secrets replaced by "****".
  std::string scrub(std::string_view text) const;

 private:
  std::string clean(std::string_view text) const;
  void write_line(std::FILE* f, std::string_view prefix, std::string_view line);

  std::FILE* out_;
  std::FILE* err_;
  bool tty_ = false;
  bool quiet_ = false;
  std::string progress_;
  std::vector<std::string> secrets_;
};

// A name for people: in double quotes, with quotes, backslashes and control
// bytes escaped.
std::string quote_name(std::string_view name);

}  // namespace brindle::cli
