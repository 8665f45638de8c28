// tarn_pivot side by side with the same service written in Python, the way
// a Raspberry Pi user would (bench/peers/tarn_pivot.py). Prints one Markdown
// table: medians of repeated runs, the peer's figure as a multiple of ours,
// and the goal each figure is held to.
//
//   peer_report TARN_PIVOT PYTHON PEER_SCRIPT [--button BUTTON_LATENCY] [--quick]
//
// Both programs run in the server role. Runs of the two alternate, so a
// burst of load on the machine hits both alike. --quick takes few samples,
// for trying the report out; its figures mean little.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/report/proc_sample.hpp"
#include "bench/report/subject.hpp"
#include "bench/report/table.hpp"

namespace tarn::bench {
namespace {

using namespace std::chrono_literals;

constexpr const char* BANNER_END = "started\n";
constexpr const char* TASK_STARTED = "Starting task\n";
constexpr const char* FINAL_LINE = "program terminated\n";
constexpr auto BOUND = 10s;  // for any one wait; a slow start under load still fits

struct Settings {
  int start_runs = 21;
  int idle_runs = 5;
  Clock::duration idle_settle = 500ms;
  Clock::duration idle_window = 4s;
  int stop_runs = 50;
};

struct Program {
  std::string name;
  std::vector<std::string> argv;  // ends with the role
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void progress(const char* text) {
  std::fprintf(stderr, "peer_report: %s\n", text);
}

// --- start-up ---------------------------------------------------------------

struct Startup {
  std::vector<double> banner_ms;
  std::vector<double> task_ms;
  int failed = 0;
};

void start_once(const Program& program, Startup* into) {
  auto subject = Subject::start(program.argv);
  if (!subject) {
    std::fprintf(stderr, "peer_report: %s\n", subject.error().c_str());
    if (into) ++into->failed;
    return;
  }
  auto banner = subject->wait_for(BANNER_END, BOUND);
  auto task = banner ? subject->wait_for(TASK_STARTED, BOUND) : std::nullopt;
  if (!into) return;
  if (!banner || !task) {
    ++into->failed;
    return;
  }
  into->banner_ms.push_back(ms(*banner - subject->started()));
  into->task_ms.push_back(ms(*task - subject->started()));
  // The destructor kills it: how it stops is measured elsewhere.
}

// --- idle cost --------------------------------------------------------------

struct Idle {
  std::vector<double> wakeups_per_s;
  std::vector<double> cpu_percent;
  std::vector<double> rss_mib;
  int threads = 0;
  int failed = 0;
};

void idle_once(const Program& program, const Settings& settings, Idle& into) {
  auto subject = Subject::start(program.argv);
  if (!subject || !subject->wait_for(TASK_STARTED, BOUND)) {
    ++into.failed;
    return;
  }
  std::this_thread::sleep_for(settings.idle_settle);
  Clock::time_point t0 = Clock::now();
  ProcSample a = sample_process(subject->pid());
  std::this_thread::sleep_for(settings.idle_window);
  ProcSample b = sample_process(subject->pid());
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  into.wakeups_per_s.push_back(static_cast<double>(b.wakeups - a.wakeups) / seconds);
  into.cpu_percent.push_back(100.0 * static_cast<double>(b.on_cpu_ns - a.on_cpu_ns) / 1e9 / seconds);
  into.rss_mib.push_back(static_cast<double>(b.rss_kib) / 1024.0);
  into.threads = b.threads;
}

// --- SIGINT to exit ---------------------------------------------------------

struct Stop {
  std::vector<double> exit_ms;
  int clean = 0;     // exit status 0 with the final line written
  int signalled = 0; // ended by the signal's default action
  int failed = 0;    // did not start, or did not end within the bound
};

void stop_once(const Program& program, std::mt19937& random, Stop& into) {
  auto subject = Subject::start(program.argv);
  if (!subject || !subject->wait_for(TASK_STARTED, BOUND)) {
    ++into.failed;
    return;
  }
  // Both programs check for a stop right after "Starting task" and then
  // every 30 ms: a random delay over two periods spreads the signals over
  // the period as an operator's Ctrl-C would be.
  std::uniform_int_distribution<int> delay_us(0, 60'000);
  std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
  auto end = subject->stop(SIGINT, BOUND);
  if (!end) {
    ++into.failed;
    return;
  }
  into.exit_ms.push_back(ms(end->after_signal));
  if (!end->exited)
    ++into.signalled;
  else if (end->code == 0 && subject->out().find(FINAL_LINE) != std::string::npos)
    ++into.clean;
}

// --- button latency (tarn_pivot only: the peer has no GPIO) ----------------

struct Button {
  std::optional<double> p50_us;
  std::optional<double> p99_us;
  std::string output;
};

// Runs the GPIO layer's own benchmark and picks its p50 and p99 out of the
// output, in whatever unit it states. Where it gives figures for several
// outputs, the line for a pipe is taken: a terminal or the journal is read
// by another process, as a pipe is.
Button run_button(const std::string& path) {
  Button result;
  std::string command = "'" + path + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = ::pclose(pipe);
  result.output = output;
  if (status != 0) {
    std::fprintf(stderr, "peer_report: %s failed\n", path.c_str());
    return result;
  }
  std::string figures = output;
  std::smatch line;
  if (std::regex_search(output, line, std::regex(R"([^\n]*pipe[^\n]*p50[^\n]*)"))) figures = line[0];
  auto pick = [&](const char* key) -> std::optional<double> {
    std::regex pattern(std::string(key) + R"([^0-9\n]*([0-9]+(?:\.[0-9]+)?)\s*(ns|us|µs|ms)?)");
    std::smatch m;
    if (!std::regex_search(figures, m, pattern)) return std::nullopt;
    double value = std::stod(m[1]);
    std::string unit = m[2];
    if (unit == "ns") return value / 1000;
    if (unit == "ms") return value * 1000;
    return value;
  };
  result.p50_us = pick("p50");
  result.p99_us = pick("p99");
  return result;
}

// --- binary size ------------------------------------------------------------

// Size of a stripped copy; the built binary keeps its symbols.
std::optional<double> stripped_bytes(const std::string& binary) {
  char copy[] = "/tmp/tarn_pivot.stripped.XXXXXX";
  int fd = ::mkstemp(copy);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  std::string command = "strip -o '" + std::string(copy) + "' '" + binary + "'";
  std::optional<double> size;
  struct stat st;
  if (std::system(command.c_str()) == 0 && ::stat(copy, &st) == 0) size = static_cast<double>(st.st_size);
  ::unlink(copy);
  return size;
}

// --- the report -------------------------------------------------------------

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  return text;
}

std::optional<bool> at_most(std::optional<double> value, double goal) {
  if (!value) return std::nullopt;
  return *value <= goal;
}

// The cheapest program that does the same waiting: a loop that sleeps
// 30 ms. What it costs is the floor this machine sets for any 30 ms poller.
[[noreturn]] void floor_loop() {
  std::fputs(TASK_STARTED, stdout);
  std::fflush(stdout);
  timespec period{0, 30'000'000};
  for (;;) ::nanosleep(&period, nullptr);
}

std::string per_wakeup_us(const Idle& idle) {
  auto cpu = median(idle.cpu_percent), wakeups = median(idle.wakeups_per_s);
  if (!cpu || !wakeups || *wakeups <= 0) return "n/a";
  // percent of a second → µs per second, shared out over the wake-ups
  return figure(*cpu * 1e4 / *wakeups, 1, "µs");
}

int run(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--floor-loop") == 0) floor_loop();
  std::vector<std::string> positional;
  std::string button_path;
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--button" && i + 1 < argc) {
      button_path = argv[++i];
    } else if (arg == "--quick") {
      settings = Settings{5, 2, 300ms, 1s, 10};
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 3) {
    std::fprintf(stderr, "usage: peer_report TARN_PIVOT PYTHON PEER_SCRIPT [--button BUTTON_LATENCY] [--quick]\n");
    return 2;
  }
  const Program tarn{"tarn_pivot", {positional[0], "server"}};
  const Program peer{"peer", {positional[1], positional[2], "server"}};
  const std::string load_before = load_average();
  const std::string when = utc_now();

  progress("start-up");
  // One run each first, unmeasured, so neither pays for a cold page cache.
  start_once(tarn, nullptr);
  start_once(peer, nullptr);
  Startup tarn_start, peer_start;
  for (int i = 0; i < settings.start_runs; ++i) {
    start_once(tarn, &tarn_start);
    start_once(peer, &peer_start);
  }

  progress("idle cost");
  const Program floor{"floor", {"/proc/self/exe", "--floor-loop"}};
  Idle tarn_idle, peer_idle, floor_idle;
  for (int i = 0; i < settings.idle_runs; ++i) {
    idle_once(tarn, settings, tarn_idle);
    idle_once(peer, settings, peer_idle);
    idle_once(floor, settings, floor_idle);
  }

  progress("SIGINT to exit");
  std::mt19937 random(20240517);
  Stop tarn_stop, peer_stop;
  for (int i = 0; i < settings.stop_runs; ++i) {
    stop_once(tarn, random, tarn_stop);
    stop_once(peer, random, peer_stop);
  }

  Button button;
  if (!button_path.empty()) {
    progress("button latency");
    button = run_button(button_path);
  }
  std::optional<double> size = stripped_bytes(tarn.argv[0]);
  const std::string load_after = load_average();

  // Figures, each as the median over runs unless said otherwise.
  auto banner_t = median(tarn_start.banner_ms), banner_p = median(peer_start.banner_ms);
  auto task_t = median(tarn_start.task_ms), task_p = median(peer_start.task_ms);
  auto rss_t = median(tarn_idle.rss_mib), rss_p = median(peer_idle.rss_mib);
  auto wake_t = median(tarn_idle.wakeups_per_s), wake_p = median(peer_idle.wakeups_per_s);
  auto cpu_t = median(tarn_idle.cpu_percent), cpu_p = median(peer_idle.cpu_percent);
  auto stop_t = median(tarn_stop.exit_ms), stop_p = median(peer_stop.exit_ms);
  auto stop_max_t = maximum(tarn_stop.exit_ms), stop_max_p = maximum(peer_stop.exit_ms);

  std::optional<bool> banner_met;
  if (banner_t && banner_p) banner_met = *banner_t <= 1.0 && *banner_p / *banner_t >= 20.0;
  std::optional<double> size_kb;
  if (size) size_kb = *size / 1000.0;

  auto runs = [](const char* what, int n) { return std::string(what) + " (" + std::to_string(n) + " runs)"; };
  const int start_n = settings.start_runs, idle_n = settings.idle_runs, stop_n = settings.stop_runs;

  std::vector<Row> rows{
      {runs("exec → banner line", start_n), figure(banner_t, 3, "ms"), figure(banner_p, 1, "ms"), ratio(banner_t, banner_p),
       "≤ 1 ms and ≥ 20× faster than the peer", verdict(banner_met)},
      {runs("exec → \"Starting task\"", start_n), figure(task_t, 3, "ms"), figure(task_p, 1, "ms"), ratio(task_t, task_p), "", ""},
      {runs("RSS while idle", idle_n), figure(rss_t, 2, "MiB"), figure(rss_p, 2, "MiB"), ratio(rss_t, rss_p), "≤ 3 MiB",
       verdict(at_most(rss_t, 3.0))},
      {runs("wake-ups/s while idle", idle_n), figure(wake_t, 1, ""), figure(wake_p, 1, ""), ratio(wake_t, wake_p), "≤ 34",
       verdict(at_most(wake_t, 34.0))},
      {runs("CPU while idle", idle_n), figure(cpu_t, 4, "%"), figure(cpu_p, 4, "%"), ratio(cpu_t, cpu_p), "≤ 0.05 %",
       verdict(at_most(cpu_t, 0.05))},
      {runs("SIGINT → exit, median", stop_n), figure(stop_t, 1, "ms"), figure(stop_p, 1, "ms"), ratio(stop_t, stop_p), "≤ 17 ms",
       verdict(at_most(stop_t, 17.0))},
      {runs("SIGINT → exit, max", stop_n), figure(stop_max_t, 1, "ms"), figure(stop_max_p, 1, "ms"), ratio(stop_max_t, stop_max_p), "≤ 33 ms",
       verdict(at_most(stop_max_t, 33.0))},
      {"button event → log line, p50", figure(button.p50_us, 1, "µs"), "n/a", "", "", ""},
      {"button event → log line, p99", figure(button.p99_us, 1, "µs"), "n/a", "", "≤ 100 µs",
       verdict(at_most(button.p99_us, 100.0))},
      {"stripped binary", figure(size_kb, 1, "kB"), "n/a", "", "≤ 600 kB", verdict(at_most(size_kb, 600.0))},
  };

  std::printf("%s and its Python peer (%s %s), %s, %u CPUs, load average %s before, %s after\n\n",
              tarn.argv[0].c_str(), peer.argv[0].c_str(), peer.argv[1].c_str(), when.c_str(),
              std::thread::hardware_concurrency(), load_before.c_str(), load_after.c_str());
  std::fputs(render_table(rows).c_str(), stdout);
  std::printf("\nThreads while idle: tarn_pivot %d, peer %d.", tarn_idle.threads, peer_idle.threads);
  std::printf(" CPU per wake-up: tarn_pivot %s, peer %s.\n", per_wakeup_us(tarn_idle).c_str(),
              per_wakeup_us(peer_idle).c_str());
  std::printf("Floor of this machine, a C loop that sleeps 30 ms: %s wake-ups/s, %s CPU, %s per wake-up.\n",
              figure(median(floor_idle.wakeups_per_s), 1, "").c_str(),
              figure(median(floor_idle.cpu_percent), 4, "%").c_str(), per_wakeup_us(floor_idle).c_str());
  std::printf("Clean stops (exit 0 after the final line): tarn_pivot %d of %d, peer %d of %d.\n", tarn_stop.clean,
              settings.stop_runs, peer_stop.clean, settings.stop_runs);
  if (tarn_stop.signalled + peer_stop.signalled > 0)
    std::printf("Ended by SIGINT's default action instead of a clean stop: tarn_pivot %d, peer %d.\n",
                tarn_stop.signalled, peer_stop.signalled);
  int failed_t = tarn_start.failed + tarn_idle.failed + tarn_stop.failed;
  int failed_p = peer_start.failed + peer_idle.failed + peer_stop.failed;
  if (failed_t + failed_p > 0)
    std::printf("Runs that failed to start or to end in time, left out: tarn_pivot %d, peer %d.\n", failed_t,
                failed_p);
  if (button_path.empty())
    std::printf("Button latency: no button_latency program in this build.\n");
  else
    std::printf("Button latency, as bench/button/button_latency printed it:\n\n```\n%s```\n", button.output.c_str());
  return 0;
}

}  // namespace
}  // namespace tarn::bench

int main(int argc, char** argv) { return tarn::bench::run(argc, argv); }
