// Latency of the button path without a button: from writing one edge event
// record into the line descriptor the edge thread watches (a pipe standing in
// for the kernel's) to the moment the button callback has written its log
// line. The callback is the program's own `on_button_event` and the logger
// the real terminal logger, with standard output on /dev/null and then on a
// pipe drained by another thread. Prints p50, p99 and the maximum.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "platform/gpio/edge_thread.hpp"
#include "src/callbacks.hpp"
#include "src/run_state.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int WARMUP = 200;
constexpr int EVENTS = 10'000;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

struct Figures {
  double p50_us, p99_us, max_us;
};

Figures measure(tarn::AtomicRunState& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
  tarn::Fd events_in(fds[1]);
  auto line = std::make_shared<const tarn::Fd>(fds[0]);

  std::atomic<std::uint32_t> done{0};
  Clock::time_point logged;
  auto watch = tarn::EdgeWatch::start(std::move(line), [&](const gpio_v2_line_event& event) {
    tarn::on_button_event(state, event);
    logged = Clock::now();
    done.store(event.seqno, std::memory_order_release);
    done.notify_one();
  });
  if (!watch) {
    errno = watch.error().error.code;
    die(watch.error().step == tarn::EdgeWatch::StartError::Step::Spawn ? "pthread_create"
                                                                       : "eventfd");
  }

  std::vector<double> latencies;
  latencies.reserve(EVENTS);
  for (std::uint32_t seqno = 1; seqno <= WARMUP + EVENTS; ++seqno) {
    gpio_v2_line_event event{};
    event.id = GPIO_V2_LINE_EVENT_FALLING_EDGE;
    event.offset = 4;
    event.seqno = seqno;
    Clock::time_point sent = Clock::now();
    if (::write(events_in.get(), &event, sizeof event) != sizeof event) die("write");
    for (std::uint32_t seen = done.load(std::memory_order_acquire); seen != seqno;
         seen = done.load(std::memory_order_acquire))
      done.wait(seen, std::memory_order_acquire);
    if (seqno > WARMUP)
      latencies.push_back(std::chrono::duration<double, std::micro>(logged - sent).count());
  }
  (void)watch->stop();

  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
  };
  return {at(0.50), at(0.99), latencies.back()};
}

}  // namespace

int main() {
  // The figures go to the real standard output; the log lines to fd 1.
  int report = ::dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  tarn::logging_init(false);
  auto state = tarn::AtomicRunState::create(tarn::RunState::Idle);

  Figures to_null = measure(*state);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  std::thread drain([reader = fds[0]] {
    char buffer[65536];
    while (::read(reader, buffer, sizeof buffer) > 0) {
    }
    ::close(reader);
  });
  Figures to_pipe = measure(*state);
  ::dup2(null, STDOUT_FILENO);  // the drain sees end of file
  drain.join();

  ::dprintf(report, "button_latency: %d events, event written -> callback's log line written\n",
            EVENTS);
  ::dprintf(report, "  log to /dev/null: p50 %.1f us  p99 %.1f us  max %.1f us\n", to_null.p50_us,
            to_null.p99_us, to_null.max_us);
  ::dprintf(report, "  log to a pipe:    p50 %.1f us  p99 %.1f us  max %.1f us\n", to_pipe.p50_us,
            to_pipe.p99_us, to_pipe.max_us);
  ::dprintf(report, "  goal: p99 <= 100 us\n");
  return 0;
}
