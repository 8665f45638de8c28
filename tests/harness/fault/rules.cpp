// The rules and settings: parsed once from the environment, then matched
// against every intercepted call.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>

#include "tarn_fault.hpp"

namespace tarn_fault {

// parse_rule turns an index found here into a Func and trace_call indexes with the enum value, so
// the names must stand in the order of Func's enumerators. The assertion compares the counts, not
// the order.
constexpr const char* FUNC_NAMES[] = {
    "epoll_create1", "eventfd",        "timerfd_create", "pipe",       "pipe2", "fcntl",
    "sigaction",     "pthread_create", "open",           "openat",     "fopen", "ioctl",
    "mmap",          "read",           "write",          "epoll_wait", "socket"};
static_assert(sizeof FUNC_NAMES / sizeof FUNC_NAMES[0] == static_cast<std::size_t>(Func::Count));

constexpr std::size_t MAX_RULES = 16;
// Filled from the front while the settings are parsed; after that the matching code changes
// nothing in a slot but its seen counter.
Rule rules[MAX_RULES];
std::size_t rule_count = 0;
bool trace = false;
char report_path[256] = {};

constexpr std::size_t MAX_REDIRECTS = 16;
Redirect redirects[MAX_REDIRECTS];
std::size_t redirect_count = 0;
char gpio_line[256] = {};
// Keeps this default when the variable is unset or its text does not fit in 31 characters, since
// copy_to then leaves the buffer alone.
char chip_label[32] = "pinctrl-bcm2711";
char line_holder[32] = {};

namespace {

// Flags of the descriptors eventfd returned, by number, marked as set.
constexpr int EVENTFD_SEEN = 1 << 30;
constexpr int MAX_TRACKED_FD = 1024;
// A zero slot means no eventfd was recorded under that number; the extra bit keeps an eventfd made
// with flags 0 distinct from that.
std::atomic<int> eventfd_flags[MAX_TRACKED_FD];

// 0 not parsed, 1 parsing, 2 ready.
std::atomic<int> config_state{0};

// Ends the whole process with status 125 through the raw system call, so no destructor runs and no
// exit report is written. The parsers count on it not returning: they use the value just checked
// without a further test.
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
    {"F_GETFD", F_GETFD},
    {"F_SETFD", F_SETFD},
    {"F_GETFL", F_GETFL},
    {"F_SETFL", F_SETFL},
    {"F_DUPFD", F_DUPFD},
    {"F_DUPFD_CLOEXEC", F_DUPFD_CLOEXEC},
    {"EFD_SEMAPHORE", EFD_SEMAPHORE},
    {"EFD_NONBLOCK", EFD_NONBLOCK},
    {"EFD_CLOEXEC", EFD_CLOEXEC},
};

// The slice is not terminated, so it is copied before strtol reads it. Base 0 takes decimal, 0x
// hexadecimal and leading-0 octal: "010" is 8. Text left over after the digits makes it fail, and
// `out` is then untouched.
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
    // The result may be negative where long has 32 bits; matches() compares ioctl requests as
    // unsigned long, so the same bits still compare equal.
    value = static_cast<long>(u);
  }
  out = value;
  return true;
}

// The lengths must agree before any byte is compared, so a mere prefix of a word does not match
// and memcmp stays within both texts.
bool equals(const char* text, std::size_t size, const char* word) {
  return strlen(word) == size && memcmp(text, word, size) == 0;
}

// Tries a number, then a signal name, then flag names. A text longer than "SIG" that starts with
// it is settled as a signal, and a number cannot be joined to names with '|'.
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
  // The bound is <= so that a trailing '|' is refused: "EFD_NONBLOCK|" has size 13, the second
  // piece starts at 13 and is empty, and no symbol matches it. Without one, start ends at size + 1
  // and the loop stops.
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

// Sets one of eof, raise_signal or error, which decides what the rule does when it fires. Zero and
// negative numbers are refused, as an error of 0 would not be a failure.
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
    // Numbers without a name give null here, so gaps in the range are stepped over.
    const char* name = strerrorname_np(e);
    if (name && equals(text, size, name)) {
      rule.error = e;
      return true;
    }
  }
  return false;
}

// Fills the next free slot in place and counts it only at the end; a bad rule ends the process on
// the way, so a half-filled slot is never matched. `text` runs on past `size` into the next rule,
// hence the explicit lengths and the terminated copy for messages.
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
  // For "open@/dev/a:b:ENOENT:2" the scan from the end sets colon2 before "2" and colon1 before
  // "ENOENT", which leaves "/dev/a:b" as the filter.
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

  // The first '@' ends the function name, so a path filter may hold further ones; the search stops
  // at colon1.
  const char* at =
      static_cast<const char*>(memchr(text, '@', static_cast<std::size_t>(colon1 - text)));
  const char* func_end = at ? at : colon1;
  for (std::size_t f = 0; f < static_cast<std::size_t>(Func::Count); ++f) {
    if (equals(text, static_cast<std::size_t>(func_end - text), FUNC_NAMES[f]))
      rule.func = static_cast<Func>(f);
  }
  // A fresh slot holds Func::Count, so finding it here means no name matched.
  if (rule.func == Func::Count) config_error("unknown function", shown);

  if (at) {
    const char* filter = at + 1;
    std::size_t length = static_cast<std::size_t>(colon1 - filter);
    switch (rule.func) {
      case Func::Open:
      case Func::Openat:
      case Func::Fopen:
        // The length limit leaves at least one byte of the zeroed array as terminator. A lone "*"
        // stores an empty prefix, which matches every path.
        if (length == 0 || length >= sizeof rule.path) config_error("bad path", shown);
        rule.key = Key::Path;
        rule.prefix = filter[length - 1] == '*';
        memcpy(rule.path, filter, rule.prefix ? length - 1 : length);
        break;
      case Func::Mmap:
        if (equals(filter, length, "anon"))
          rule.key = Key::Anon;
        else if (equals(filter, length, "file"))
          rule.key = Key::File;
        else
          config_error("mmap filter is anon or file", shown);
        break;
      case Func::Read:
      case Func::Write:
        // A bare number means a descriptor. The strict length tests leave a "fd=" with nothing
        // after it unstripped, so parse_number refuses it; eventfd= leaves early because it takes
        // flag names.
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
      default: config_error("this function takes no filter", shown);
    }
  }

  if (!parse_errno(colon1 + 1, static_cast<std::size_t>(colon2 - colon1 - 1), rule))
    config_error("unknown errno", shown);
  if (rule.eof && rule.func != Func::Read) config_error("EOF is for read only", shown);

  const char* count = colon2 + 1;
  std::size_t count_size = static_cast<std::size_t>(end - count);
  // "3+" becomes 3 with onward set; a lone "+" leaves an empty count, which parse_number refuses.
  if (count_size > 0 && count[count_size - 1] == '+') {
    rule.onward = true;
    --count_size;
  }
  long nth;
  if (!parse_number(count, count_size, nth) || nth < 1) config_error("N must be 1 or more", shown);
  rule.nth = static_cast<unsigned long>(nth);
  ++rule_count;
}

// Needs room for the terminator as well; on false the destination keeps what it had.
bool copy_to(char* out, std::size_t capacity, const char* text, std::size_t size) {
  if (size >= capacity) return false;
  memcpy(out, text, size);
  out[size] = '\0';
  return true;
}

// Splits at ';' and skips empty pieces. The first '=' of a piece ends FROM, so TO may contain more
// of them.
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

}  // namespace

void configure() {
  int expected = 0;
  // One caller gets to parse; any other returns at once without waiting, even if the settings are
  // not ready yet.
  if (!config_state.compare_exchange_strong(expected, 1)) return;
  if (const char* value = getenv("TARN_FAULT")) {
    const char* start = value;
    for (;;) {
      const char* comma = strchr(start, ',');
      std::size_t size = comma ? static_cast<std::size_t>(comma - start) : strlen(start);
      // Empty pieces are skipped, so a trailing comma does no harm. A comma ends the rule even
      // inside a path filter.
      if (size > 0) parse_rule(start, size);
      if (!comma) break;
      start = comma + 1;
    }
  }
  if (const char* r = getenv("TARN_FAULT_REDIRECT")) parse_redirects(r);
  if (const char* l = getenv("TARN_FAULT_GPIOLINE"))
    copy_to(gpio_line, sizeof gpio_line, l, strlen(l));
  if (const char* l = getenv("TARN_FAULT_CHIP_LABEL"))
    copy_to(chip_label, sizeof chip_label, l, strlen(l));
  if (const char* h = getenv("TARN_FAULT_LINE_HOLDER"))
    copy_to(line_holder, sizeof line_holder, h, strlen(h));
  const char* t = getenv("TARN_FAULT_TRACE");
  trace = t && *t && strcmp(t, "0") != 0;
  if (const char* r = getenv("TARN_FAULT_REPORT")) {
    std::size_t n = strlen(r);
    // A path of 256 characters or more leaves report_path empty, which write_report takes as no
    // report wanted.
    if (n < sizeof report_path) memcpy(report_path, r, n + 1);
  }
  // Stored last and with release: whoever reads 2 with acquire also sees every setting written
  // above.
  config_state.store(2, std::memory_order_release);
}

bool configured() { return config_state.load(std::memory_order_acquire) == 2; }

// Priority 101 runs ahead of this library's constructors without a priority; a call intercepted
// earlier still gets the settings, because decide() calls configure() itself.
__attribute__((constructor(101))) static void load() { configure(); }

namespace {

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
      // A rule may give a number that has no errno name, for which the lookup returns null.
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
      return rule.prefix ? strncmp(call.path, rule.path, n) == 0
                         : strcmp(call.path, rule.path) == 0;
    }
    case Key::Number:
      // The filter's bits must all be set and others may be: EFD_NONBLOCK also matches a call with
      // EFD_NONBLOCK|EFD_CLOEXEC.
      if (call.func == Func::Eventfd) return (call.number & rule.number) == rule.number;
      if (call.func == Func::Ioctl)
        return static_cast<unsigned long>(call.number) == static_cast<unsigned long>(rule.number);
      return call.number == rule.number;
    case Key::Fd: return call.number == rule.number;
    case Key::Len: return call.len == rule.number;
    case Key::Eventfd: {
      if (call.number < 0 || call.number >= MAX_TRACKED_FD) return false;
      int flags = eventfd_flags[call.number].load(std::memory_order_relaxed);
      return (flags & EVENTFD_SEEN) != 0 && (flags & rule.number) == rule.number;
    }
    // For mmap the number is tested as a descriptor: negative means an anonymous mapping.
    case Key::Anon: return call.number < 0;
    case Key::File: return call.number >= 0;
  }
  return false;
}

}  // namespace

// Every rule that matches counts the call, whether or not an earlier rule
// already fired.
const Rule* decide(const Call& call) {
  // A call arriving while the settings are still being parsed goes through unmatched and
  // uncounted.
  if (config_state.load(std::memory_order_acquire) != 2) {
    configure();
    if (config_state.load(std::memory_order_acquire) != 2) return nullptr;
  }
  const Rule* fired = nullptr;
  for (std::size_t i = 0; i < rule_count; ++i) {
    Rule& rule = rules[i];
    if (!matches(rule, call)) continue;
    // fetch_add returns the count before this call, so n starts at 1 and two threads cannot both
    // be the Nth. With nth 3 the rule fires at n = 3, and with onward at 4, 5 and so on too.
    unsigned long n = rule.seen.fetch_add(1) + 1;
    if (!fired && (n == rule.nth || (rule.onward && n > rule.nth))) fired = &rule;
  }
  if (trace) trace_call(call, fired);
  if (fired && fired->raise_signal != 0) {
    // Aimed at the calling thread, so an unblocked signal is handled before this returns. The null
    // result then lets the call go ahead, even if a later rule would have failed it.
    syscall(SYS_tgkill, getpid(), gettid(), fired->raise_signal);
    return nullptr;
  }
  return fired;
}

// Compares whole paths and takes the first match; the result is not looked up again, so redirects
// do not chain. It points into static storage or is `path` itself.
const char* redirected(const char* path) {
  if (!path) return path;
  for (std::size_t i = 0; i < redirect_count; ++i)
    if (strcmp(path, redirects[i].from) == 0) return redirects[i].to;
  return path;
}

void record_eventfd(int fd, int flags) {
  // Descriptors outside 0 to 1023 are not remembered, and matches() answers false for them.
  if (fd >= 0 && fd < MAX_TRACKED_FD)
    eventfd_flags[fd].store(flags | EVENTFD_SEEN, std::memory_order_relaxed);
}

}  // namespace tarn_fault
