// Measures how long `tarn_pivot server` takes to exit after SIGINT.
//
//   stop_latency <path to tarn_pivot> [runs = 50] [max delay ms = 60]
//
// Each run starts the server with its stdout on a pipe, waits for the
// worker's "Starting task" line, waits a random delay, sends SIGINT and
// times kill() to waitpid(). The worker checks for a stop every 30 ms and
// has just checked when it logs "Starting task", so without the delay every
// signal would land at the same point of its period, the worst one; the
// delay spreads the signals over the period as an operator's would be.
// A delay of 0 measures that worst case.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto START_BOUND = std::chrono::seconds(10);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stop_latency: %s\n", what.c_str());
  std::exit(1);
}

// Reads the child's stdout until `marker` shows up; false on EOF or timeout.
bool wait_for_line(int fd, const std::string& marker) {
  std::string seen;
  auto deadline = Clock::now() + START_BOUND;
  while (seen.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// One run: the milliseconds from kill() to the end of waitpid().
double one_run(const char* binary, std::chrono::microseconds delay) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char server[] = "server";
  char* argv[] = {const_cast<char*>(binary), server, nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, binary, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) die(std::string("cannot start ") + binary);

  if (!wait_for_line(out[0], "Starting task")) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    die("no \"Starting task\" line within 10 s");
  }
  std::this_thread::sleep_for(delay);

  auto sent = Clock::now();
  ::kill(pid, SIGINT);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  auto ended = Clock::now();
  ::close(out[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the server did not exit with status 0 after SIGINT");
  return std::chrono::duration<double, std::milli>(ended - sent).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path to tarn_pivot> [runs = 50] [max delay ms = 60]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  int max_delay_ms = argc > 3 ? std::atoi(argv[3]) : 60;
  if (runs < 1 || max_delay_ms < 0) die("runs must be positive and the delay not negative");

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, max_delay_ms * 1000);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(one_run(argv[1], std::chrono::microseconds(delay_us(random))));

  std::sort(times.begin(), times.end());
  double median = runs % 2 == 1 ? times[runs / 2] : (times[runs / 2 - 1] + times[runs / 2]) / 2;
  std::printf("stop latency over %d runs (random delay 0-%d ms before SIGINT):\n", runs, max_delay_ms);
  std::printf("  median %.1f ms, max %.1f ms (min %.1f ms, p90 %.1f ms)\n", median, times.back(), times.front(),
              times[static_cast<std::size_t>((runs * 9 + 9) / 10 - 1)]);
  return 0;
}
