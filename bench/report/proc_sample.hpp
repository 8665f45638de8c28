#pragma once

#include <sys/types.h>

namespace tarn::bench {

// What /proc says about a running process at one moment, summed over all
// of its threads.
struct ProcSample {
  long long wakeups = 0;  // voluntary context switches: the thread went to sleep and was woken
  long long on_cpu_ns = 0;  // time on a CPU (schedstat), in nanoseconds
  long rss_kib = 0;
  int threads = 0;
};

// Reads /proc/PID/task/*/status and schedstat and /proc/PID/status.
ProcSample sample_process(pid_t pid);

}  // namespace tarn::bench
