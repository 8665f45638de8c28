// Failure paths of the real binary, each driven by making one of its libc
// calls fail through the harness's tarn_fault preload library (see
// tests/harness/fault/tarn_fault.hpp for the rule syntax), and checked by
// exit status, the exact report on stderr, the output so far, and what the
// failed path left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "tests/harness/cannot_run.hpp"
#include "tests/harness/checks.hpp"

namespace tarn::test {
namespace {

const std::string TRACE_PREFIX = "tarn_fault: ";

// What the process left behind at its exit, as the library reports it.
struct ExitState {
  std::map<std::string, std::string> signals;  // "SIGINT" -> "default" | "ignore" | "handler"
  std::map<int, std::string> fds;              // number -> readlink target
};

// A report file of its own for each run.
class ReportFile {
 public:
  ReportFile() {
    char pattern[] = "/tmp/tarn_fault_report_XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd >= 0) ::close(fd);
    path_ = pattern;
  }
  ~ReportFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

  ExitState read() const {
    ExitState state;
    std::ifstream in(path_);
    std::string kind;
    while (in >> kind) {
      if (kind == "signal") {
        std::string name, disposition;
        in >> name >> disposition;
        state.signals[name] = disposition;
      } else if (kind == "fd") {
        int number;
        std::string target;
        in >> number;
        std::getline(in >> std::ws, target);
        state.fds[number] = target;
      }
    }
    return state;
  }

 private:
  std::string path_;
};

struct Fault {
  std::string rules;   // TARN_FAULT
  bool trace = false;  // TARN_FAULT_TRACE
  std::string report;  // TARN_FAULT_REPORT
};

ChildOptions with_fault(ChildOptions options, const Fault& fault) {
  options.env.push_back("LD_PRELOAD=" TARN_FAULT_LIBRARY);
  options.env.push_back("TARN_FAULT=" + fault.rules);
  if (fault.trace) options.env.push_back("TARN_FAULT_TRACE=1");
  if (!fault.report.empty()) options.env.push_back("TARN_FAULT_REPORT=" + fault.report);
  auto before = options.before_exec;
  options.before_exec = [before] {
    // A designed abort must not leave a core file behind.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    if (before) before();
  };
  return options;
}

// The library's own trace lines, removed so the program's output remains.
std::string without_trace(const std::string& text) {
  std::string out;
  for (const std::string& line : lines(text))
    if (!line.starts_with(TRACE_PREFIX)) out += line + "\n";
  return out;
}

// ---- fatal rows: the process ends with 101 and one report ----

struct FatalRow {
  std::string name;
  std::vector<std::string> args;
  std::string rules;
  std::string leading;  // the start of the report's message line
  bool banner;          // the start banner was logged before the failure
  bool rolled_back;     // the handler's actions and pipe are as before the call
  bool one_cpu = false;
  Stdout out = Stdout::Pipe;
  std::optional<std::string> argv0{};
  bool handler_installed = false;  // the failure came after the handler was in place
};

void PrintTo(const FatalRow& row, std::ostream* os) { *os << row.name; }

class FatalPath : public ::testing::TestWithParam<FatalRow> {};

TEST_P(FatalPath, EndsWith101AndItsReport) {
  const FatalRow& row = GetParam();
  if (row.args == std::vector<std::string>{"client"} && on_raspberry_pi())
    TARN_CANNOT_RUN("this machine is a Raspberry Pi; the client row needs one that is not");
  ReportFile report;
  ChildOptions options{
      .args = row.args, .out = row.out, .ignored_signals = {SIGINT, SIGHUP}, .argv0 = row.argv0};
  if (row.one_cpu) options.before_exec = pin_to_one_cpu;  // "ctrl-c" is then the second thread
  Child child(with_fault(options, {row.rules, false, report.path()}));
  expect_exit(child, 101);
  expect_fatal_report(child.err(), "main", row.leading);

  if (row.out == Stdout::Pipe) {
    auto out = lines(child.out());
    if (row.banner) {
      ASSERT_GE(out.size(), 1u);
      EXPECT_TRUE(is_info_line(out[0], BANNER)) << out[0];
    }
    // The failure happened before the worker started, and nothing after
    // the failure was written.
    EXPECT_EQ(out.size(), row.banner ? 1u : 0u) << child.out();
  }

  if (row.rolled_back) {
    // Launched with SIGINT and SIGHUP ignored: a failed installation puts
    // back exactly what it found, and closes its pipe.
    ExitState state = report.read();
    EXPECT_EQ(state.signals["SIGINT"], "ignore");
    EXPECT_EQ(state.signals["SIGTERM"], "default");
    EXPECT_EQ(state.signals["SIGHUP"], "ignore");
    for (auto& [number, target] : state.fds)
      if (number > 2) {
        EXPECT_FALSE(target.starts_with("pipe:")) << "fd " << number << " left open: " << target;
      }
  }
  if (row.handler_installed) {
    EXPECT_EQ(report.read().signals["SIGINT"], "handler");
  }
}

const std::string HANDLER = "Error setting Ctrl-C handler: System(";
const std::string RUNTIME = "Failed building the Runtime: ";

INSTANTIATE_TEST_SUITE_P(
    Rows, FatalPath,
    ::testing::Values(
        // Task runtime: its worker threads, and its I/O driver (the epoll
        // instance, and the wake-up descriptor: an eventfd, else a pipe).
        FatalRow{"runtime_worker_thread",
                 {"server"},
                 "pthread_create:EAGAIN:1",
                 RUNTIME + "EAGAIN",
                 false,
                 false},
        FatalRow{"runtime_io_driver_epoll",
                 {"server"},
                 "epoll_create1:EMFILE:1",
                 RUNTIME + "EMFILE",
                 false,
                 false},
        FatalRow{"runtime_io_driver_wakeup",
                 {"server"},
                 "eventfd:EMFILE:1,pipe:EMFILE:1",
                 RUNTIME + "EMFILE",
                 false,
                 false},
        // Termination handler: every call of its installation.
        FatalRow{"handler_pipe", {"server"}, "pipe2:EMFILE:1", HANDLER + "EMFILE, ", true, true},
        FatalRow{"handler_nonblocking",
                 {"server"},
                 "fcntl@F_SETFL:EBADF:1",
                 HANDLER + "EBADF, ",
                 true,
                 true},
        FatalRow{"handler_sigint",
                 {"server"},
                 "sigaction@SIGINT:EINVAL:1",
                 HANDLER + "EINVAL, ",
                 true,
                 true},
        FatalRow{"handler_sigterm",
                 {"server"},
                 "sigaction@SIGTERM:EINVAL:1",
                 HANDLER + "EINVAL, ",
                 true,
                 true},
        FatalRow{"handler_sighup",
                 {"server"},
                 "sigaction@SIGHUP:EINVAL:1",
                 HANDLER + "EINVAL, ",
                 true,
                 true},
        FatalRow{"handler_thread",
                 {"server"},
                 "pthread_create:EAGAIN:2",
                 HANDLER + "EAGAIN, ",
                 true,
                 false,
                 true},
        // The installation fails on SIGHUP, then putting SIGINT back fails.
        FatalRow{"handler_restore",
                 {"server"},
                 "sigaction@SIGHUP:EINVAL:1,sigaction@SIGINT:EINVAL:2",
                 "Error restoring the previous action of SIGINT: EINVAL, ",
                 true,
                 false},
        // The usage text cannot be written (the banner before it was).
        FatalRow{"usage_write_error",
                 {},
                 "write@1:EIO:2",
                 "failed printing to stdout: EIO, ",
                 true,
                 false},
        FatalRow{"usage_disk_full",
                 {},
                 "",
                 "failed printing to stdout: ENOSPC, ",
                 false,
                 false,
                 false,
                 Stdout::DevFull},
        // Into a pipe nobody reads any more: EPIPE, not SIGPIPE.
        FatalRow{"usage_reader_gone",
                 {},
                 "",
                 "failed printing to stdout: EPIPE, ",
                 false,
                 false,
                 false,
                 Stdout::ReaderGone},
        // The command line is not UTF-8: a byte that is never UTF-8, a
        // sequence cut short, an encoded surrogate, and the program's name.
        FatalRow{"argument_not_utf8", {"\xff"}, "", "Invalid command-line argument", true, false},
        FatalRow{
            "argument_cut_short", {"serv\xC3"}, "", "Invalid command-line argument", true, false},
        FatalRow{"argument_surrogate",
                 {"\xed\xa0\x80"},
                 "",
                 "Invalid command-line argument",
                 true,
                 false},
        FatalRow{.name = "program_name_not_utf8",
                 .args = {"server"},
                 .rules = "",
                 .leading = "Invalid command-line argument",
                 .banner = true,
                 .rolled_back = false,
                 .argv0 = "tarn\xfe"},
        // Not a Raspberry Pi: the client role stops at the board check, with
        // the handler in place.
        FatalRow{.name = "client_on_unknown_board",
                 .args = {"client"},
                 .rules = "",
                 .leading = "GPIO setup problem: UnknownModel",
                 .banner = true,
                 .rolled_back = false,
                 .handler_installed = true}),
    [](const auto& info) { return info.param.name; });

// ---- rows where the run goes on ----

struct RunOnRow {
  std::string name;
  std::string rules;
  bool banner_lost;  // the first write to stdout fails
};

void PrintTo(const RunOnRow& row, std::ostream* os) { *os << row.name; }

class RunsOn : public ::testing::TestWithParam<RunOnRow> {};

TEST_P(RunsOn, StopsCleanlyOnInterrupt) {
  const RunOnRow& row = GetParam();
  // The library traces the "ctrl-c" thread's first read: from then on the
  // handler is installed and an interrupt is caught.
  Child child(with_fault({.args = {"server"}}, {row.rules, true, ""}));
  ASSERT_TRUE(child.wait_for_stderr("tarn_fault: call read ")) << child.err();
  ASSERT_TRUE(child.wait_for_stdout(STARTING)) << child.out() << child.err();
  child.signal(SIGINT);
  expect_exit(child, 0);
  expect_clean_ending(child.out(), without_trace(child.err()));
  auto out = lines(child.out());
  std::vector<std::string> expected{BANNER, STARTING, STOPPED, FINAL};
  if (row.banner_lost) expected.erase(expected.begin());
  ASSERT_EQ(out.size(), expected.size()) << child.out();
  for (std::size_t i = 0; i < out.size(); ++i)
    EXPECT_TRUE(is_info_line(out[i], expected[i])) << out[i];
}

INSTANTIATE_TEST_SUITE_P(Rows, RunsOn,
                         ::testing::Values(
                             // The runtime's wake-up falls back to a pipe, its timers to the
                             // epoll timeout.
                             RunOnRow{"no_eventfd_for_runtime", "eventfd:EMFILE:1", false},
                             RunOnRow{"no_timerfd", "timerfd_create:EMFILE:1", false},
                             // No alternate signal stack: only the overflow report is lost.
                             RunOnRow{"no_alternate_stack", "mmap@anon:ENOMEM:1", false},
                             // A lost log line is dropped without a word.
                             RunOnRow{"banner_write_error", "write@1:EIO:1", true},
                             RunOnRow{"banner_disk_full", "write@1:ENOSPC:1", true}),
                         [](const auto& info) { return info.param.name; });

// Every log line lost: the run still ends cleanly on Ctrl-C.
TEST(RunsOn, EveryLogWriteFails) {
  Child child(with_fault({.args = {"server"}}, {"write@1:EPIPE:1+", true, ""}));
  ASSERT_TRUE(child.wait_for_stderr("tarn_fault: call read ")) << child.err();
  child.signal(SIGINT);
  expect_exit(child, 0);
  EXPECT_EQ(child.out(), "");
  EXPECT_EQ(without_trace(child.err()), "");
}

// The service manager's socket cannot be made: the manager will never hear
// READY=1, so the operator is told why, in one warning; the run goes on.
TEST(RunsOn, NotifySocketThatCannotBeMade) {
  Child child(with_fault({.args = {"server"}, .env = {"NOTIFY_SOCKET=@tarn-fault-notify"}},
                         {"socket:EMFILE:1", false, ""}));
  ASSERT_TRUE(child.wait_for_stdout(STARTING)) << child.out() << child.err();
  child.signal(SIGINT);
  expect_exit(child, 0);
  EXPECT_EQ(child.err(),
            "warning: NOTIFY_SOCKET is set but cannot be used, so the service manager will not "
            "hear that this service is ready: its socket cannot be made: EMFILE, os error 24, "
            "TooManyOpenFiles: Too many open files\n");
  EXPECT_EQ(lines(child.out()).size(), 4u) << child.out();
}

// With stdout closed, start-up reopens it on /dev/null; if even that fails
// the process aborts before any of its own code runs.
TEST(StartUp, AbortsWhenClosedStdoutCannotBeReopened) {
  Child child(with_fault({.args = {"server"}, .out = Stdout::Closed},
                         {"open@/dev/null:EMFILE:1", false, ""}));
  auto exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->signalled);
  EXPECT_EQ(exit->code, SIGABRT);
  EXPECT_EQ(child.err(), "");
}

// ---- a stop signal at an exact point of start-up ----

// Before the handler's installation has begun: the default action.
TEST(SignalTiming, BeforeInstallationTakesTheDefaultAction) {
  Child child(with_fault({.args = {"server"}}, {"pipe2:SIGINT:1", false, ""}));
  auto exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->signalled);
  EXPECT_EQ(exit->code, SIGINT);
  auto out = lines(child.out());
  ASSERT_EQ(out.size(), 1u) << child.out();
  EXPECT_TRUE(is_info_line(out[0], BANNER));
  EXPECT_EQ(child.err(), "");
}

// Once the actions are in place but before the "ctrl-c" thread exists: the
// byte waits in the pipe, and the run stops by itself as soon as it starts.
TEST(SignalTiming, DuringInstallationIsNotLost) {
  ChildOptions options{.args = {"server"}};
  options.before_exec = pin_to_one_cpu;  // the "ctrl-c" thread is then the second created
  Child child(with_fault(options, {"pthread_create:SIGTERM:2", false, ""}));
  // Hung here: the request was lost.
  expect_clean_stop(child);
  auto out = lines(child.out());
  std::vector<std::string> expected{BANNER, STARTING, STOPPED, FINAL};
  ASSERT_EQ(out.size(), expected.size()) << child.out();
  for (std::size_t i = 0; i < out.size(); ++i)
    EXPECT_TRUE(is_info_line(out[i], expected[i])) << out[i];
}

// ---- the "ctrl-c" thread's read fails: only that thread ends ----

struct WaitRow {
  std::string name;
  std::string rules;
  std::string leading;
};

void PrintTo(const WaitRow& row, std::ostream* os) { *os << row.name; }

class HandlerThreadFails : public ::testing::TestWithParam<WaitRow> {};

TEST_P(HandlerThreadFails, ProcessRunsOnDeafToInterrupts) {
  const WaitRow& row = GetParam();
  Child child(with_fault({.args = {"server"}}, {row.rules, false, ""}));
  ASSERT_TRUE(child.wait_for_stderr(HINT)) << child.err();
  expect_fatal_report(child.err(), "ctrl-c", row.leading);
  ASSERT_TRUE(child.wait_for_stdout(STARTING));
  // Nothing reads the pipe any more, so the request is lost and the run
  // goes on; the process is killed when the short wait gives up.
  child.signal(SIGINT);
  auto exit = child.wait(std::chrono::milliseconds(300));
  EXPECT_FALSE(exit) << "stopped although nothing reads the signal pipe";
  EXPECT_EQ(child.out().find(STOPPED), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HandlerThreadFails,
    ::testing::Values(
        WaitRow{"read_error", "read@len=1:EIO:1",
                "Critical system error while waiting for Ctrl-C: System(EIO, "},
        WaitRow{"end_of_file", "read@len=1:EOF:1",
                "Critical system error while waiting for Ctrl-C: System(unexpected end of file)"}),
    [](const auto& info) { return info.param.name; });

// ---- descriptor limits ----

// How one run under a descriptor limit ended.
std::string classify(Child& child, bool server, const std::string& usage_out) {
  if (server && child.wait_for_stdout(STARTING)) child.signal(SIGINT);
  auto exit = child.wait();
  if (!exit) return "HUNG";
  if (exit->signalled) return "CRASHED with signal " + std::to_string(exit->code);
  std::string err = child.err();
  auto out = lines(child.out());
  if (exit->code == 0 && err.empty()) {
    bool clean =
        server ? out.size() == 4 && is_info_line(out[2], STOPPED) && is_info_line(out[3], FINAL)
               : child.out().ends_with(usage_out);
    return clean ? "clean run" : "exit 0 but incomplete output: " + child.out();
  }
  if (exit->code == 101)
    for (const std::string& leading : {RUNTIME, HANDLER})
      if (is_fatal_report(err, "main", leading)) return "fatal: " + lines(err)[1];
  // The dynamic loader needs a descriptor of its own to open a library,
  // before any of the program runs.
  if (exit->code == 127 && err.find("error while loading shared libraries") != std::string::npos)
    return "loader: " + err.substr(0, err.find('\n'));
  return "UNEXPECTED exit " + std::to_string(exit->code) + ": " + err;
}

class DescriptorLimit : public ::testing::TestWithParam<bool> {};

TEST_P(DescriptorLimit, CleanFatalOrCleanRunAtEveryLimit) {
  bool server = GetParam();
  const std::string usage_out = USAGE_LINE + "\n\n";
  bool succeeded = false;
  for (rlim_t limit = 3; limit <= 64 && !succeeded; ++limit) {
    ChildOptions options;
    if (server) options.args = {"server"};
    options.before_exec = [limit] {
      rlimit r{limit, limit};
      ::setrlimit(RLIMIT_NOFILE, &r);
    };
    Child child(options);
    std::string outcome = classify(child, server, usage_out);
    std::cout << (server ? "server" : "usage") << " limit " << limit << ": " << outcome << "\n";
    bool accepted =
        outcome == "clean run" || outcome.starts_with("fatal: ") || outcome.starts_with("loader: ");
    EXPECT_TRUE(accepted) << "limit " << limit << ": " << outcome;
    succeeded = outcome == "clean run";
  }
  EXPECT_TRUE(succeeded) << "no limit up to 64 gave a clean run";
}

INSTANTIATE_TEST_SUITE_P(Roles, DescriptorLimit, ::testing::Values(true, false),
                         [](const auto& info) {
                           return std::string(info.param ? "server" : "usage");
                         });

}  // namespace
}  // namespace tarn::test
