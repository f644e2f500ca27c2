/*
 * Starts a program with posix_spawn, feeds its stdin, gathers its output in memory or a file, and
 * reaps it under a time limit. One poll loop, pump(), serves the calls that wait for text, for a
 * duration or for the end, so piped data moves only while one of these runs. A descriptor of -1
 * means closed or never opened. Reaping is recorded once, because the system may give the pid to
 * another process afterwards.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <tuple>

extern char** environ;

namespace brindle::test {
namespace {

using Clock = std::chrono::steady_clock;

// Starts from this process's variables and applies the options on top: a value adds or replaces,
// an empty optional removes. Entries split at the first '=', so "A=b=c" gives the name A and the
// value "b=c".
std::vector<std::string> environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into `strings`, which must stay alive and unchanged until the spawn. The
// closing null marks the end of the array for exec.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void make_pipe(int fds[2]) {
  // With O_CLOEXEC the child keeps only the copies dup2 makes, which drop the flag. A stray write
  // end in another child would hold back end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

// Owns the descriptors made for the child until they are handed over.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// A pseudo-terminal: {our end, the program's end}. What the program writes
// reaches us as written, and the terminal is `columns` wide.
std::pair<int, int> make_terminal(unsigned short columns) {
  // O_NOCTTY keeps this from becoming the test process's own controlling terminal.
  const int ours = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (ours < 0) throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
  char name[128];
  if (grantpt(ours) != 0 || unlockpt(ours) != 0 || ptsname_r(ours, name, sizeof name) != 0) {
    ::close(ours);
    throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
  }
  const int theirs = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (theirs < 0) {
    ::close(ours);
    throw std::runtime_error(std::string("open ") + name + ": " + std::strerror(errno));
  }
  termios modes{};
  tcgetattr(theirs, &modes);
  // With output processing on, "\n" would arrive as "\r\n".
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tcsetattr(theirs, TCSANOW, &modes);
  winsize size{};
  size.ws_row = 50;
  size.ws_col = columns;
  ioctl(ours, TIOCSWINSZ, &size);
  return {ours, theirs};
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, which poll would take as no time limit. With 2500 ms left it gives 1000, and
  // the caller's loop polls again.
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

}  // namespace

// The descriptors sit in two holders until the spawn has succeeded: if this constructor throws,
// ~Child does not run, so the holders have to close them.
Child::Child(const std::vector<std::string>& argv_in, ProcessOptions options) : options_(std::move(options)) {
  if (argv_in.empty()) throw std::runtime_error("Child: no program");
  program_ = argv_in[0];
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env = environment(options_);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);

  Fds child_ends;  // closed here once the child has its copies
  Fds our_ends;    // kept unless starting fails
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options_.stdin_terminal) {
    const auto [ours, theirs] = make_terminal(options_.terminal_columns);
    child_ends.fds.push_back(theirs);
    our_ends.fds.push_back(ours);
    terminal_in_ = ours;
    posix_spawn_file_actions_adddup2(&actions, theirs, 0);
  } else if (options_.stdin_fd >= 0) {
    // Still the caller's to close; the child gets a copy.
    posix_spawn_file_actions_adddup2(&actions, options_.stdin_fd, 0);
  } else {
    int p[2];
    make_pipe(p);
    child_ends.fds.push_back(p[0]);
    our_ends.fds.push_back(p[1]);
    in_ = p[1];
    posix_spawn_file_actions_adddup2(&actions, p[0], 0);
  }
  if (!options_.output_file.empty()) {
    // Appending keeps what the file already holds. The actions run in order, so 1 is the file by
    // the time it is copied to 2, and both streams share it.
    posix_spawn_file_actions_addopen(&actions, 1, options_.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    for (int target : {1, 2}) {
      int p[2];
      if (target == 2 && options_.stderr_terminal) {
        // The pair {ours, theirs} lines up with a pipe's {read, write}, so the code below serves
        // both.
        std::tie(p[0], p[1]) = make_terminal(options_.terminal_columns);
      } else {
        make_pipe(p);
      }
      child_ends.fds.push_back(p[1]);
      our_ends.fds.push_back(p[0]);
      (target == 1 ? out_ : err_) = p[0];
      posix_spawn_file_actions_adddup2(&actions, p[1], target);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // In its own session the child does not get signals typed at the test's terminal, such as
  // Ctrl-C.
  if (options_.new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = options_.search_path
                     ? posix_spawnp(&pid, c_argv[0], &actions, &attr, c_argv.data(), c_env.data())
                     : posix_spawn(&pid, c_argv[0], &actions, &attr, c_argv.data(), c_env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot start " + program_ + ": " + std::strerror(rc));
  // The members own our ends from here on. The child's ends close when the constructor returns; a
  // write end left open here would keep end of file from ever arriving.
  our_ends.fds.clear();
  pid_ = pid;

  // With no input the child sees end of file at once. Otherwise writes must not block, or a child
  // stuck on its own full output pipe would leave both sides waiting.
  if (in_ >= 0) {
    if (options_.input.empty())
      close_fd(in_);
    else
      fcntl(in_, F_SETFL, O_NONBLOCK);
  }
}

// The source is left with -1 values, so its destructor neither closes these descriptors nor kills
// the child.
Child::Child(Child&& other) noexcept
    : program_(std::move(other.program_)),
      options_(std::move(other.options_)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      terminal_in_(std::exchange(other.terminal_in_, -1)),
      written_(other.written_),
      result_(std::move(other.result_)) {}

Child::~Child() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  // A child still running is killed and then waited for, so no zombie stays behind. The terminal
  // closes only after that.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(terminal_in_);
}

void Child::close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves data until done() holds, the deadline passes or the descriptors it serves are closed, and
// returns the last answer of done(). That is asked once before polling, so output gathered by an
// earlier call counts.
template <class Done>
bool Child::pump(Clock::time_point deadline, Done done) {
  // A child that exits without reading its input must not kill the test with SIGPIPE.
  struct sigaction ignore {
  }, previous{};
  // Holds for the whole process until the old action is restored below. A write to a closed pipe
  // then fails with EPIPE instead.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  bool met = done();
  while (!met && (out_ >= 0 || err_ >= 0 || in_ >= 0) && Clock::now() < deadline) {
    // poll skips negative descriptors and reports no events for them.
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
    if (poll(fds, 3, milliseconds_until(deadline)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, also an error from a closed reader: the write then fails and the pipe is
    // closed.
    if (fds[2].revents != 0) {
      // Writes may be partial. Of 100000 bytes the pipe may take 65536, and the next round goes on
      // from there.
      const ssize_t n = ::write(in_, options_.input.data() + written_, options_.input.size() - written_);
      if (n > 0) written_ += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written_ == options_.input.size()) close_fd(in_);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result_.out : result_.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file on a pipe is 0, but Linux reports a terminal whose other end has closed as
        // the error EIO; both land here.
        close_fd(i == 0 ? out_ : err_);
      }
    }
    met = done();
  }
  sigaction(SIGPIPE, &previous, nullptr);
  return met;
}

bool Child::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
  if (!options_.output_file.empty()) throw std::logic_error("Child: its output goes to a file");
  // Searches the whole text gathered so far, so a match split over two reads is found, as is one
  // printed before this call.
  return pump(Clock::now() + limit, [&] {
    return result_.out.find(text) != std::string::npos || result_.err.find(text) != std::string::npos;
  });
}

void Child::read_for(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  pump(deadline, [] { return false; });
  if (Clock::now() < deadline) std::this_thread::sleep_until(deadline);  // both outputs closed early
}

void Child::signal(int sig) {
  // No signal after reaping, when the pid may belong to another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void Child::type(std::string_view text) {
  if (terminal_in_ < 0) throw std::logic_error("the child's stdin is not a terminal");
  while (!text.empty()) {
    const ssize_t n = ::write(terminal_in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("typing at the child: ") + std::strerror(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Does not block: wait4 with WNOHANG returns 0 while the child runs. The first success stores the
// result, and later calls answer from the flag.
bool Child::finished() {
  if (reaped_) return true;
  int status = 0;
  rusage usage{};
  pid_t r;
  while ((r = wait4(pid_, &status, WNOHANG, &usage)) < 0 && errno == EINTR) {
  }
  if (r != pid_) return false;
  reaped(status, usage);
  return true;
}

void Child::reaped(int status, const rusage& usage) {
  reaped_ = true;
  result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // Follows the shell's convention: exit(3) gives code 3 and signal 0, while death by signal 9
  // gives code 137 and signal 9.
  result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result_.max_rss_kib = usage.ru_maxrss;
}

ProcessResult Child::wait() {
  // The limit runs from this call, not from the child's start.
  const auto deadline = Clock::now() + options_.limit;
  // Reads while the child runs, as a full pipe would block it and it would never exit.
  pump(deadline, [] { return false; });
  close_fd(in_);
  // Closed outputs do not mean that the child has exited. When output goes to a file and there is
  // no input, pump() returns at once and this loop does the waiting.
  while (!finished()) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      rusage usage{};
      while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      // Recorded before the throw, so the destructor does not signal or wait for the pid again.
      reaped(status, usage);
      throw std::runtime_error(program_ + " was still running after " +
                               std::to_string(options_.limit.count()) + " ms and was killed; its stderr:\n" +
                               result_.err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close_fd(out_);
  close_fd(err_);
  close_fd(terminal_in_);
  return result_;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Child child(argv, options);
  return child.wait();
}

}  // namespace brindle::test
