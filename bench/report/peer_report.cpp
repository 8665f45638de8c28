// tarn_pivot side by side with the same service written in Python, the way
// a Raspberry Pi user would (bench/peers/tarn_pivot.py). Prints one Markdown
// table: medians of repeated runs, the peer's figure as a multiple of ours,
// the same figure for poll_floor (the least any 30 ms poller costs on this
// machine) and the goal each figure is held to.
//
//   peer_report TARN_PIVOT PYTHON PEER_SCRIPT [--button BUTTON_LATENCY] [--quick]
//
// Both programs run in the server role. Runs of the three alternate, so a
// burst of load on the machine hits all alike. --quick takes few samples,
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
  std::vector<std::string> argv;  // the whole command line
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void progress(const char* text) { std::fprintf(stderr, "peer_report: %s\n", text); }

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
  std::vector<double> pss_mib;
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
  into.cpu_percent.push_back(100.0 * static_cast<double>(b.on_cpu_ns - a.on_cpu_ns) / 1e9 /
                             seconds);
  into.rss_mib.push_back(static_cast<double>(b.rss_kib) / 1024.0);
  into.pss_mib.push_back(static_cast<double>(b.pss_kib) / 1024.0);
  into.threads = b.threads;
}

// --- SIGINT to exit ---------------------------------------------------------

struct Stop {
  std::vector<double> exit_ms;
  int clean = 0;      // exit status 0 with the final line written
  int signalled = 0;  // ended by the signal's default action
  int failed = 0;     // did not start, or did not end within the bound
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
  if (std::regex_search(output, line, std::regex(R"([^\n]*pipe[^\n]*p50[^\n]*)")))
    figures = line[0];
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
  if (std::system(command.c_str()) == 0 && ::stat(copy, &st) == 0)
    size = static_cast<double>(st.st_size);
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

std::string per_wakeup_us(const Idle& idle) {
  auto cpu = median(idle.cpu_percent), wakeups = median(idle.wakeups_per_s);
  if (!cpu || !wakeups || *wakeups <= 0) return "n/a";
  // percent of a second, in µs per second, shared out over the wake-ups
  return figure(*cpu * 1e4 / *wakeups, 1, "µs");
}

// Everything measured of one program.
struct Measured {
  Program program;
  Startup start{};
  Idle idle{};
  Stop stop{};
};

int run(int argc, char** argv) {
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
    std::fprintf(
        stderr,
        "usage: peer_report TARN_PIVOT PYTHON PEER_SCRIPT [--button BUTTON_LATENCY] [--quick]\n");
    return 2;
  }
  Measured tarn{{"tarn_pivot", {positional[0], "server"}}};
  Measured peer{{"peer", {positional[1], positional[2], "server"}}};
  Measured floor{{"floor", {POLL_FLOOR}}};
  Measured* all[] = {&tarn, &peer, &floor};
  const std::string load_before = load_average();
  const std::string when = utc_now();

  progress("start-up");
  // One run each first, unmeasured, so none pays for a cold page cache.
  for (Measured* m : all) start_once(m->program, nullptr);
  for (int i = 0; i < settings.start_runs; ++i)
    for (Measured* m : all) start_once(m->program, &m->start);

  progress("idle cost");
  for (int i = 0; i < settings.idle_runs; ++i)
    for (Measured* m : all) idle_once(m->program, settings, m->idle);

  progress("SIGINT to exit");
  std::mt19937 random(20240517);
  for (int i = 0; i < settings.stop_runs; ++i)
    for (Measured* m : all) stop_once(m->program, random, m->stop);

  Button button;
  if (!button_path.empty()) {
    progress("button latency");
    button = run_button(button_path);
  }
  std::optional<double> size_kb = stripped_bytes(positional[0]);
  if (size_kb) *size_kb /= 1000.0;
  const std::string load_after = load_average();

  // One row per figure: tarn_pivot, the peer and the floor, each the median
  // over runs unless said otherwise.
  using Pick = std::optional<double> (*)(const Measured&);
  auto row = [&](std::string name, Pick pick, int decimals, const std::string& unit,
                 std::string goal, std::optional<bool> met) {
    auto t = pick(tarn), p = pick(peer), f = pick(floor);
    int peer_decimals = unit == "ms" ? 1 : decimals;
    return Row{std::move(name), figure(t, decimals, unit), figure(p, peer_decimals, unit),
               ratio(t, p),     figure(f, decimals, unit), std::move(goal),
               verdict(met)};
  };
  auto runs = [](const char* what, int n) {
    return std::string(what) + " (" + std::to_string(n) + " runs)";
  };
  Pick banner = [](const Measured& m) { return median(m.start.banner_ms); };
  Pick task = [](const Measured& m) { return median(m.start.task_ms); };
  Pick rss = [](const Measured& m) { return median(m.idle.rss_mib); };
  Pick wakeups = [](const Measured& m) { return median(m.idle.wakeups_per_s); };
  Pick cpu = [](const Measured& m) { return median(m.idle.cpu_percent); };
  Pick stop = [](const Measured& m) { return median(m.stop.exit_ms); };
  Pick stop_max = [](const Measured& m) { return maximum(m.stop.exit_ms); };

  std::optional<bool> banner_met;
  if (auto t = banner(tarn), p = banner(peer); t && p) banner_met = *t <= 1.0 && *p / *t >= 20.0;

  std::vector<Row> rows{
      row(runs("exec → banner line", settings.start_runs), banner, 3, "ms",
          "≤ 1 ms and ≥ 20× faster than the peer", banner_met),
      row(runs("exec → \"Starting task\"", settings.start_runs), task, 3, "ms", "", std::nullopt),
      row(runs("RSS while idle", settings.idle_runs), rss, 2, "MiB", "≤ 3 MiB",
          at_most(rss(tarn), 3.0)),
      row(runs("wake-ups/s while idle", settings.idle_runs), wakeups, 1, "", "≤ 34",
          at_most(wakeups(tarn), 34.0)),
      row(runs("CPU while idle", settings.idle_runs), cpu, 4, "%", "≤ 0.05 %",
          at_most(cpu(tarn), 0.05)),
      row(runs("SIGINT → exit, median", settings.stop_runs), stop, 1, "ms", "≤ 17 ms",
          at_most(stop(tarn), 17.0)),
      row(runs("SIGINT → exit, max", settings.stop_runs), stop_max, 1, "ms", "≤ 33 ms",
          at_most(stop_max(tarn), 33.0)),
      {"button event → log line, p50", figure(button.p50_us, 1, "µs"), "n/a", "", "", "", ""},
      {"button event → log line, p99", figure(button.p99_us, 1, "µs"), "n/a", "", "", "≤ 100 µs",
       verdict(at_most(button.p99_us, 100.0))},
      {"stripped binary", figure(size_kb, 1, "kB"), "n/a", "", "", "≤ 600 kB",
       verdict(at_most(size_kb, 600.0))},
  };

  std::printf("%s and its Python peer (%s %s), %s, %u CPUs, load average %s before, %s after\n\n",
              positional[0].c_str(), positional[1].c_str(), positional[2].c_str(), when.c_str(),
              std::thread::hardware_concurrency(), load_before.c_str(), load_after.c_str());
  std::fputs(render_table(rows).c_str(), stdout);
  std::printf("\nThreads while idle: tarn_pivot %d, peer %d.", tarn.idle.threads,
              peer.idle.threads);
  std::printf(" CPU per wake-up: tarn_pivot %s, peer %s, C floor %s.\n",
              per_wakeup_us(tarn.idle).c_str(), per_wakeup_us(peer.idle).c_str(),
              per_wakeup_us(floor.idle).c_str());
  std::printf(
      "PSS while idle (RSS with shared library pages split among the processes that map them): "
      "tarn_pivot %s, peer %s, C floor %s.\n",
      figure(median(tarn.idle.pss_mib), 2, "MiB").c_str(),
      figure(median(peer.idle.pss_mib), 2, "MiB").c_str(),
      figure(median(floor.idle.pss_mib), 2, "MiB").c_str());
  std::printf("Clean stops (exit 0 after the final line): tarn_pivot %d of %d, peer %d of %d.\n",
              tarn.stop.clean, settings.stop_runs, peer.stop.clean, settings.stop_runs);
  if (tarn.stop.signalled + peer.stop.signalled > 0)
    std::printf(
        "Ended by SIGINT's default action instead of a clean stop: tarn_pivot %d, peer %d.\n",
        tarn.stop.signalled, peer.stop.signalled);
  for (Measured* m : all) {
    int failed = m->start.failed + m->idle.failed + m->stop.failed;
    if (failed > 0)
      std::printf("Runs of %s that failed to start or to end in time, left out: %d.\n",
                  m->program.name.c_str(), failed);
  }
  if (button_path.empty())
    std::printf("Button latency: no button_latency program in this build.\n");
  else
    std::printf("\nButton latency, as bench/button/button_latency printed it:\n\n```\n%s```\n",
                button.output.c_str());
  return 0;
}

}  // namespace
}  // namespace tarn::bench

int main(int argc, char** argv) { return tarn::bench::run(argc, argv); }
