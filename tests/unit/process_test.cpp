// The process runner the program's tests and the benchmark use: output,
// input, environment, exit codes, and signals sent while the child runs.
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(Process, KeepsStdoutStderrApartFeedsInputAndGivesTheExitCode) {
  ::setenv("BRINDLE_PROCESS_TEST_UNSET", "still here", 1);
  const ProcessResult r = run_process(
      sh("cat; printf 'to stderr ' >&2; printf '%s|%s' \"$SET\" \"${BRINDLE_PROCESS_TEST_UNSET-gone}\" >&2; "
         "exit 3"),
      {.input = std::string(200'000, 'x') + "end",
       .env = {{"SET", "a value"}, {"BRINDLE_PROCESS_TEST_UNSET", std::nullopt}}});
  ::unsetenv("BRINDLE_PROCESS_TEST_UNSET");
  EXPECT_EQ(r.out, std::string(200'000, 'x') + "end");  // larger than a pipe holds
  EXPECT_EQ(r.err, "to stderr a value|gone");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_GT(r.max_rss_kib, 0);
}

TEST(Process, SignalsArriveWhenALineShows) {
  struct Case {
    int sig;
    bool trapped;  // the child handles it and exits with 128 + sig itself
  };
  for (const Case c : {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGKILL, false}, Case{SIGINT, true},
                       Case{SIGTERM, true}}) {
    SCOPED_TRACE(testing::Message() << "signal " << c.sig << (c.trapped ? " trapped" : ""));
    const std::string n = std::to_string(c.sig);
    Child child(sh(c.trapped ? "trap 'echo caught " + n + " >&2; exit " + std::to_string(128 + c.sig) + "' " +
                                   n + "; echo ready; while :; do sleep 0.01; done"
                             : "echo ready; exec sleep 600"));
    ASSERT_TRUE(child.wait_for_output("ready\n"));
    child.signal(c.sig);
    const ProcessResult r = child.wait();
    EXPECT_EQ(r.exit_code, 128 + c.sig);
    EXPECT_EQ(r.signal, c.trapped ? 0 : c.sig);
    EXPECT_EQ(r.out, "ready\n");
    EXPECT_EQ(r.err, c.trapped ? "caught " + n + "\n" : "");
  }
}

TEST(Process, StdinOrStderrCanBeATerminal) {
  const std::string script =
      "[ -t 0 ] && echo 'stdin: terminal' || echo 'stdin: not one'; "
      "[ -t 2 ] && echo 'stderr: terminal' || echo 'stderr: not one'";
  struct Case {
    bool stdin_terminal, stderr_terminal;
    const char* out;
  };
  for (const Case k : {Case{false, false, "stdin: not one\nstderr: not one\n"},
                       Case{true, false, "stdin: terminal\nstderr: not one\n"},
                       Case{false, true, "stdin: not one\nstderr: terminal\n"},
                       Case{true, true, "stdin: terminal\nstderr: terminal\n"}}) {
    const ProcessResult r =
        run_process(sh(script), {.stderr_terminal = k.stderr_terminal, .stdin_terminal = k.stdin_terminal});
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST(Process, WaitingForOutputEndsWhenTheChildDoes) {
  Child child(sh("echo one; echo two >&2"));
  EXPECT_FALSE(child.wait_for_output("three"));
  EXPECT_EQ(child.out(), "one\n");
  EXPECT_EQ(child.err(), "two\n");
  EXPECT_EQ(child.wait().exit_code, 0);

  Child quiet(sh("exec sleep 600"));
  EXPECT_FALSE(quiet.wait_for_output("never", 50ms));  // gives up at its limit
  quiet.read_for(20ms);
  quiet.signal(SIGTERM);
  EXPECT_EQ(quiet.wait().signal, SIGTERM);
}

TEST(Process, AChildPastItsLimitIsKilledAndReported) {
  Child child(sh("echo started >&2; exec sleep 600"), {.limit = 100ms});
  const int pid = child.pid();
  try {
    child.wait();
    FAIL() << "wait() returned for a child that never ends";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("killed"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("started"), std::string::npos) << e.what();
  }
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: the pid names nothing any more
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, ADestroyedChildIsKilledAndReaped) {
  int pid = 0;
  {
    Child child(sh("exec sleep 600"));
    pid = child.pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, OutputCanGoToAFileAndProgramsCanComeFromPath) {
  const std::string file = testing::TempDir() + "/process-test-" + std::to_string(::getpid()) + ".log";
  std::filesystem::remove(file);
  { std::ofstream(file) << "before\n"; }
  const ProcessResult r =
      run_process({"sh", "-c", "echo out; echo err >&2"}, {.search_path = true, .output_file = file});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str(), "before\nout\nerr\n");
  std::filesystem::remove(file);

  EXPECT_THROW(run_process({"sh", "-c", "true"}), std::runtime_error);  // not a path, and no PATH search
}

}  // namespace
}  // namespace brindle::test
