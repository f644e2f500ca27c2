/*
 * Asks for a password on the event loop and words the error for when none was given.
 * password_prompt builds the shared object that sessions call: its ask function starts
 * read_password, which writes the question to stderr, holds a QuietInput while read_line waits,
 * and hands back the line or nothing. QuietInput must outlive the read, because it restores both
 * the echo and the descriptor flags that the read changes. with_password_advice is installed as
 * the object's refused hook.
 */
#include "password_prompt.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace brindle::cli {
namespace {

// Echo off on a terminal, and standard input's flags as they were, until destroyed.
class QuietInput {
 public:
  // A duplicated descriptor shares its status flags with the original, so when Asio makes the
  // duplicate non-blocking, standard input becomes non-blocking too. The flags are taken before
  // that happens and put back by the destructor.
  QuietInput() : flags_(::fcntl(STDIN_FILENO, F_GETFL)) {
    if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // Stays false for a pipe or a file, where tcgetattr fails, so the destructor then leaves the
      // terminal settings alone.
      terminal_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
  }
  QuietInput(const QuietInput&) = delete;
  QuietInput& operator=(const QuietInput&) = delete;
  ~QuietInput() {
    if (terminal_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    if (flags_ >= 0) ::fcntl(STDIN_FILENO, F_SETFL, flags_);
  }

 private:
  int flags_;
  termios saved_{};
  bool terminal_ = false;
};

// A line from standard input without blocking the event loop where it can be
// waited on (a terminal, a pipe); a file is read as it is.
asio::awaitable<std::optional<std::string>> read_line() {
  std::string line;
  std::array<char, 256> buf{};
  // The stream descriptor closes what it was given when it is destroyed; a duplicate keeps
  // standard input itself open.
  const int fd = ::dup(STDIN_FILENO);
  if (fd < 0) co_return std::nullopt;
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, fd);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_not_supported || ec == asio::error::no_permission) {
      // Not something epoll waits on: read it directly.
      const ssize_t got = ::read(STDIN_FILENO, buf.data(), buf.size());
      // A last line without a newline still counts as an answer; input that ends with nothing read
      // gives nullopt.
      if (got <= 0) co_return line.empty() ? std::nullopt : std::optional(line);
      line.append(buf.data(), static_cast<std::size_t>(got));
    } else if (ec) {
      if (ec == asio::error::eof && !line.empty()) co_return line;
      // Text typed before a cancellation is dropped, not returned as half a password.
      co_return std::nullopt;  // the end, an error, or a signal's cancellation
    } else {
      line.append(buf.data(), n);
    }
    if (const auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      // "abc\r\n" gives "abc". An empty line gives an empty string, which is not the same as
      // nullopt.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> read_password(std::string_view role) {
  std::fprintf(stderr, "Password for the %.*s: ", static_cast<int>(role.size()), role.data());
  std::fflush(stderr);
  std::optional<std::string> line;
  {
    const QuietInput quiet;
    line = co_await read_line();
  }
  // With echo off, the Enter key moved no cursor, so the line is ended here, after the inner scope
  // has restored the terminal.
  std::fputs("\n", stderr);
  std::fflush(stderr);
  co_return line;
}

std::shared_ptr<PasswordPrompt> password_prompt(std::string role, PasswordMode mode, bool terminal,
                                                std::function<void(const std::string&)> on_typed) {
  auto prompt = std::make_shared<PasswordPrompt>();
  prompt->mode = mode;
  prompt->terminal = terminal;
  // The closure owns the role while read_password only views it, so the prompt must live until the
  // returned coroutine has finished.
  prompt->ask = [role = std::move(role)]() { return read_password(role); };
  prompt->on_typed = std::move(on_typed);
  prompt->refused = with_password_advice;
  return prompt;
}

pg::Error with_password_advice(pg::Error error, PasswordMode mode) {
  pg::ErrorFields f = error.fields();
  // Only the hint is replaced; the kind and the other fields pass through unchanged.
  f.hint =
      "the server asks for a password: give one in ~/.pgpass, in the file PGPASSFILE names, or in "
      "PGPASSWORD";
  f.hint += mode == PasswordMode::never ? " (-w forbids asking for it)"
                                        : ", or run brindle on a terminal, or with -W, to be asked for it";
  return pg::Error(error.kind(), std::move(f));
}

}  // namespace brindle::cli
