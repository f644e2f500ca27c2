// Runs programs for tests and the benchmark: to completion (run_process), or
// as a Child that the caller watches and signals while it runs, e.g. SIGINT
// once a line shows on its output.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle::test {

struct ProcessResult {
  int exit_code = -1;    // the exit status, or 128 + the signal that ended it
  int signal = 0;        // the signal that ended it; 0 when it exited
  std::string out;       // everything written to stdout (unless sent to a file)
  std::string err;       // everything written to stderr (unless sent to a file)
  long max_rss_kib = 0;  // its peak resident memory
};

struct ProcessOptions {
  std::string input;  // written to the program's stdin, which is then closed
  // Environment changes on top of this process's environment: a value sets
  // the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool search_path = false;  // look argv[0] up on PATH; otherwise it is a path
  // When not empty, stdout and stderr are both appended to this file
  // instead of being captured.
  std::string output_file;
  // When not negative, this descriptor becomes the child's stdin (`input` is then unused).
  int stdin_fd = -1;
  bool new_session = false;  // run it in a session of its own (setsid)
  // Its stderr is a pseudo-terminal of this width (read back as `err`, byte
  // for byte: no newline translation), so it behaves as it does for a person.
  bool stderr_terminal = false;
  unsigned short terminal_columns = 200;
  // Its stdin is a pseudo-terminal, as when a person runs it (`input` and
  // `stdin_fd` are then unused; nothing is typed at it).
  bool stdin_terminal = false;
  // How long wait() waits for it before killing it (SIGKILL) and throwing.
  std::chrono::milliseconds limit = std::chrono::minutes(5);
};

class Child {
 public:
  // Starts argv[0]; throws std::runtime_error if it cannot be started.
  explicit Child(const std::vector<std::string>& argv, ProcessOptions options = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is killed (SIGKILL) and reaped.
  ~Child();

  int pid() const noexcept { return pid_; }

  // Reads its output until `text` shows on stdout or stderr; false when the
  // child closed both first, or `limit` passed.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Reads its output for `duration` (so it cannot stall on a full pipe), or
  // until it closed both.
  void read_for(std::chrono::milliseconds duration);
  // Sends `sig` (SIGINT, SIGTERM, SIGKILL, ...) if it has not been reaped yet.
  void signal(int sig);
  // Types `text` at its stdin, which must be a terminal (stdin_terminal).
  void type(std::string_view text);
  // Whether it has ended (it is then reaped; wait() gives its result).
  bool finished();
  // Reads its output to the end and waits for it to end; throws if it runs
  // on past options.limit (it is killed first).
  ProcessResult wait();

  // What it wrote so far.
  const std::string& out() const noexcept { return result_.out; }
  const std::string& err() const noexcept { return result_.err; }

 private:
  // Moves data through the pipes until `done()` holds, all of them are
  // closed, or `deadline`; returns whether `done()` held.
  template <class Done>
  bool pump(std::chrono::steady_clock::time_point deadline, Done done);
  void close_fd(int& fd) noexcept;
  void reaped(int status, const ::rusage& usage);

  std::string program_;
  ProcessOptions options_;
  int pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;  // our ends of its pipes
  int terminal_in_ = -1;               // our end of its stdin's terminal, kept open until it ends
  std::size_t written_ = 0;
  ProcessResult result_;
};

// Starts argv[0], feeds it `input`, and waits for it (within options.limit).
// Throws std::runtime_error if it cannot be started or runs too long.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace brindle::test
