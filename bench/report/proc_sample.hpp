#pragma once

#include <sys/types.h>

namespace tarn::bench {

// What /proc says about a running process at one moment, summed over all
// of its threads.
struct ProcSample {
  long long wakeups = 0;    // voluntary context switches: the thread went to sleep and was woken
  long long on_cpu_ns = 0;  // time on a CPU (schedstat), in nanoseconds
  long rss_kib = 0;
  long pss_kib = 0;  // RSS with each shared page split among the processes that map it
  int threads = 0;
};

// Reads /proc/PID/task/*/status and schedstat, /proc/PID/status and
// /proc/PID/smaps_rollup.
ProcSample sample_process(pid_t pid);

}  // namespace tarn::bench
