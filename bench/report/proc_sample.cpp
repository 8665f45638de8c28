#include "bench/report/proc_sample.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace tarn::bench {

ProcSample sample_process(pid_t pid) {
  ProcSample s;
  std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ignored)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("voluntary_ctxt_switches:")) s.wakeups += std::stoll(line.substr(24));
    // utime and stime count 10 ms ticks, far too coarse for a process that
    // runs a few microseconds at a time; schedstat counts nanoseconds.
    std::ifstream schedstat(task.path() / "schedstat");
    long long ns = 0;
    if (schedstat >> ns) s.on_cpu_ns += ns;
    ++s.threads;
  }
  std::ifstream status(proc / "status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) s.rss_kib = std::stol(line.substr(6));
  std::ifstream rollup(proc / "smaps_rollup");
  while (std::getline(rollup, line))
    if (line.starts_with("Pss:")) s.pss_kib = std::stol(line.substr(4));
  return s;
}

}  // namespace tarn::bench
