// Idle cost of the service: thread wake-ups per second (voluntary context
// switches summed over every thread), CPU per second (time on a CPU, from
// schedstat) and RSS, measured on
// the built binary in the server role while it idles.
//
//   idle_cost [BINARY] [SECONDS]   measure the program (default 5 s)
//   idle_cost --designs [SECONDS]  compare two runtime designs in-process:
//                                  one io_context shared by every thread,
//                                  and one io_context per thread
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Sample {
  long wakeups = 0;       // voluntary context switches, all threads
  double cpu_seconds = 0; // time on a CPU, from schedstat (ns resolution)
  long rss_kib = 0;
  int threads = 0;
};

Sample sample(pid_t pid) {
  Sample s;
  std::string proc = "/proc/" + std::to_string(pid);
  for (auto& task : std::filesystem::directory_iterator(proc + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.wakeups += std::stol(line.substr(24));
    // utime+stime count in 10 ms ticks, too coarse for an idle process;
    // schedstat has the same CPU time in nanoseconds.
    std::ifstream schedstat(task.path() / "schedstat");
    long long on_cpu_ns = 0;
    schedstat >> on_cpu_ns;
    s.cpu_seconds += static_cast<double>(on_cpu_ns) / 1e9;
    ++s.threads;
  }
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
  return s;
}

void report(const char* what, const Sample& a, const Sample& b, double seconds) {
  std::printf("%-28s threads %2d  wake-ups/s %7.1f  CPU %6.3f %%  RSS %6ld KiB\n", what, b.threads,
              static_cast<double>(b.wakeups - a.wakeups) / seconds,
              100.0 * (b.cpu_seconds - a.cpu_seconds) / seconds, b.rss_kib);
}

int measure_binary(const std::string& binary, double seconds) {
  int out[2];
  if (pipe(out) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(binary.c_str(), binary.c_str(), "server", nullptr);
    _exit(127);
  }
  close(out[1]);
  // Wait for the worker's start message, then let start-up settle.
  std::string seen;
  char buf[512];
  while (seen.find("Starting task") == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "the program ended before it started its task\n");
      return 1;
    }
    seen.append(buf, static_cast<size_t>(n));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Sample a = sample(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Sample b = sample(pid);
  report("tarn_pivot server", a, b, seconds);
  kill(pid, SIGINT);
  int status;
  waitpid(pid, &status, 0);
  close(out[0]);
  return 0;
}

asio::awaitable<void> ticker() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(30));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void measure_design(bool shared, unsigned threads, double seconds) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < (shared ? 1 : threads); ++i)
    contexts.push_back(std::make_unique<asio::io_context>(shared ? static_cast<int>(threads) : 1));
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : contexts) guards.emplace_back(c->get_executor());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&, i] { contexts[shared ? 0 : i]->run(); });
  asio::co_spawn(*contexts[0], ticker(), asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Sample a = sample(getpid());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Sample b = sample(getpid());
  char label[64];
  std::snprintf(label, sizeof label, "%s, %u threads", shared ? "one shared io_context" : "io_context per thread",
                threads);
  report(label, a, b, seconds);
  for (auto& c : contexts) c->stop();
  for (auto& t : pool) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--designs") == 0) {
    double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    measure_design(true, threads, seconds);
    measure_design(false, threads, seconds);
    return 0;
  }
  std::string binary = argc > 1 ? argv[1] : TARN_BINARY;
  double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  return measure_binary(binary, seconds);
}
