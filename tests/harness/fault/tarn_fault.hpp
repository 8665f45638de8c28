// tarn_fault: an LD_PRELOAD library that makes chosen libc calls of the program fail, so the
// real binary's failure paths can be driven end to end.
//
//   TARN_FAULT=RULE[,RULE...]    RULE = FUNC[@FILTER]:ERRNO:N[+]
//
// The Nth call of FUNC that matches FILTER fails with ERRNO ("N+": that
// call and every later one). Each rule counts its own matching calls, so
// two rules on one function with different filters never disturb each
// other's count. ERRNO is a symbolic name (EMFILE) or a number; "EOF" makes
// read return 0 instead; a signal name (SIGINT) does not fail the call but
// sends that signal to the calling thread just before it, to land a signal
// at an exact point of the program.
//
//   FUNC              FILTER
//   epoll_create1     -
//   eventfd           flags that must all be set: EFD_SEMAPHORE|EFD_NONBLOCK, or a number
//   timerfd_create    -
//   pipe, pipe2       -
//   fcntl             command: F_SETFL, F_GETFL, F_SETFD, F_GETFD, or a number
//   sigaction         signal: SIGINT, or a number
//   pthread_create    -
//   open, openat      path; a trailing '*' matches any path with that prefix
//   fopen             path, as above
//   ioctl             request number (0x8044B401)
//   mmap              "anon" or "file"
//   read, write       fd=N (or just N) for the descriptor, len=N for the byte
//                     count, eventfd=FLAGS for a descriptor that eventfd
//                     returned with all of FLAGS set
//   epoll_wait        maxevents=N (or just N)
//   socket            -
//
// TARN_FAULT_TRACE=1 writes one line per intercepted call to stderr, and
// one per injected failure, to find the N of a call.
// TARN_FAULT_REPORT=PATH appends, when the process exits (through exit or
// _exit), the disposition of SIGINT, SIGTERM and SIGHUP and the target of
// every open descriptor, one per line, so a test can see what a failed
// path left behind.
//
// Device stand-ins, so GPIO paths can run on a machine without the device:
//   TARN_FAULT_REDIRECT=FROM=TO[;FROM=TO...]  open and fopen of FROM open TO
//     instead (a rule's path filter still sees FROM).
//   TARN_FAULT_GPIOLINE=PATH  a FIFO: the GPIO chip ioctls on a descriptor
//     opened through a redirect from /dev/gpiochip* are answered here: the
//     chip info names TARN_FAULT_CHIP_LABEL (default "pinctrl-bcm2711") with
//     58 lines, and a line request gets PATH opened read-write as its line
//     descriptor, so 48 bytes written to the FIFO are one edge event. The
//     line info says the line is free, and a configuration set on the line
//     descriptor is taken. The request's and the configuration's settings
//     go into the exit report.
//   TARN_FAULT_LINE_HOLDER=NAME  the line is someone else's: a line request
//     fails with EBUSY and the line info names NAME as its consumer.
//
// The library never allocates: the rules live in fixed static storage, the
// text it writes is built in stack buffers and goes out through the raw
// system call, so nothing here can call back into an interposed function.
//
// This header is the library's inside: the rules and settings (rules.cpp),
// the device stand-ins (stand_in.cpp), the exit report (report.cpp) and
// the interposed functions themselves (interpose.cpp).
#pragma once

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace tarn_fault {

enum class Func {
  EpollCreate1,
  Eventfd,
  TimerfdCreate,
  Pipe,
  Pipe2,
  Fcntl,
  Sigaction,
  PthreadCreate,
  Open,
  Openat,
  Fopen,
  Ioctl,
  Mmap,
  Read,
  Write,
  EpollWait,
  Socket,
  Count
};

// What a call is matched on: a path, or one number (with, for read and
// write, which number it is).
enum class Key { None, Path, Number, Fd, Len, Eventfd, Anon, File };

struct Rule {
  Func func = Func::Count;
  Key key = Key::None;
  long number = 0;
  char path[256] = {};
  bool prefix = false;
  int error = 0;  // 0 with eof: read returns 0
  bool eof = false;
  int raise_signal = 0;
  unsigned long nth = 0;
  bool onward = false;
  std::atomic<unsigned long> seen{0};
};

struct Call {
  Func func;
  const char* path = nullptr;
  long number = 0;  // fd, flags, command, signal or request
  long len = 0;     // read and write
};

// ---- raw output: no allocation, no interposed call ----

inline void raw_write(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    long n = syscall(SYS_write, fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

struct Line {
  char text[600];
  std::size_t size = 0;
  void add(const char* s) {
    while (*s && size < sizeof text - 1) text[size++] = *s++;
  }
  void add_number(long value) {
    char digits[24];
    int n = 0;
    unsigned long v =
        value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (value < 0) add("-");
    while (n > 0 && size < sizeof text - 1) text[size++] = digits[--n];
  }
};

// ---- settings, read once from the environment ----

struct Redirect {
  char from[256] = {};
  char to[256] = {};
};

extern std::size_t rule_count;
extern bool trace;
extern char report_path[256];
extern Redirect redirects[];
extern std::size_t redirect_count;
extern char gpio_line[256];
extern char chip_label[32];
extern char line_holder[32];

// Reads the settings; every interposed function makes sure it has run.
void configure();
bool configured();

// The rule that makes this call fail, or none; counts the call for every
// rule that matches it, and lands a rule's signal if it has one.
const Rule* decide(const Call& call);

// Where an open of `path` really goes.
const char* redirected(const char* path);

// Remembers the flags of a descriptor eventfd returned, for the eventfd=
// filter of read and write.
void record_eventfd(int fd, int flags);

// The GPIO chip stand-in: whether `fd` is one, and its ioctl answers; the
// same for the line descriptor it hands out.
bool emulated_chip(int fd);
int emulate_chip_ioctl(unsigned long request, void* arg);
bool emulated_line(int fd);
int emulate_line_ioctl(unsigned long request, void* arg);
// Appends the last line request and configuration the stand-in answered.
void report_line_request(int fd);

// Writes the exit report, once, if one was asked for.
void write_report();

}  // namespace tarn_fault
