// LD_PRELOAD library that makes chosen libc calls of the program fail, so the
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
//     request's settings go into the exit report.
//
// The library never allocates: the rules live in fixed static storage, the
// text it writes is built in stack buffers and goes out through the raw
// system call, so nothing here can call back into an interposed function.

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/gpio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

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
  Count
};

constexpr const char* FUNC_NAMES[] = {"epoll_create1", "eventfd", "timerfd_create", "pipe", "pipe2",
                                      "fcntl", "sigaction", "pthread_create", "open", "openat",
                                      "fopen", "ioctl", "mmap", "read", "write", "epoll_wait"};
static_assert(sizeof FUNC_NAMES / sizeof FUNC_NAMES[0] == static_cast<std::size_t>(Func::Count));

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

constexpr std::size_t MAX_RULES = 16;
Rule rules[MAX_RULES];
std::size_t rule_count = 0;
bool trace = false;
char report_path[256] = {};

struct Redirect {
  char from[256] = {};
  char to[256] = {};
};
constexpr std::size_t MAX_REDIRECTS = 16;
Redirect redirects[MAX_REDIRECTS];
std::size_t redirect_count = 0;
char gpio_line[256] = {};
char chip_label[32] = "pinctrl-bcm2711";

// The last emulated line request, for the exit report.
struct LineRequestSeen {
  bool made = false;
  gpio_v2_line_request request{};
};
LineRequestSeen line_request;

// Flags of the descriptors eventfd returned, by number, marked as set.
constexpr int EVENTFD_SEEN = 1 << 30;
constexpr int MAX_TRACKED_FD = 1024;
std::atomic<int> eventfd_flags[MAX_TRACKED_FD];

// 0 not parsed, 1 parsing, 2 ready.
std::atomic<int> config_state{0};

// ---- raw output, no allocation, no interposed call ----

void raw_write(int fd, const char* text, std::size_t size) {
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
    unsigned long v = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (value < 0) add("-");
    while (n > 0 && size < sizeof text - 1) text[size++] = digits[--n];
  }
};

[[noreturn]] void config_error(const char* what, const char* rule) {
  Line line;
  line.add("tarn_fault: ");
  line.add(what);
  line.add(" in rule: ");
  line.add(rule);
  line.add("\n");
  raw_write(2, line.text, line.size);
  syscall(SYS_exit_group, 125);
  __builtin_unreachable();
}

// ---- parsing ----

struct Name {
  const char* name;
  long value;
};

constexpr Name SYMBOLS[] = {
    {"F_GETFD", F_GETFD},         {"F_SETFD", F_SETFD},     {"F_GETFL", F_GETFL},
    {"F_SETFL", F_SETFL},         {"F_DUPFD", F_DUPFD},     {"F_DUPFD_CLOEXEC", F_DUPFD_CLOEXEC},
    {"EFD_SEMAPHORE", EFD_SEMAPHORE}, {"EFD_NONBLOCK", EFD_NONBLOCK}, {"EFD_CLOEXEC", EFD_CLOEXEC},
};

bool parse_number(const char* text, std::size_t size, long& out) {
  if (size == 0 || size >= 32) return false;
  char buf[32];
  memcpy(buf, text, size);
  buf[size] = '\0';
  char* end = nullptr;
  errno = 0;
  long value = strtol(buf, &end, 0);
  if (errno != 0 || *end != '\0') {
    // Request numbers such as 0xC250B407 do not fit a signed long's
    // positive range on 32-bit targets; read them unsigned.
    errno = 0;
    unsigned long u = strtoul(buf, &end, 0);
    if (errno != 0 || *end != '\0') return false;
    value = static_cast<long>(u);
  }
  out = value;
  return true;
}

bool equals(const char* text, std::size_t size, const char* word) {
  return strlen(word) == size && memcmp(text, word, size) == 0;
}

bool parse_symbol(const char* text, std::size_t size, long& out) {
  if (parse_number(text, size, out)) return true;
  if (size > 3 && memcmp(text, "SIG", 3) == 0) {
    for (int s = 1; s < NSIG; ++s) {
      const char* abbrev = sigabbrev_np(s);
      if (abbrev && equals(text + 3, size - 3, abbrev)) {
        out = s;
        return true;
      }
    }
    return false;
  }
  // Flag names may be joined with '|'.
  long total = 0;
  std::size_t start = 0;
  while (start <= size) {
    std::size_t end = start;
    while (end < size && text[end] != '|') ++end;
    bool found = false;
    for (const Name& n : SYMBOLS) {
      if (equals(text + start, end - start, n.name)) {
        total |= n.value;
        found = true;
      }
    }
    if (!found) return false;
    start = end + 1;
  }
  out = total;
  return true;
}

bool parse_errno(const char* text, std::size_t size, Rule& rule) {
  if (equals(text, size, "EOF")) {
    rule.eof = true;
    return true;
  }
  long number;
  if (size > 3 && memcmp(text, "SIG", 3) == 0) {
    if (!parse_symbol(text, size, number)) return false;
    rule.raise_signal = static_cast<int>(number);
    return true;
  }
  if (parse_number(text, size, number)) {
    rule.error = static_cast<int>(number);
    return number > 0;
  }
  for (int e = 1; e < 4096; ++e) {
    const char* name = strerrorname_np(e);
    if (name && equals(text, size, name)) {
      rule.error = e;
      return true;
    }
  }
  return false;
}

void parse_rule(const char* text, std::size_t size) {
  char shown[300];
  std::size_t shown_size = size < sizeof shown - 1 ? size : sizeof shown - 1;
  memcpy(shown, text, shown_size);
  shown[shown_size] = '\0';
  if (rule_count == MAX_RULES) config_error("too many rules", shown);
  Rule& rule = rules[rule_count];

  // FUNC[@FILTER] : ERRNO : N[+], split at the last two colons so a path
  // filter may itself contain colons.
  const char* end = text + size;
  const char* colon2 = nullptr;
  const char* colon1 = nullptr;
  for (const char* p = end; p > text; --p) {
    if (p[-1] != ':') continue;
    if (!colon2) {
      colon2 = p - 1;
    } else {
      colon1 = p - 1;
      break;
    }
  }
  if (!colon1) config_error("expected FUNC:ERRNO:N", shown);

  const char* at = static_cast<const char*>(memchr(text, '@', static_cast<std::size_t>(colon1 - text)));
  const char* func_end = at ? at : colon1;
  for (std::size_t f = 0; f < static_cast<std::size_t>(Func::Count); ++f) {
    if (equals(text, static_cast<std::size_t>(func_end - text), FUNC_NAMES[f])) rule.func = static_cast<Func>(f);
  }
  if (rule.func == Func::Count) config_error("unknown function", shown);

  if (at) {
    const char* filter = at + 1;
    std::size_t length = static_cast<std::size_t>(colon1 - filter);
    switch (rule.func) {
      case Func::Open:
      case Func::Openat:
      case Func::Fopen:
        if (length == 0 || length >= sizeof rule.path) config_error("bad path", shown);
        rule.key = Key::Path;
        rule.prefix = filter[length - 1] == '*';
        memcpy(rule.path, filter, rule.prefix ? length - 1 : length);
        break;
      case Func::Mmap:
        if (equals(filter, length, "anon")) rule.key = Key::Anon;
        else if (equals(filter, length, "file")) rule.key = Key::File;
        else config_error("mmap filter is anon or file", shown);
        break;
      case Func::Read:
      case Func::Write:
        rule.key = Key::Fd;
        if (length > 3 && memcmp(filter, "fd=", 3) == 0) {
          filter += 3, length -= 3;
        } else if (length > 4 && memcmp(filter, "len=", 4) == 0) {
          rule.key = Key::Len;
          filter += 4, length -= 4;
        } else if (length > 8 && memcmp(filter, "eventfd=", 8) == 0) {
          rule.key = Key::Eventfd;
          if (!parse_symbol(filter + 8, length - 8, rule.number)) config_error("bad flags", shown);
          break;
        }
        if (!parse_number(filter, length, rule.number)) config_error("bad number", shown);
        break;
      case Func::EpollWait:
        rule.key = Key::Number;
        if (length > 10 && memcmp(filter, "maxevents=", 10) == 0) filter += 10, length -= 10;
        if (!parse_number(filter, length, rule.number)) config_error("bad number", shown);
        break;
      case Func::Eventfd:
      case Func::Fcntl:
      case Func::Sigaction:
      case Func::Ioctl:
        rule.key = Key::Number;
        if (!parse_symbol(filter, length, rule.number)) config_error("bad filter", shown);
        break;
      default:
        config_error("this function takes no filter", shown);
    }
  }

  if (!parse_errno(colon1 + 1, static_cast<std::size_t>(colon2 - colon1 - 1), rule))
    config_error("unknown errno", shown);
  if (rule.eof && rule.func != Func::Read) config_error("EOF is for read only", shown);

  const char* count = colon2 + 1;
  std::size_t count_size = static_cast<std::size_t>(end - count);
  if (count_size > 0 && count[count_size - 1] == '+') {
    rule.onward = true;
    --count_size;
  }
  long nth;
  if (!parse_number(count, count_size, nth) || nth < 1) config_error("N must be 1 or more", shown);
  rule.nth = static_cast<unsigned long>(nth);
  ++rule_count;
}

bool copy_to(char* out, std::size_t capacity, const char* text, std::size_t size) {
  if (size >= capacity) return false;
  memcpy(out, text, size);
  out[size] = '\0';
  return true;
}

void parse_redirects(const char* text) {
  while (*text) {
    const char* semi = strchr(text, ';');
    std::size_t size = semi ? static_cast<std::size_t>(semi - text) : strlen(text);
    const char* eq = static_cast<const char*>(memchr(text, '=', size));
    if (size > 0) {
      if (!eq || redirect_count == MAX_REDIRECTS) config_error("bad redirect", text);
      Redirect& r = redirects[redirect_count];
      if (!copy_to(r.from, sizeof r.from, text, static_cast<std::size_t>(eq - text)) ||
          !copy_to(r.to, sizeof r.to, eq + 1, static_cast<std::size_t>(text + size - eq - 1)))
        config_error("redirect path too long", text);
      ++redirect_count;
    }
    if (!semi) break;
    text = semi + 1;
  }
}

void configure() {
  int expected = 0;
  if (!config_state.compare_exchange_strong(expected, 1)) return;
  if (const char* value = getenv("TARN_FAULT")) {
    const char* start = value;
    for (;;) {
      const char* comma = strchr(start, ',');
      std::size_t size = comma ? static_cast<std::size_t>(comma - start) : strlen(start);
      if (size > 0) parse_rule(start, size);
      if (!comma) break;
      start = comma + 1;
    }
  }
  if (const char* r = getenv("TARN_FAULT_REDIRECT")) parse_redirects(r);
  if (const char* l = getenv("TARN_FAULT_GPIOLINE")) copy_to(gpio_line, sizeof gpio_line, l, strlen(l));
  if (const char* l = getenv("TARN_FAULT_CHIP_LABEL")) copy_to(chip_label, sizeof chip_label, l, strlen(l));
  const char* t = getenv("TARN_FAULT_TRACE");
  trace = t && *t && strcmp(t, "0") != 0;
  if (const char* r = getenv("TARN_FAULT_REPORT")) {
    std::size_t n = strlen(r);
    if (n < sizeof report_path) memcpy(report_path, r, n + 1);
  }
  config_state.store(2, std::memory_order_release);
}

__attribute__((constructor(101))) void load() { configure(); }

// ---- the decision ----

struct Call {
  Func func;
  const char* path = nullptr;
  long number = 0;  // fd, flags, command, signal or request
  long len = 0;     // read and write
};

void trace_call(const Call& call, const Rule* fired) {
  Line line;
  line.add(fired ? "tarn_fault: FAIL " : "tarn_fault: call ");
  line.add(FUNC_NAMES[static_cast<int>(call.func)]);
  if (call.path) {
    line.add(" ");
    line.add(call.path);
  } else {
    line.add(" ");
    line.add_number(call.number);
  }
  if (call.func == Func::Read || call.func == Func::Write) {
    line.add(" len=");
    line.add_number(call.len);
  }
  if (fired) {
    if (fired->raise_signal != 0) {
      line.add(" -> SIG");
      line.add(sigabbrev_np(fired->raise_signal));
    } else if (fired->eof) {
      line.add(" -> EOF");
    } else {
      line.add(" -> ");
      line.add(strerrorname_np(fired->error) ? strerrorname_np(fired->error) : "?");
    }
  }
  line.add("\n");
  raw_write(2, line.text, line.size);
}

bool matches(const Rule& rule, const Call& call) {
  if (rule.func != call.func) return false;
  switch (rule.key) {
    case Key::None: return true;
    case Key::Path: {
      if (!call.path) return false;
      std::size_t n = strlen(rule.path);
      return rule.prefix ? strncmp(call.path, rule.path, n) == 0 : strcmp(call.path, rule.path) == 0;
    }
    case Key::Number:
      if (call.func == Func::Eventfd) return (call.number & rule.number) == rule.number;
      if (call.func == Func::Ioctl) return static_cast<unsigned long>(call.number) == static_cast<unsigned long>(rule.number);
      return call.number == rule.number;
    case Key::Fd: return call.number == rule.number;
    case Key::Len: return call.len == rule.number;
    case Key::Eventfd: {
      if (call.number < 0 || call.number >= MAX_TRACKED_FD) return false;
      int flags = eventfd_flags[call.number].load(std::memory_order_relaxed);
      return (flags & EVENTFD_SEEN) != 0 && (flags & rule.number) == rule.number;
    }
    case Key::Anon: return call.number < 0;
    case Key::File: return call.number >= 0;
  }
  return false;
}

// The rule that makes this call fail, if any. Every rule that matches
// counts the call, whether or not an earlier rule already fired.
const Rule* decide(const Call& call) {
  if (config_state.load(std::memory_order_acquire) != 2) {
    configure();
    if (config_state.load(std::memory_order_acquire) != 2) return nullptr;
  }
  const Rule* fired = nullptr;
  for (std::size_t i = 0; i < rule_count; ++i) {
    Rule& rule = rules[i];
    if (!matches(rule, call)) continue;
    unsigned long n = rule.seen.fetch_add(1) + 1;
    if (!fired && (n == rule.nth || (rule.onward && n > rule.nth))) fired = &rule;
  }
  if (trace) trace_call(call, fired);
  if (fired && fired->raise_signal != 0) {
    syscall(SYS_tgkill, getpid(), gettid(), fired->raise_signal);
    return nullptr;
  }
  return fired;
}

const char* redirected(const char* path) {
  if (!path) return path;
  for (std::size_t i = 0; i < redirect_count; ++i)
    if (strcmp(path, redirects[i].from) == 0) return redirects[i].to;
  return path;
}

// Whether `fd` is a stand-in file for a GPIO chip: its target is where a
// redirect from /dev/gpiochip* points.
bool emulated_chip(int fd) {
  if (gpio_line[0] == '\0') return false;
  char link[32] = "/proc/self/fd/";
  Line number;
  number.add_number(fd);
  memcpy(link + 14, number.text, number.size);
  link[14 + number.size] = '\0';
  char target[300];
  long size = syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
  if (size < 0) return false;
  target[size] = '\0';
  for (std::size_t i = 0; i < redirect_count; ++i)
    if (strncmp(redirects[i].from, "/dev/gpiochip", 13) == 0 && strcmp(redirects[i].to, target) == 0) return true;
  return false;
}

int emulate_chip_ioctl(unsigned long request, void* arg) {
  if (request == GPIO_GET_CHIPINFO_IOCTL) {
    auto* info = static_cast<gpiochip_info*>(arg);
    memset(info, 0, sizeof *info);
    memcpy(info->name, "gpiochip0", 10);
    memcpy(info->label, chip_label, strnlen(chip_label, sizeof info->label - 1));
    info->lines = 58;
    return 0;
  }
  auto* line = static_cast<gpio_v2_line_request*>(arg);
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, gpio_line, O_RDWR | O_CLOEXEC));
  if (fd < 0) return -1;
  line->fd = fd;
  line_request.request = *line;
  line_request.made = true;
  return 0;
}

template <typename F>
F next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (!symbol) {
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
#define REAL(name, ...)                                                     \
  using name##_type = __VA_ARGS__;                                          \
  static std::atomic<name##_type> real_##name{nullptr};                     \
  name##_type fn = real_##name.load(std::memory_order_acquire);             \
  if (!fn) {                                                                \
    fn = next<name##_type>(#name);                                          \
    real_##name.store(fn, std::memory_order_release);                       \
  }

int fail_int(const Rule* rule) {
  errno = rule->error;
  return -1;
}

bool has_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// ---- the exit report ----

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
  if (syscall(SYS_rt_sigaction, signo, nullptr, &current, sizeof current.mask) != 0) return "unknown";
  if (current.handler == SIG_DFL) return "default";
  if (current.handler == SIG_IGN) return "ignore";
  return "handler";
}

std::atomic<bool> reported{false};

void write_report() {
  if (config_state.load(std::memory_order_acquire) != 2 || report_path[0] == '\0') return;
  if (reported.exchange(true)) return;
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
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
  if (line_request.made) {
    const gpio_v2_line_request& r = line_request.request;
    Line line;
    line.add("line offset ");
    line.add_number(r.offsets[0]);
    line.add(" lines ");
    line.add_number(r.num_lines);
    line.add(" flags ");
    line.add_number(static_cast<long>(r.config.flags));
    line.add(" attrs ");
    line.add_number(r.config.num_attrs);
    line.add(" attr ");
    line.add_number(r.config.attrs[0].attr.id);
    line.add(" debounce_us ");
    line.add_number(r.config.attrs[0].attr.debounce_period_us);
    line.add(" mask ");
    line.add_number(static_cast<long>(r.config.attrs[0].mask));
    line.add(" buffer ");
    line.add_number(r.event_buffer_size);
    line.add(" consumer ");
    char consumer[GPIO_MAX_NAME_SIZE + 1] = {};
    memcpy(consumer, r.consumer, strnlen(r.consumer, GPIO_MAX_NAME_SIZE));
    line.add(consumer);
    line.add("\n");
    raw_write(fd, line.text, line.size);
  }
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

__attribute__((destructor)) void unload() { write_report(); }

}  // namespace

extern "C" {

int epoll_create1(int flags) {
  REAL(epoll_create1, int (*)(int));
  if (const Rule* r = decide({Func::EpollCreate1, nullptr, flags})) return fail_int(r);
  return fn(flags);
}

int eventfd(unsigned int count, int flags) {
  REAL(eventfd, int (*)(unsigned int, int));
  if (const Rule* r = decide({Func::Eventfd, nullptr, flags})) return fail_int(r);
  int fd = fn(count, flags);
  if (fd >= 0 && fd < MAX_TRACKED_FD) eventfd_flags[fd].store(flags | EVENTFD_SEEN, std::memory_order_relaxed);
  return fd;
}

int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
  REAL(epoll_wait, int (*)(int, struct epoll_event*, int, int));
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
#define FCNTL_BODY(name)                                                     \
  va_list ap;                                                                \
  va_start(ap, cmd);                                                         \
  void* arg = va_arg(ap, void*);                                             \
  va_end(ap);                                                                \
  REAL(name, int (*)(int, int, ...));                                        \
  if (const Rule* r = decide({Func::Fcntl, nullptr, cmd})) return fail_int(r); \
  return fn(fd, cmd, arg);

int fcntl(int fd, int cmd, ...) { FCNTL_BODY(fcntl) }
int fcntl64(int fd, int cmd, ...) { FCNTL_BODY(fcntl64) }

int sigaction(int signo, const struct sigaction* action, struct sigaction* old) {
  REAL(sigaction, int (*)(int, const struct sigaction*, struct sigaction*));
  if (const Rule* r = decide({Func::Sigaction, nullptr, signo})) return fail_int(r);
  return fn(signo, action, old);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  REAL(pthread_create, int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*));
  // Reports its failure as the return value, not through errno.
  if (const Rule* r = decide({Func::PthreadCreate, nullptr, 0})) return r->error;
  return fn(thread, attr, start, arg);
}

#define OPEN_BODY(name, func, ...)                                             \
  mode_t mode = 0;                                                             \
  if (has_mode(flags)) {                                                       \
    va_list ap;                                                                \
    va_start(ap, flags);                                                       \
    mode = va_arg(ap, mode_t);                                                 \
    va_end(ap);                                                                \
  }                                                                            \
  if (const Rule* r = decide({func, path, flags})) return fail_int(r);         \
  path = redirected(path);                                                     \
  return fn(__VA_ARGS__);

int open(const char* path, int flags, ...) {
  REAL(open, int (*)(const char*, int, ...));
  OPEN_BODY(open, Func::Open, path, flags, mode)
}
int open64(const char* path, int flags, ...) {
  REAL(open64, int (*)(const char*, int, ...));
  OPEN_BODY(open64, Func::Open, path, flags, mode)
}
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
  if (const Rule* r = decide({Func::Openat, path, flags})) return fail_int(r);
  return fn(dir, redirected(path), flags);
}
int __openat64_2(int dir, const char* path, int flags) {
  REAL(__openat64_2, int (*)(int, const char*, int));
  if (const Rule* r = decide({Func::Openat, path, flags})) return fail_int(r);
  return fn(dir, redirected(path), flags);
}

FILE* fopen(const char* path, const char* mode) {
  REAL(fopen, FILE* (*)(const char*, const char*));
  if (const Rule* r = decide({Func::Fopen, path, 0})) {
    errno = r->error;
    return nullptr;
  }
  return fn(redirected(path), mode);
}
FILE* fopen64(const char* path, const char* mode) {
  REAL(fopen64, FILE* (*)(const char*, const char*));
  if (const Rule* r = decide({Func::Fopen, path, 0})) {
    errno = r->error;
    return nullptr;
  }
  return fn(redirected(path), mode);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  REAL(ioctl, int (*)(int, unsigned long, ...));
  if (const Rule* r = decide({Func::Ioctl, nullptr, static_cast<long>(request)})) return fail_int(r);
  if ((request == GPIO_GET_CHIPINFO_IOCTL || request == GPIO_V2_GET_LINE_IOCTL) && emulated_chip(fd))
    return emulate_chip_ioctl(request, arg);
  return fn(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  REAL(mmap, void* (*)(void*, size_t, int, int, int, off_t));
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
  REAL(read, ssize_t (*)(int, void*, size_t));
  if (rule_count > 0 || trace) {
    if (const Rule* r = decide({Func::Read, nullptr, fd, static_cast<long>(size)})) {
      if (r->eof) return 0;
      return fail_int(r);
    }
  }
  return fn(fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  REAL(write, ssize_t (*)(int, const void*, size_t));
  // The trace itself goes out through the raw system call, never here.
  if (rule_count > 0 || trace) {
    if (const Rule* r = decide({Func::Write, nullptr, fd, static_cast<long>(size)})) return fail_int(r);
  }
  return fn(fd, buffer, size);
}

// A fatal error ends the process through _exit, which runs no destructor:
// write the report here too.
[[noreturn]] void _exit(int status) {
  write_report();
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

}  // extern "C"
