/*
 * Exercises the edge-watching code without GPIO hardware. The kernel structs are compared byte for
 * byte with ones built by hand, a pipe carrying raw event records takes the place of the line
 * request, and an eventfd carries the stop signal. The loop is first run directly, on the test's
 * own thread or on a plain one, and then through EdgeWatch, where the ways a thread can end and
 * the release of its callback are checked. Events that must be seen have to be delivered before
 * the stop is signalled, because a stop beats whatever is still queued.
 */
#include "platform/gpio/edge_thread.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/gpio/testing/fixture.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;

// Each record goes in with a single small write, which a pipe keeps in one piece, so the loop's
// fixed-size read finds whole records just as it would on a line request.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  void send(std::uint32_t seqno) const {
    gpio_v2_line_event event{};
    event.id = GPIO_V2_LINE_EVENT_FALLING_EDGE;
    event.offset = 4;
    event.seqno = seqno;
    // A failed assertion here returns from send only; the calling test is marked failed but
    // carries on.
    ASSERT_EQ(::write(write_end.get(), &event, sizeof event), static_cast<ssize_t>(sizeof event));
  }
  Fd read_end;
  Fd write_end;
};

// An eventfd takes exactly eight bytes and adds them to its counter. The loop never reads the
// counter back, so one signal leaves the descriptor readable for good.
void signal(int fd) {
  std::uint64_t one = 1;
  ASSERT_EQ(::write(fd, &one, sizeof one), 8);
}

TEST(LineRequest, FilledForOnePlainInputLine) {
  // With a register window no bias flag (0); without one, the kernel's.
  for (std::uint64_t bias : {std::uint64_t{0}, std::uint64_t{GPIO_V2_LINE_FLAG_BIAS_PULL_UP}}) {
    SCOPED_TRACE(bias);
    gpio_v2_line_request request = make_line_request(4, bias);
    gpio_v2_line_request expected;
    std::memset(&expected, 0, sizeof expected);
    expected.offsets[0] = 4;
    expected.num_lines = 1;
    std::memcpy(expected.consumer, "tgpio", 5);
    expected.config.flags = GPIO_V2_LINE_FLAG_INPUT | bias;  // no edges yet
    expected.event_buffer_size = 1024;
    EXPECT_EQ(std::memcmp(&request, &expected, sizeof request), 0)
        << "every other byte, padding included, is zero";
  }
  // Literal values tie the flags to the kernel's ABI instead of repeating the macros used above:
  // 0x04 is input, and pull-up adds 0x100.
  EXPECT_EQ(make_line_request(4, 0).config.flags, 0x04u);
  EXPECT_EQ(make_line_request(4, GPIO_V2_LINE_FLAG_BIAS_PULL_UP).config.flags, 0x104u);
}

TEST(LineRequest, EdgeConfigDebouncedOnTheOnlyLine) {
  for (std::uint64_t bias : {std::uint64_t{0}, std::uint64_t{GPIO_V2_LINE_FLAG_BIAS_PULL_UP}}) {
    SCOPED_TRACE(bias);
    gpio_v2_line_config config = make_edge_config(Edge::Falling, 5ms, bias);
    gpio_v2_line_config expected;
    std::memset(&expected, 0, sizeof expected);
    expected.flags = 0x24 | bias;  // input, falling edge, and the request's bias
    expected.num_attrs = 1;
    expected.attrs[0].attr.id = 3;  // debounce
    expected.attrs[0].attr.debounce_period_us = 5000;
    expected.attrs[0].mask = 1;
    EXPECT_EQ(std::memcmp(&config, &expected, sizeof config), 0)
        << "every other byte, padding included, is zero";
  }
  EXPECT_EQ(make_edge_config(Edge::Falling, 5ms, GPIO_V2_LINE_FLAG_BIAS_PULL_UP).flags, 0x124u);

  // The fraction is cut, not rounded: 1 s gives 1,000,000 and 2500 ns / 1000 gives 2.
  EXPECT_EQ(make_edge_config(Edge::Falling, 1s + 2500ns, 0).attrs[0].attr.debounce_period_us,
            1'000'002u);
  // Input 0x04, rising 0x10 and falling 0x20 make 0x34.
  EXPECT_EQ(make_edge_config(Edge::Both, 0ns, 0).flags, 0x34u);
}

// What the release gives the kernel before it closes a request whose pull
// the kernel set: a plain input with the bias off, no edges, no attribute.
TEST(LineRequest, InputConfigCarriesOnlyTheBias) {
  gpio_v2_line_config config = make_input_config(GPIO_V2_LINE_FLAG_BIAS_DISABLED);
  gpio_v2_line_config expected;
  std::memset(&expected, 0, sizeof expected);
  expected.flags = 0x404;  // input, bias disabled
  EXPECT_EQ(std::memcmp(&config, &expected, sizeof config), 0);
}

TEST(WatchEdges, EveryQueuedEventInOrder) {
  Pipe pipe;
  Fd stop(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC));
  constexpr std::uint32_t COUNT = 1000;  // 48 000 bytes: fits the pipe
  // Nothing reads yet, so a count beyond the pipe's capacity would block here forever.
  for (std::uint32_t i = 1; i <= COUNT; ++i) pipe.send(i);
  std::vector<std::uint32_t> seen;
  auto result = watch_edges(pipe.read_end.get(), stop.get(), [&](const gpio_v2_line_event& event) {
    seen.push_back(event.seqno);
    // Signalled from inside the last callback, when the pipe is already drained. An earlier stop
    // would leave records unread.
    if (seen.size() == COUNT) signal(stop.get());
  });
  EXPECT_TRUE(result.has_value());
  ASSERT_EQ(seen.size(), COUNT);
  for (std::uint32_t i = 0; i < COUNT; ++i) ASSERT_EQ(seen[i], i + 1);
}

TEST(WatchEdges, StopWinsOverAnEventInTheSameWait) {
  Pipe pipe;
  Fd stop(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC));
  pipe.send(1);
  int calls = 0;
  auto result = watch_edges(pipe.read_end.get(), stop.get(), [&](const gpio_v2_line_event&) {
    // Reached a second time only if the stop did not win; returning at once lets the loop still
    // end, so the count below reports the failure.
    if (++calls > 1) return;
    // Both descriptors are made ready before the callback returns, so the next wait reports them
    // together, in whichever order.
    pipe.send(2);
    signal(stop.get());
  });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(calls, 1);
}

// Whether thread `tid` of this process sleeps in its epoll wait; false as
// soon as the thread is gone. Bounded but generous.
bool sleeps_in_epoll_wait(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (int i = 0; i < 60'000; ++i) {
    std::ifstream in(path);
    long number = -2;
    // For a blocked thread the file starts with the system call's number. Otherwise it may hold
    // the word "running", which fails to parse without reaching the end of the file.
    if (!(in >> number)) {
      if (!in.is_open() || in.eof()) return false;  // gone
      in.clear();                                   // "running"
    }
#ifdef SYS_epoll_wait
    if (number == SYS_epoll_wait) return true;
#endif
    // Architectures without an epoll_wait system call make the same wait through epoll_pwait.
    if (number == SYS_epoll_pwait) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Global because a handler that is a plain function pointer can capture nothing, and atomic
// because it runs on the watcher thread while the test polls it.
std::atomic<int> caught{0};

// A stop and continue of the process fails the thread's wait with EINTR
// even with no handler installed; a caught signal whose handler lacks
// SA_RESTART does the same, on demand. The wait is retried: events still
// arrive, and the stop signal still ends it.
TEST(WatchEdges, InterruptedWaitIsRetried) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = [](int) { caught.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  Pipe pipe;
  Fd stop(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC));
  testing::Counter calls;
  std::atomic<pid_t> tid{0};
  std::optional<std::expected<void, SystemError>> result;
  std::thread watcher([&] {
    tid = ::gettid();
    result = watch_edges(pipe.read_end.get(), stop.get(),
                         [&](const gpio_v2_line_event&) { calls.add(); });
  });
  // However the test ends: the thread stopped and joined, SIGUSR1 as it was.
  struct Cleanup {
    // Declared after everything the thread uses, so it is destroyed first and joins while those
    // objects still exist. A failed ASSERT leaves the test early, and destroying a joinable
    // std::thread would terminate the process.
    std::thread& watcher;
    int stop;
    const struct sigaction& previous;
    ~Cleanup() {
      if (watcher.joinable()) {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(stop, &one, sizeof one);
        (void)ignored;
        watcher.join();
      }
      ::sigaction(SIGUSR1, &previous, nullptr);
    }
  } cleanup{watcher, stop.get(), previous};
  pipe.send(1);
  // One callback proves that tid has been stored, which the /proc lookup below depends on.
  ASSERT_TRUE(calls.wait_for(1));
  for (int round = 1; round <= 2; ++round) {
    // The signal is sent only once the thread is asleep in the wait; arriving earlier, it could be
    // handled between waits and interrupt nothing.
    ASSERT_TRUE(sleeps_in_epoll_wait(tid)) << "round " << round << ": the thread has ended";
    int before = caught.load();
    ASSERT_EQ(::pthread_kill(watcher.native_handle(), SIGUSR1), 0);
    for (int i = 0; i < 60'000 && caught.load() == before; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(caught.load(), before + 1);
  }
  EXPECT_TRUE(sleeps_in_epoll_wait(tid)) << "the interrupted wait ended the thread";
  pipe.send(2);
  EXPECT_TRUE(calls.wait_for(2));
  signal(stop.get());
  watcher.join();
  // Written by the watcher without a lock, so it may be read only after the join.
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << "ended by the stop signal, not by the interruption";
  EXPECT_EQ(calls.count(), 2);
}

TEST(WatchEdges, FailuresEndItWithTheirError) {
  Fd stop(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC));
  int calls = 0;
  auto count = [&](const gpio_v2_line_event&) { ++calls; };

  Pipe short_read;
  // Twenty bytes are fewer than one 48-byte record, so the read comes back short and is reported
  // as EIO.
  ASSERT_EQ(::write(short_read.write_end.get(), "twenty bytes of junk", 20), 20);
  short_read.write_end.reset();
  EXPECT_EQ(watch_edges(short_read.read_end.get(), stop.get(), count),
            std::unexpected(SystemError{EIO}));

  Pipe closed;
  // With no writer left, epoll reports a hang-up although only EPOLLIN was asked for; the read
  // then returns 0, which is also not a whole record.
  closed.write_end.reset();
  EXPECT_EQ(watch_edges(closed.read_end.get(), stop.get(), count),
            std::unexpected(SystemError{EIO}));

  // Fails when the descriptor is added to epoll, before any wait.
  EXPECT_EQ(watch_edges(-1, stop.get(), count), std::unexpected(SystemError{EBADF}));
  EXPECT_EQ(calls, 0);
}

TEST(EdgeWatch, RunsTheCallbackOnItsThreadUntilStopped) {
  Pipe pipe;
  auto line = std::make_shared<const Fd>(std::move(pipe.read_end));
  testing::Counter calls;
  auto held = std::make_shared<int>(0);  // stands for the run-state reference
  // The callback takes the only strong reference, so this expires exactly when the callback is
  // destroyed.
  std::weak_ptr<int> watched = held;
  auto watch = EdgeWatch::start(
      line, [&calls, held = std::move(held)](const gpio_v2_line_event&) { calls.add(); });
  ASSERT_TRUE(watch.has_value());
  pipe.send(1);
  pipe.send(2);
  // Both events must be through before the stop, which would otherwise win over a queued one.
  ASSERT_TRUE(calls.wait_for(2));
  auto outcome = watch->stop();
  // The outer optional says the thread ended with an outcome, the inner one that this outcome was
  // success.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  EXPECT_TRUE(watched.expired()) << "the callback is released by the time stop returns";
  EXPECT_EQ(line.use_count(), 1) << "and so is the thread's share of the line request";
  EXPECT_EQ(calls.count(), 2);
}

TEST(EdgeWatch, ReadFailureEndsTheThreadWithItsError) {
  Pipe pipe;
  pipe.write_end.reset();  // end of file at the first wait
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  auto watch = EdgeWatch::start(std::make_shared<const Fd>(std::move(pipe.read_end)),
                                [held = std::move(held)](const gpio_v2_line_event&) {});
  ASSERT_TRUE(watch.has_value());
  // The thread lets go of its callback as it ends; a stop sent before that
  // would win over the failure.
  for (int i = 0; i < 60'000 && !watched.expired(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(watched.expired()) << "the thread ends on its own";
  // The callback is dropped before the outcome is stored, so expiry alone does not mean the result
  // is there; the join inside stop does. The signal can still be written, since the handle keeps
  // its own share of the eventfd.
  EXPECT_EQ(watch->stop(), std::optional<EdgeWatch::Outcome>(std::unexpected(SystemError{EIO})));
}

TEST(EdgeWatch, FatalErrorInTheCallbackEndsOnlyItsThread) {
  Pipe pipe;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  testing::Counter calls;
  auto watch = EdgeWatch::start(std::make_shared<const Fd>(std::move(pipe.read_end)),
                                [&calls, held = std::move(held)](const gpio_v2_line_event&) {
                                  calls.add();
                                  fatal("callback gave up");
                                });
  ASSERT_TRUE(watch.has_value());
  pipe.send(1);
  ASSERT_TRUE(calls.wait_for(1));
  // The fatal end is reported as no outcome at all, which keeps it distinct from an error returned
  // by the loop.
  EXPECT_EQ(watch->stop(), std::nullopt);
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace tarn
