#include "platform/process/startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/process/fatal.hpp"
#include "platform/process/journal.hpp"

namespace tarn {
namespace {

constexpr std::size_t DEFAULT_STACK = 2 * 1024 * 1024;
std::atomic<std::size_t> stack_size{DEFAULT_STACK};

// The guard area of this thread's stack: an access there is an overflow.
thread_local std::uintptr_t guard_low = 0;
thread_local std::uintptr_t guard_high = 0;

// Appends `text` to the report being built in [*at, end); what does not
// fit is cut, which only a thread name could cause, and those are short.
void append(char*& at, const char* end, const char* text) {
  while (*text != '\0' && at < end) *at++ = *text++;
}

void on_fault(int signal, siginfo_t* info, void*) {
  auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (guard_low != 0 && address >= guard_low && address < guard_high) {
    // Built on this (alternate) stack and written in one call, so that
    // another thread's line cannot land inside the report. The leading
    // newline ends a line the thread may have left half written on a
    // terminal; the journal gets whole lines only, each filed as an error.
    char report[160];
    char* at = report;
    const char* end = report + sizeof report;
    const bool journal = stderr_is_journal();
    append(at, end, journal ? "<3>thread '" : "\nthread '");
    append(at, end, current_thread_name());
    append(at, end, "' has overflowed its stack\n");
    append(at, end,
           journal ? "<3>fatal runtime error: stack overflow\n"
                   : "fatal runtime error: stack overflow\n");
    ssize_t ignored = ::write(STDERR_FILENO, report, static_cast<std::size_t>(at - report));
    (void)ignored;
    std::abort();
  }
  // Any other fault is not ours to explain: put the default action back and
  // return, so the faulting instruction runs again and gets it.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void install_overflow_handler(int signal) {
  struct sigaction current {};
  if (sigaction(signal, nullptr, &current) != 0) return;
  // A handler or ignore set by whoever started us is left alone.
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void reopen_if_closed(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  int opened = ::open("/dev/null", O_RDWR);
  // open takes the lowest free number, which is `fd` because the lower
  // ones were handled first.
  if (opened != fd) std::abort();
}

void record_guard_area() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  // The main thread reports no guard size; the kernel's gap below its
  // stack serves, and one page of it is enough to recognise an overflow.
  guard = std::max(guard, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  auto low_end = reinterpret_cast<std::uintptr_t>(base);
  guard_low = low_end - guard;
  guard_high = low_end;
}

}  // namespace

std::size_t default_thread_stack_size() { return stack_size.load(std::memory_order_relaxed); }

OverflowGuard::OverflowGuard() {
  record_guard_area();
  std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t size =
      std::max<std::size_t>(static_cast<std::size_t>(::sysconf(_SC_SIGSTKSZ)), 16384);
  size = (size + page - 1) / page * page;
  // One extra page below the alternate stack catches an overflow of the
  // handler itself.
  void* mem =
      ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  ::mprotect(mem, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mem) + page;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mem, size + page);
    return;
  }
  alt_stack_ = mem;
  alt_size_ = size + page;
}

OverflowGuard::~OverflowGuard() {
  guard_low = guard_high = 0;
  if (alt_stack_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  ::munmap(alt_stack_, alt_size_);
}

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) reopen_if_closed(fd);
  install_overflow_handler(SIGSEGV);
  install_overflow_handler(SIGBUS);
  stack_size = DEFAULT_STACK;
  if (const char* value = std::getenv(STACK_SIZE_ENV)) {
    char* end = nullptr;
    unsigned long long bytes = std::strtoull(value, &end, 10);
    if (end != value && *end == '\0' && bytes >= static_cast<unsigned long long>(PTHREAD_STACK_MIN))
      stack_size = bytes;
  }
}

}  // namespace tarn
