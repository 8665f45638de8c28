#include "platform/signals/termination.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process/startup.hpp"
#include "platform/process/system_error.hpp"
#include "tests/harness/cannot_run.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;

// Installation happens once per process, so every case that installs runs
// in a fresh child process (a death test that must exit with status 0).
// Inside the child a failed check writes to stderr, which the parent shows,
// and ends the child with status 1.
constexpr auto BOUND = 20s;

[[noreturn]] void fail(std::string_view what, std::source_location where) {
  std::string text =
      "check failed at line " + std::to_string(where.line()) + ": " + std::string(what) + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  ::_exit(1);
}

void require(bool ok, std::string_view what,
             std::source_location where = std::source_location::current()) {
  if (!ok) fail(what, where);
}

// Waits for `done` with a deadline; for states that are only observable by
// looking (a thread vanishing from /proc), not by being told.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + BOUND;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::set<int> open_fds() {
  std::vector<int> listed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    listed.push_back(std::stoi(entry.path().filename().string()));
  // The listing's own descriptor is closed by now.
  std::set<int> fds;
  for (int fd : listed)
    if (::fcntl(fd, F_GETFD) != -1) fds.insert(fd);
  return fds;
}

std::vector<int> added_fds(const std::set<int>& before) {
  std::vector<int> added;
  for (int fd : open_fds())
    if (!before.contains(fd)) added.push_back(fd);
  return added;
}

bool has_thread_named(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    if (first_line(task.path() / "comm") == name) return true;
  return false;
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

// The two descriptors an installation added, told apart by access mode.
Pipe find_pipe(const std::set<int>& before) {
  auto added = added_fds(before);
  require(added.size() == 2, "installation adds exactly two descriptors");
  Pipe pipe;
  for (int fd : added) {
    int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    (mode == O_WRONLY ? pipe.write_end : pipe.read_end) = fd;
  }
  require(pipe.read_end >= 0 && pipe.write_end >= 0, "one read end and one write end");
  return pipe;
}

// Callback runs as seen from outside: who ran, and on which thread.
class Runs {
 public:
  struct Run {
    int id;
    pid_t tid;
    std::string thread;
  };

  std::function<void()> callback(int id) {
    return [this, id] {
      pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
      std::string thread = first_line("/proc/self/task/" + std::to_string(tid) + "/comm");
      std::lock_guard lock(mutex_);
      runs_.push_back({id, tid, thread});
      changed_.notify_all();
    };
  }

  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, BOUND, [&] { return runs_.size() >= count; });
  }

  std::vector<Run> all() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Run> runs_;
};

// What became of a callback: whether it ran, and how many copies of it are
// still alive. A plain count rather than a shared_ptr use count, because one
// case runs with no descriptor to spare, and UBSan's check of the virtual
// call inside a shared_ptr release needs one.
struct Probe {
  std::atomic<int> copies{0};
  std::atomic<bool> ran{false};

  bool released_unrun() const { return copies.load() == 0 && !ran.load(); }
};

// A callback reporting to a Probe, then doing `then`.
class Probed {
 public:
  explicit Probed(
      Probe& probe, std::function<void()> then = [] {})
      : probe_(&probe), then_(std::move(then)) {
    ++probe_->copies;
  }
  Probed(const Probed& other) : probe_(other.probe_), then_(other.then_) { ++probe_->copies; }
  Probed& operator=(const Probed&) = delete;
  ~Probed() { --probe_->copies; }

  void operator()() const {
    probe_->ran.store(true);
    then_();
  }

 private:
  Probe* probe_;
  std::function<void()> then_;
};

// Linux adds this flag itself when glibc installs an action and reports it
// back; it is not part of what the caller asked for.
constexpr int RESTORER_FLAG = 0x04000000;

struct Action {
  void (*handler)(int) = nullptr;
  int flags = 0;
  std::vector<int> mask;
  friend bool operator==(const Action&, const Action&) = default;
};

Action action_of(int signal) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  Action action{current.sa_handler, current.sa_flags & ~RESTORER_FLAG, {}};
  for (int member = 1; member <= SIGRTMAX; ++member)
    if (sigismember(&current.sa_mask, member) == 1) action.mask.push_back(member);
  return action;
}

std::vector<Action> termination_actions() {
  return {action_of(SIGINT), action_of(SIGTERM), action_of(SIGHUP)};
}

std::atomic<int> earlier_handler_runs{0};
void earlier_handler(int) { earlier_handler_runs.fetch_add(1); }

// Actions someone else set before the installation: a handler with its own
// mask and flags on SIGINT, SIGTERM ignored, SIGHUP left at its default.
void set_earlier_actions() {
  struct sigaction action {};
  action.sa_handler = earlier_handler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGUSR1);
  action.sa_flags = SA_NODEFER;
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGHUP, SIG_DFL);
}

// Kernel-side fault injection: makes rt_sigaction calls that set an action
// for one signal fail. With `only_restores`, only the calls that do not ask
// for the old action, which is how a previous action is put back.
struct Refusal {
  int signal;
  bool only_restores;
};

#if defined(__x86_64__)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_ARM;
#else
constexpr std::uint32_t THIS_ARCH = 0;
#endif

bool refuse_sigaction(const std::vector<Refusal>& refusals, int error) {
  if (THIS_ARCH == 0) return false;
  std::vector<sock_filter> code;
  auto load = [&](std::uint32_t offset) {
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
  };
  auto jump_eq = [&](std::uint32_t value) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
    return code.size() - 1;
  };
  // Jumps go forward only and are aimed once their targets are known.
  auto target = [&](std::size_t at, std::size_t to, bool when_equal) {
    auto offset = static_cast<std::uint8_t>(to - at - 1);
    (when_equal ? code[at].jt : code[at].jf) = offset;
  };
  // Arguments are 64-bit, little-endian on every architecture above.
  auto arg_low = [](int i) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i);
  };

  std::vector<std::pair<std::size_t, bool>> to_allow;
  load(offsetof(seccomp_data, arch));
  to_allow.push_back({jump_eq(THIS_ARCH), false});
  load(offsetof(seccomp_data, nr));
  to_allow.push_back({jump_eq(__NR_rt_sigaction), false});
  for (const Refusal& refusal : refusals) {
    std::vector<std::pair<std::size_t, bool>> to_next;
    load(arg_low(0));
    to_next.push_back({jump_eq(static_cast<std::uint32_t>(refusal.signal)), false});
    // A new action: the pointer in argument 1 is not null.
    load(arg_low(1));
    std::size_t act_low_zero = jump_eq(0);
    load(arg_low(1) + 4);
    std::size_t act_high_zero = jump_eq(0);
    // Both halves zero: only a query, let it through.
    to_next.push_back({act_high_zero, true});
    std::size_t act_given = code.size();
    target(act_low_zero, act_low_zero + 1, true);
    target(act_low_zero, act_given, false);
    if (refusal.only_restores) {
      // A restore passes no pointer for the old action.
      load(arg_low(2));
      to_next.push_back({jump_eq(0), false});
      load(arg_low(2) + 4);
      to_next.push_back({jump_eq(0), false});
    }
    code.push_back(
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
    std::size_t next = code.size();
    for (auto [at, when_equal] : to_next) target(at, next, when_equal);
    // The fall-through side of each test goes on to the next instruction.
    for (auto [at, when_equal] : to_next) target(at, at + 1, !when_equal);
  }
  std::size_t allow = code.size();
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (auto [at, when_equal] : to_allow) {
    target(at, allow, when_equal);
    target(at, at + 1, !when_equal);
  }

  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// Whether this kernel lets an unprivileged process filter its own calls,
// tried in a throwaway child.
bool fault_injection_available() {
  pid_t child = ::fork();
  if (child == 0) {
    bool refused = refuse_sigaction({{SIGUSR2, false}}, EPERM) &&
                   ::signal(SIGUSR2, SIG_IGN) == SIG_ERR && errno == EPERM;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Shared checks after any failed installation: nothing it touched is left
// changed, the callback is gone, and no reader thread is running.
void require_untouched(const std::vector<Action>& actions_before, const std::set<int>& fds_before,
                       const Probe& probe) {
  require(termination_actions() == actions_before, "earlier signal actions are back in place");
  require(open_fds() == fds_before, "every descriptor the installation opened is closed");
  require(probe.released_unrun(), "the callback is released without running");
  require(!has_thread_named("ctrl-c"), "no handler thread is left running");
  int runs = earlier_handler_runs.load();
  ::raise(SIGINT);
  require(earlier_handler_runs.load() == runs + 1, "SIGINT still reaches the earlier handler");
}

class Termination : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(TerminationHandlerError, Diagnostics) {
  struct Case {
    TerminationHandlerError error;
    std::string text;
  } cases[] = {
      {{TerminationHandlerError::Kind::MultipleHandlers, {}}, "MultipleHandlers"},
      {{TerminationHandlerError::Kind::System, SystemError{EMFILE}},
       "System(EMFILE, os error 24, TooManyOpenFiles: Too many open files)"},
      {{TerminationHandlerError::Kind::System, std::nullopt}, "System(unexpected end of file)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.diagnostic(), c.text);
}

TEST(TerminationHandlerError, MessagesAreExact) {
  EXPECT_STREQ(WAIT_FAILED, "Critical system error while waiting for Ctrl-C");
  EXPECT_STREQ(RESTORE_FAILED, "Error restoring the previous action of ");
}

void signals_run_callback_on_ctrl_c_thread() {
  // As a launcher like nohup leaves it: the handler must replace the ignore.
  ::signal(SIGHUP, SIG_IGN);
  Action quit_before = action_of(SIGQUIT);
  auto fds_before = open_fds();
  auto runs = std::make_shared<Runs>();

  require(install_termination_handler(runs->callback(1)).has_value(), "installation succeeds");

  Pipe pipe = find_pipe(fds_before);
  for (int fd : {pipe.read_end, pipe.write_end})
    require((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, "both pipe ends are close-on-exec");
  require((::fcntl(pipe.write_end, F_GETFL) & O_NONBLOCK) != 0, "the write end is non-blocking");
  require((::fcntl(pipe.read_end, F_GETFL) & O_NONBLOCK) == 0, "the read end blocks");

  auto actions = termination_actions();
  require(actions[0] == actions[1] && actions[1] == actions[2], "one action for all three signals");
  require(actions[0].handler != SIG_DFL && actions[0].handler != SIG_IGN,
          "the action is a handler");
  require(actions[0].flags == SA_RESTART, "flags are SA_RESTART alone (one-argument handler)");
  require(actions[0].mask.empty(), "the handler's mask is empty");
  require(action_of(SIGQUIT) == quit_before, "SIGQUIT is untouched");
  // The thread names itself as it starts, which may be a moment later.
  require(eventually([] { return has_thread_named("ctrl-c"); }), "a thread named ctrl-c is listed");

  const std::function<void()> senders[] = {
      [] { ::raise(SIGINT); },
      [] { ::kill(::getpid(), SIGTERM); },
      [] { ::kill(::getpid(), SIGHUP); },
  };
  std::size_t expected = 0;
  for (const auto& send : senders) {
    send();
    require(runs->wait_for(++expected), "each signal runs the callback");
    Runs::Run last = runs->all().back();
    require(last.thread == "ctrl-c", "the callback runs on the ctrl-c thread");
    require(last.tid != ::getpid(), "the callback does not run on the main thread");
  }

  // A burst may be merged by the kernel, but never to nothing.
  for (int i = 0; i < 3; ++i) ::kill(::getpid(), SIGINT);
  require(runs->wait_for(expected + 1), "a burst of signals runs the callback at least once");
  ::_exit(0);
}

TEST_F(Termination, SignalsRunTheCallbackOnTheCtrlCThread) {
  EXPECT_EXIT(signals_run_callback_on_ctrl_c_thread(), ::testing::ExitedWithCode(0), "");
}

void only_one_installation_wins() {
  constexpr int CONTENDERS = 4;
  auto runs = std::make_shared<Runs>();
  std::vector<Probe> probes(CONTENDERS);
  std::vector<std::string> outcomes(CONTENDERS);
  {
    std::latch start(CONTENDERS);
    std::vector<std::jthread> contenders;
    for (int i = 0; i < CONTENDERS; ++i) {
      contenders.emplace_back([&, i] {
        Probed callback(probes[i], runs->callback(i));
        start.arrive_and_wait();
        auto result = install_termination_handler(callback);
        outcomes[i] = result ? "ok" : result.error().diagnostic();
      });
    }
  }
  int winner = -1;
  for (int i = 0; i < CONTENDERS; ++i) {
    if (outcomes[i] == "ok") {
      require(winner == -1, "only one installation succeeds");
      winner = i;
      continue;
    }
    require(outcomes[i] == "MultipleHandlers", "the others fail with MultipleHandlers");
    require(probes[i].released_unrun(), "a refused callback is released without running");
  }
  require(winner != -1, "one installation succeeds");
  require(probes[winner].copies.load() == 1, "the handler thread holds the winning callback");

  Probe late;
  auto fds_before = open_fds();
  auto result = install_termination_handler(Probed(late));
  require(!result && result.error().diagnostic() == "MultipleHandlers",
          "a later installation is refused");
  require(late.released_unrun(), "the later callback is released without running");
  require(open_fds() == fds_before, "a refused installation opens nothing");

  ::kill(::getpid(), SIGTERM);
  require(runs->wait_for(1), "the first installation still works");
  require(runs->all().front().id == winner, "the winning callback is the one that runs");
  require(!late.ran.load(), "the refused callback never runs");
  ::_exit(0);
}

TEST_F(Termination, OnlyOneInstallationWins) {
  EXPECT_EXIT(only_one_installation_wins(), ::testing::ExitedWithCode(0), "");
}

void pipe_failure_leaves_process_as_before() {
  set_earlier_actions();
  auto actions_before = termination_actions();
  auto fds_before = open_fds();

  // With the limit at the lowest free number, no new descriptor fits.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  int lowest_free = 0;
  while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  require(::setrlimit(RLIMIT_NOFILE, &tight) == 0, "lowering the descriptor limit");
  Probe probe;
  auto result = install_termination_handler(Probed(probe));
  ::setrlimit(RLIMIT_NOFILE, &saved);

  require(!result, "installation fails");
  std::string diagnostic = result.error().diagnostic();
  require(diagnostic == "System(" + SystemError{EMFILE}.detail() + ")",
          "diagnostic: " + diagnostic);
  require(diagnostic.starts_with("System(EMFILE"), "the diagnostic names EMFILE");
  require_untouched(actions_before, fds_before, probe);

  // Nothing of the failed attempt stands in the way of a working one.
  auto runs = std::make_shared<Runs>();
  require(install_termination_handler(runs->callback(1)).has_value(),
          "a later installation succeeds");
  ::raise(SIGINT);
  require(runs->wait_for(1), "and catches SIGINT");
  ::_exit(0);
}

TEST_F(Termination, PipeFailureLeavesTheProcessAsBefore) {
  EXPECT_EXIT(pipe_failure_leaves_process_as_before(), ::testing::ExitedWithCode(0), "");
}

void action_failure_is_rolled_back() {
  set_earlier_actions();
  auto actions_before = termination_actions();
  auto fds_before = open_fds();
  require(refuse_sigaction({{SIGHUP, false}}, EPERM), "installing the fault");

  Probe probe;
  auto result = install_termination_handler(Probed(probe));

  require(!result, "installation fails");
  std::string diagnostic = result.error().diagnostic();
  require(diagnostic == "System(" + SystemError{EPERM}.detail() + ")", "diagnostic: " + diagnostic);
  // SIGINT and SIGTERM had been changed before SIGHUP failed.
  require_untouched(actions_before, fds_before, probe);
  ::_exit(0);
}

TEST_F(Termination, ActionFailureIsRolledBack) {
  if (!fault_injection_available()) TARN_CANNOT_RUN("seccomp filters are not available here");
  EXPECT_EXIT(action_failure_is_rolled_back(), ::testing::ExitedWithCode(0), "");
}

void restore_failure() {
  set_earlier_actions();
  // SIGHUP fails to install, then SIGINT fails to be put back.
  require(refuse_sigaction({{SIGHUP, false}, {SIGINT, true}}, EPERM), "installing the fault");
  (void)install_termination_handler([] {});
  ::_exit(0);
}

TEST_F(Termination, RestoreFailureIsFatalOnTheInstallingThread) {
  if (!fault_injection_available()) TARN_CANNOT_RUN("seccomp filters are not available here");
  EXPECT_EXIT(restore_failure(), ::testing::ExitedWithCode(101),
              "^thread 'main' failed at platform/signals/termination\\.cpp:[0-9]+:[0-9]+:\n"
              "Error restoring the previous action of SIGINT: EPERM, os error 1");
}

void set_thread_stack(const std::string& bytes) {
  ::setenv(STACK_SIZE_ENV, bytes.c_str(), 1);
  prepare_process();
}

void thread_failure_is_rolled_back() {
  set_earlier_actions();
  auto actions_before = termination_actions();
  auto fds_before = open_fds();

  // No address space holds a stack this big, so the thread cannot start.
  std::size_t huge = std::numeric_limits<std::size_t>::max() / 4 * 3;
  set_thread_stack(std::to_string(huge));
  Probe probe;
  auto result = install_termination_handler(Probed(probe));
  set_thread_stack(std::to_string(2 * 1024 * 1024));

  require(!result, "installation fails");
  require(result.error().kind == TerminationHandlerError::Kind::System &&
              result.error().error.has_value(),
          "a System error with an error number: " + result.error().diagnostic());
  require_untouched(actions_before, fds_before, probe);

  auto runs = std::make_shared<Runs>();
  require(install_termination_handler(runs->callback(1)).has_value(),
          "a later installation succeeds");
  require(added_fds(fds_before).size() == 2, "with only its own pipe open");
  ::raise(SIGINT);
  require(runs->wait_for(1), "and catches SIGINT");
  ::_exit(0);
}

TEST_F(Termination, ThreadFailureIsRolledBack) {
  EXPECT_EXIT(thread_failure_is_rolled_back(), ::testing::ExitedWithCode(0), "");
}

void end_of_file_ends_only_the_reader() {
  auto fds_before = open_fds();
  auto runs = std::make_shared<Runs>();
  require(install_termination_handler(runs->callback(1)).has_value(), "installation succeeds");
  Pipe pipe = find_pipe(fds_before);
  // A run proves the thread is up and named before it is watched vanish.
  ::raise(SIGINT);
  require(runs->wait_for(1), "the reader works before the fault");

  ::close(pipe.write_end);
  require(eventually([] { return !has_thread_named("ctrl-c"); }), "the ctrl-c thread ends");

  // Still caught, so the process lives on; but nothing runs the callback.
  ::raise(SIGINT);
  require(runs->all().size() == 1, "no callback runs without a reader");
  ::_exit(0);
}

TEST_F(Termination, EndOfFileIsFatalForTheCtrlCThreadOnly) {
  EXPECT_EXIT(
      end_of_file_ends_only_the_reader(), ::testing::ExitedWithCode(0),
      "^thread 'ctrl-c' failed at platform/signals/termination\\.cpp:[0-9]+:[0-9]+:\n"
      "Critical system error while waiting for Ctrl-C: System\\(unexpected end of file\\)\n");
}

void read_error_ends_only_the_reader() {
  auto fds_before = open_fds();
  auto runs = std::make_shared<Runs>();
  require(install_termination_handler(runs->callback(1)).has_value(), "installation succeeds");
  Pipe pipe = find_pipe(fds_before);
  // A run proves the thread is up and named before it is watched vanish.
  ::raise(SIGINT);
  require(runs->wait_for(1), "the reader works before the fault");

  // The reader's next read finds a descriptor that cannot be read. A read
  // already blocked keeps the pipe until one more byte wakes it. A copy of
  // the read end keeps the pipe readable, so writes fill it rather than
  // fail with EPIPE.
  int kept_reader = ::dup(pipe.read_end);
  require(kept_reader >= 0, "keeping a reader");
  int unreadable = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  require(::dup2(unreadable, pipe.read_end) == pipe.read_end, "replacing the read end");
  ::close(unreadable);
  ::raise(SIGINT);
  require(eventually([] { return !has_thread_named("ctrl-c"); }), "the ctrl-c thread ends");

  // Nobody reads any more; with the pipe full the handler must still return.
  const char filler[4096] = {};
  while (::write(pipe.write_end, filler, sizeof filler) > 0) {
  }
  require(errno == EAGAIN, "the full pipe refuses further bytes without blocking");
  for (int i = 0; i < 3; ++i) ::raise(SIGINT);
  ::_exit(0);
}

TEST_F(Termination, ReadErrorIsFatalForTheCtrlCThreadOnly) {
  EXPECT_EXIT(
      read_error_ends_only_the_reader(), ::testing::ExitedWithCode(0),
      "^thread 'ctrl-c' failed at platform/signals/termination\\.cpp:[0-9]+:[0-9]+:\n"
      "Critical system error while waiting for Ctrl-C: System\\(EBADF, os error 9, [^)]*\\)\n");
}

}  // namespace
}  // namespace tarn
