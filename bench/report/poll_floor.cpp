// The least a program can do that waits the way tarn_pivot does: print a
// start line, check a stop flag every 30 ms, and leave when a termination
// signal has set it. Plain system calls and only the C library, so what it
// costs is the floor this machine sets for any 30 ms poller, not the cost
// of a language or a runtime.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <initializer_list>

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

void say(const char* text, std::size_t size) {
  ssize_t ignored = ::write(STDOUT_FILENO, text, size);
  (void)ignored;
}

}  // namespace

int main() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &action, nullptr);

  // The same line endings the report waits for in tarn_pivot's output.
  constexpr char start[] = "started\nStarting task\n";
  say(start, sizeof start - 1);
  while (!stop_requested) {
    // A signal cuts the sleep short; sleeping the rest keeps the 30 ms
    // period, so a stop is seen at the next check, as in the real worker.
    timespec left{0, 30'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  constexpr char end[] = "task stopped\nprogram terminated\n";
  say(end, sizeof end - 1);
  return 0;
}
