// Stress through the real binary: storms of stop signals, and standard
// output that fails or stalls. In every case the run must end with status 0,
// one stop message, one final line, and nothing on stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/harness/checks.hpp"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;

// Generous: the same tests run under the sanitizers.
constexpr auto LONG = 60s;

// ---- signal storms ----

constexpr int STORM = 10000;
constexpr std::array<int, 3> STOP_SIGNALS{SIGINT, SIGTERM, SIGHUP};

// 10 000 signals, cycling through the three stop signals, sent as fast as
// kill(2) goes: the first stops the run, the rest land while the worker
// stops and while the program finishes (or on the zombie, once it is gone).
TEST(SignalStorm, TenThousandMixedSignalsGiveOneCleanStop) {
  Child child({.args = {"server"}});
  ASSERT_TRUE(child.wait_for_stdout(STARTING, LONG)) << child.err();

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  ASSERT_GE(pidfd, 0);
  int before_exit = -1;
  for (int i = 0; i < STORM; ++i) {
    child.signal(STOP_SIGNALS[static_cast<std::size_t>(i) % STOP_SIGNALS.size()]);
    if (before_exit < 0 && i % 64 == 63) {
      pollfd ended{pidfd, POLLIN, 0};
      if (::poll(&ended, 1, 0) == 1) before_exit = i + 1;
    }
  }
  ::close(pidfd);
  std::cout << "signals sent before the process was seen to end: "
            << (before_exit < 0 ? std::string("all ") + std::to_string(STORM)
                                : std::to_string(before_exit))
            << "\n";

  expect_exit(child, 0, LONG);
  expect_clean_ending(child.out(), child.err());
  EXPECT_EQ(lines(child.out()).size(), 4u) << child.out();
}

// Standard output on a small pipe of the test's own, so the test can stall
// the program's writes: stop reading, fill the pipe, then drain it slowly.
class SlowPipe {
 public:
  SlowPipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0 || ::fcntl(ends_[1], F_SETPIPE_SZ, 4096) < 0)
      ADD_FAILURE() << "pipe";
  }
  ~SlowPipe() {
    for (int fd : ends_)
      if (fd >= 0) ::close(fd);
  }
  std::function<void()> connect() {
    return [w = ends_[1]] { ::dup2(w, 1); };
  }
  // Reads at full speed until `text` has come.
  bool read_until(const std::string& text) {
    char buf[4096];
    while (out_.find(text) == std::string::npos) {
      ssize_t n = ::read(ends_[0], buf, sizeof buf);
      if (n <= 0) return false;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Fills the rest of the pipe with dots, so the program's next write
  // blocks until the reader catches up.
  void fill() {
    // A non-blocking writer of its own: setting O_NONBLOCK on our end
    // would set it on the program's stdout too, which shares that end.
    int writer = ::open(("/proc/self/fd/" + std::to_string(ends_[1])).c_str(),
                        O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) ADD_FAILURE() << "cannot reopen the pipe";
    const std::string filler(4096, '.');
    while (::write(writer, filler.data(), filler.size()) > 0 ||
           ::write(writer, filler.data(), 1) > 0) {
    }
    ::close(writer);
    ::close(ends_[1]);
    ends_[1] = -1;
  }
  // Reads `chunk` bytes a millisecond until the program closes its end;
  // returns everything read since the filler, the dots removed.
  std::string drain(std::size_t chunk) {
    if (ends_[1] >= 0) {
      ::close(ends_[1]);
      ends_[1] = -1;
    }
    std::string rest;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(ends_[0], buf, std::min(chunk, sizeof buf));
      if (n <= 0) break;
      rest.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(1ms);
    }
    rest.erase(0, rest.find_first_not_of('.'));
    return rest;
  }
  const std::string& out() const { return out_; }

 private:
  int ends_[2] = {-1, -1};
  std::string out_;
};

// The program's stop message is stuck in write(2) behind a full pipe while
// 10 000 more signals arrive from two threads; the reader then drains the
// pipe at 16 bytes a millisecond, so the storm lands all through finishing.
TEST(SignalStorm, StormWhileStopMessageIsBlocked) {
  SlowPipe pipe;
  Child child({.args = {"server"}, .before_exec = pipe.connect()});
  ASSERT_TRUE(pipe.read_until(STARTING)) << child.err();
  pipe.fill();
  child.signal(SIGINT);

  std::atomic<int> sent{0};
  auto storm = [&](int offset) {
    for (int i = offset; i < STORM; i += 2) {
      child.signal(STOP_SIGNALS[static_cast<std::size_t>(i) % STOP_SIGNALS.size()]);
      ++sent;
    }
  };
  std::thread first(storm, 0), second(storm, 1);
  std::string rest = pipe.drain(16);
  first.join();
  second.join();
  std::cout << "signals sent: " << sent + 1 << "\n";

  expect_exit(child, 0, LONG);
  EXPECT_EQ(lines(rest).size(), 2u) << rest;
  expect_clean_ending(pipe.out() + rest, child.err());
}

// ---- broken and stalled outputs ----

enum class Output { Closed, DevFull, ReaderGone };

void PrintTo(Output o, std::ostream* os) {
  *os << (o == Output::Closed ? "closed" : o == Output::DevFull ? "dev_full" : "reader_gone");
}

class BrokenOutput : public ::testing::TestWithParam<Output> {};

// Every log line is lost; the run goes on and stops cleanly. The readiness
// event is the "ctrl-c" thread, which the program starts once the handler
// is in place: nothing else can be seen of a silent process.
TEST_P(BrokenOutput, RunsOnAndStopsCleanly) {
  ChildOptions options{.args = {"server"}};
  switch (GetParam()) {
    case Output::Closed: options.out = Stdout::Closed; break;
    case Output::DevFull: options.out = Stdout::DevFull; break;
    case Output::ReaderGone: options.out = Stdout::ReaderGone; break;
  }
  Child child(options);
  ASSERT_TRUE(child.wait_for_thread("ctrl-c", LONG)) << child.err();
  child.signal(SIGINT);
  expect_exit(child, 0, LONG);
  EXPECT_EQ(child.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, BrokenOutput,
                         ::testing::Values(Output::Closed, Output::DevFull, Output::ReaderGone),
                         [](const auto& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

// A reader that lets the pipe fill up and then reads slowly: the stop
// message waits in write(2), and every line still comes out whole and once.
TEST(StalledOutput, FullPipeThenSlowReader) {
  SlowPipe pipe;
  Child child({.args = {"server"}, .before_exec = pipe.connect()});
  ASSERT_TRUE(pipe.read_until(STARTING)) << child.err();
  pipe.fill();
  child.signal(SIGINT);
  std::string rest = pipe.drain(64);
  expect_exit(child, 0, LONG);
  EXPECT_EQ(lines(rest).size(), 2u) << rest;
  expect_clean_ending(pipe.out() + rest, child.err());
}

}  // namespace
}  // namespace tarn::test
