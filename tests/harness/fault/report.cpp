// The exit report: what a run left behind, written when the process ends.
#include <fcntl.h>
#include <signal.h>
#include <string.h>

#include <cstdint>

#include "tarn_fault.hpp"

namespace tarn_fault {
namespace {

// The kernel's own layout of an action; only the handler is read, and the
// raw call keeps the report from counting as one of the program's calls.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

const char* disposition(int signo) {
  KernelAction current{};
  if (syscall(SYS_rt_sigaction, signo, nullptr, &current, sizeof current.mask) != 0)
    return "unknown";
  if (current.handler == SIG_DFL) return "default";
  if (current.handler == SIG_IGN) return "ignore";
  return "handler";
}

std::atomic<bool> reported{false};

}  // namespace

void write_report() {
  if (!configured() || report_path[0] == '\0') return;
  if (reported.exchange(true)) return;
  int fd = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd < 0) return;
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    Line line;
    line.add("signal SIG");
    line.add(sigabbrev_np(signo));
    line.add(" ");
    line.add(disposition(signo));
    line.add("\n");
    raw_write(fd, line.text, line.size);
  }
  report_line_request(fd);
  // Walk the descriptor numbers rather than /proc/self/fd, which would need
  // an allocating directory stream; the report's own descriptor is skipped.
  for (int n = 0; n < 4096; ++n) {
    if (n == fd || syscall(SYS_fcntl, n, F_GETFD) < 0) continue;
    char link[64] = "/proc/self/fd/";
    Line number;
    number.add_number(n);
    memcpy(link + 14, number.text, number.size);
    link[14 + number.size] = '\0';
    char target[300];
    long size = syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
    target[size < 0 ? 0 : size] = '\0';
    Line line;
    line.add("fd ");
    line.add_number(n);
    line.add(" ");
    line.add(target);
    line.add("\n");
    raw_write(fd, line.text, line.size);
  }
  syscall(SYS_close, fd);
}

// A normal exit; interpose.cpp's _exit covers the other.
__attribute__((destructor)) static void unload() { write_report(); }

}  // namespace tarn_fault
