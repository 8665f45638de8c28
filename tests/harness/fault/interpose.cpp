// The interposed libc functions: each asks the rules whether to fail, and
// otherwise calls the next definition (libc's).
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/mman.h>

#include "tarn_fault.hpp"

using namespace tarn_fault;

namespace {

// RTLD_NEXT searches the libraries loaded after this one, so the result is the function that the
// definition here hides, not that definition again.
template <typename F>
F next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (!symbol) {
    // The message goes out through raw_write because the write defined below needs next() itself:
    // if that were the missing name, calling it would lead straight back here.
    Line line;
    line.add("tarn_fault: no next definition of ");
    line.add(name);
    line.add("\n");
    raw_write(2, line.text, line.size);
    abort();
  }
  return reinterpret_cast<F>(symbol);
}

// One resolved pointer per interposed name, looked up on first use.
#define REAL(name, ...)                                         \
  using name##_type = __VA_ARGS__;                              \
  static std::atomic<name##_type> real_##name{nullptr};         \
  name##_type fn = real_##name.load(std::memory_order_acquire); \
  if (!fn) {                                                    \
    fn = next<name##_type>(#name);                              \
    real_##name.store(fn, std::memory_order_release);           \
  }

// The libc convention for failure, shared by the wrappers that return int or ssize_t. errno is set
// last, after decide has run, so the caller sees the rule's value.
int fail_int(const Rule* rule) {
  errno = rule->error;
  return -1;
}

// O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared. Testing for any bit would
// take a plain O_DIRECTORY open for one with a mode and read an argument that was not passed.
bool has_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace

extern "C" {

// The pattern of most wrappers here: REAL resolves `fn`, then decide is given the function, a path
// or nullptr, and a number from the call. A rule coming back means failing without calling libc;
// nullptr means the call goes through with its arguments unchanged.
int epoll_create1(int flags) {
  REAL(epoll_create1, int (*)(int));
  if (const Rule* r = decide({Func::EpollCreate1, nullptr, flags})) return fail_int(r);
  return fn(flags);
}

int socket(int domain, int type, int protocol) {
  REAL(socket, int (*)(int, int, int));
  // The number a rule gets to see is the domain; type and protocol are not passed to decide.
  if (const Rule* r = decide({Func::Socket, nullptr, domain})) return fail_int(r);
  return fn(domain, type, protocol);
}

int eventfd(unsigned int count, int flags) {
  REAL(eventfd, int (*)(unsigned int, int));
  if (const Rule* r = decide({Func::Eventfd, nullptr, flags})) return fail_int(r);
  int fd = fn(count, flags);
  // Recorded after the real call, as the descriptor is not known before it. An eventfd that a rule
  // makes fail is not recorded.
  record_eventfd(fd, flags);
  return fd;
}

int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
  REAL(epoll_wait, int (*)(int, struct epoll_event*, int, int));
  // decide sees maxevents here, neither the descriptor nor the timeout. A failure returns at once,
  // without waiting and with `events` untouched.
  if (const Rule* r = decide({Func::EpollWait, nullptr, maxevents})) return fail_int(r);
  return fn(epfd, events, maxevents, timeout);
}

int timerfd_create(int clock, int flags) {
  REAL(timerfd_create, int (*)(int, int));
  if (const Rule* r = decide({Func::TimerfdCreate, nullptr, flags})) return fail_int(r);
  return fn(clock, flags);
}

int pipe(int fds[2]) {
  REAL(pipe, int (*)(int*));
  // On an injected failure no descriptors are created and `fds` stays as the caller left it.
  if (const Rule* r = decide({Func::Pipe, nullptr, 0})) return fail_int(r);
  return fn(fds);
}

int pipe2(int fds[2], int flags) {
  REAL(pipe2, int (*)(int*, int));
  if (const Rule* r = decide({Func::Pipe2, nullptr, flags})) return fail_int(r);
  return fn(fds, flags);
}

// glibc reads the third argument as a pointer whatever the command, so
// passing it on that way keeps every command intact.
#define FCNTL_BODY(name)                                                       \
  va_list ap;                                                                  \
  va_start(ap, cmd);                                                           \
  void* arg = va_arg(ap, void*);                                               \
  va_end(ap);                                                                  \
  REAL(name, int (*)(int, int, ...));                                          \
  if (const Rule* r = decide({Func::Fcntl, nullptr, cmd})) return fail_int(r); \
  return fn(fd, cmd, arg);

// Both names report as Func::Fcntl, with the command as the number, so a rule need not know which
// of them the program was linked against. Each still passes on to its own next definition.
int fcntl(int fd, int cmd, ...) { FCNTL_BODY(fcntl) }
int fcntl64(int fd, int cmd, ...) { FCNTL_BODY(fcntl64) }

int sigaction(int signo, const struct sigaction* action, struct sigaction* old) {
  REAL(sigaction, int (*)(int, const struct sigaction*, struct sigaction*));
  // A failure leaves the signal's handling as it was and does not fill in `old`.
  if (const Rule* r = decide({Func::Sigaction, nullptr, signo})) return fail_int(r);
  return fn(signo, action, old);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  REAL(pthread_create, int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*));
  // Reports its failure as the return value, not through errno.
  if (const Rule* r = decide({Func::PthreadCreate, nullptr, 0})) return r->error;
  return fn(thread, attr, start, arg);
}

// The mode is fetched only when the flags call for one, as otherwise the caller passed no such
// argument. decide runs before redirected, so rules match the path the program asked for, not its
// replacement. `path` is assigned before fn's arguments are evaluated, so the call opens the
// replacement.
#define OPEN_BODY(name, func, ...)                                     \
  mode_t mode = 0;                                                     \
  if (has_mode(flags)) {                                               \
    va_list ap;                                                        \
    va_start(ap, flags);                                               \
    mode = va_arg(ap, mode_t);                                         \
    va_end(ap);                                                        \
  }                                                                    \
  if (const Rule* r = decide({func, path, flags})) return fail_int(r); \
  path = redirected(path);                                             \
  return fn(__VA_ARGS__);

int open(const char* path, int flags, ...) {
  REAL(open, int (*)(const char*, int, ...));
  OPEN_BODY(open, Func::Open, path, flags, mode)
}
int open64(const char* path, int flags, ...) {
  REAL(open64, int (*)(const char*, int, ...));
  OPEN_BODY(open64, Func::Open, path, flags, mode)
}
// `dir` goes through unchanged and is not shown to decide. It matters only for relative paths:
// when the replacement path is absolute, the kernel ignores it.
int openat(int dir, const char* path, int flags, ...) {
  REAL(openat, int (*)(int, const char*, int, ...));
  OPEN_BODY(openat, Func::Openat, dir, path, flags, mode)
}
int openat64(int dir, const char* path, int flags, ...) {
  REAL(openat64, int (*)(int, const char*, int, ...));
  OPEN_BODY(openat64, Func::Openat, dir, path, flags, mode)
}
// The forms _FORTIFY_SOURCE builds call.
int __open_2(const char* path, int flags) {
  REAL(__open_2, int (*)(const char*, int));
  // This form has no mode argument to fetch. It reports as Func::Open too, so a rule for open also
  // covers a fortified build.
  if (const Rule* r = decide({Func::Open, path, flags})) return fail_int(r);
  return fn(redirected(path), flags);
}
int __open64_2(const char* path, int flags) {
  REAL(__open64_2, int (*)(const char*, int));
  if (const Rule* r = decide({Func::Open, path, flags})) return fail_int(r);
  return fn(redirected(path), flags);
}
int __openat_2(int dir, const char* path, int flags) {
  REAL(__openat_2, int (*)(int, const char*, int));
  // Reported as Func::Openat, like the plain form, with the path again matched before it is
  // redirected.
  if (const Rule* r = decide({Func::Openat, path, flags})) return fail_int(r);
  return fn(dir, redirected(path), flags);
}
int __openat64_2(int dir, const char* path, int flags) {
  REAL(__openat64_2, int (*)(int, const char*, int));
  if (const Rule* r = decide({Func::Openat, path, flags})) return fail_int(r);
  return fn(dir, redirected(path), flags);
}

// glibc's fopen does not go through the open defined above, so it needs its own check and
// redirection. Its mode is a string, so decide gets 0 as the number, and failure is a null
// pointer.
FILE* fopen(const char* path, const char* mode) {
  REAL(fopen, FILE * (*)(const char*, const char*));
  if (const Rule* r = decide({Func::Fopen, path, 0})) {
    errno = r->error;
    return nullptr;
  }
  return fn(redirected(path), mode);
}
FILE* fopen64(const char* path, const char* mode) {
  REAL(fopen64, FILE * (*)(const char*, const char*));
  if (const Rule* r = decide({Func::Fopen, path, 0})) {
    errno = r->error;
    return nullptr;
  }
  return fn(redirected(path), mode);
}

// The third argument is fetched as a pointer whatever the request. Rules come first, so a request
// can be made to fail even on an emulated chip; emulation is next, and the rest goes to the real
// ioctl.
int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  REAL(ioctl, int (*)(int, unsigned long, ...));
  if (const Rule* r = decide({Func::Ioctl, nullptr, static_cast<long>(request)}))
    return fail_int(r);
  // Request and descriptor must both match, so the same request on a descriptor that is not an
  // emulated chip still reaches the kernel.
  if ((request == GPIO_GET_CHIPINFO_IOCTL || request == GPIO_V2_GET_LINE_IOCTL ||
       request == GPIO_V2_GET_LINEINFO_IOCTL) &&
      emulated_chip(fd))
    return emulate_chip_ioctl(request, arg);
  // A line's configuration is set on the line's own descriptor, not the chip's, hence the separate
  // test.
  if (request == GPIO_V2_LINE_SET_CONFIG_IOCTL && emulated_line(fd))
    return emulate_line_ioctl(request, arg);
  return fn(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  REAL(mmap, void* (*)(void*, size_t, int, int, int, off_t));
  // An anonymous mapping is reported as -1 whatever `fd` the caller passed, so a rule for a
  // descriptor cannot hit it by accident. Failure is MAP_FAILED, not a null pointer.
  if (const Rule* r = decide({Func::Mmap, nullptr, (flags & MAP_ANONYMOUS) ? -1 : fd})) {
    errno = r->error;
    return MAP_FAILED;
  }
  return fn(addr, length, prot, flags, fd, offset);
}
void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  REAL(mmap64, void* (*)(void*, size_t, int, int, int, off_t));
  if (const Rule* r = decide({Func::Mmap, nullptr, (flags & MAP_ANONYMOUS) ? -1 : fd})) {
    errno = r->error;
    return MAP_FAILED;
  }
  return fn(addr, length, prot, flags, fd, offset);
}

ssize_t read(int fd, void* buffer, size_t size) {
  REAL(read, ssize_t(*)(int, void*, size_t));
  // With no rules and no trace, decide is skipped and the call goes straight on. Otherwise it gets
  // both descriptor and size: a read of 8 bytes from descriptor 5 is shown as 5 and 8.
  if (rule_count > 0 || trace) {
    if (const Rule* r = decide({Func::Read, nullptr, fd, static_cast<long>(size)})) {
      // An eof rule gives the caller an end of file, which is a result of 0 and no error, so errno
      // is left alone.
      if (r->eof) return 0;
      return fail_int(r);
    }
  }
  return fn(fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  REAL(write, ssize_t(*)(int, const void*, size_t));
  // The trace itself goes out through the raw system call, never here.
  if (rule_count > 0 || trace) {
    if (const Rule* r = decide({Func::Write, nullptr, fd, static_cast<long>(size)}))
      return fail_int(r);
  }
  return fn(fd, buffer, size);
}

// A fatal error ends the process through _exit, which runs no destructor:
// write the report here too.
[[noreturn]] void _exit(int status) {
  // Has to come before the system call, after which nothing in this process runs.
  write_report();
  // exit_group ends every thread, where SYS_exit would end only the calling one. Making the call
  // directly also needs no lookup of the next _exit.
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

}  // extern "C"
