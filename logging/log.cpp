/*
 * Formats log records and writes them as whole lines to standard output or, for errors, standard
 * error. A call site that passes the filter has its message rendered, and the record goes to the
 * installed logger, which builds the line under its lock and flushes the stream before releasing
 * it. The logger sits in one static slot guarded by an atomic state, so records that come before
 * installation finishes are dropped. logging_init() must therefore run first, and only once per
 * process.
 */
#include "logging/log.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/process/fatal.hpp"

namespace tarn {

std::atomic<LogLevel> max_log_level{LogLevel::Off};

namespace {

constexpr std::string_view ESC_RESET = "\x1b[0m";

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Off: break;
  }
  return "";
}

std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "\x1b[31m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Info: return "\x1b[34m";
    case LogLevel::Debug: return "\x1b[36m";
    case LogLevel::Trace: return "\x1b[37m";
    case LogLevel::Off: break;
  }
  return "";
}

// Thread numbers only need to tell the threads of one process apart.
std::atomic<std::uint64_t> next_thread_number{1};
std::uint64_t thread_number() {
  // Initialised on a thread's first call only, so numbers follow the order in which threads first
  // write a verbose record. Relaxed order is enough because nothing but uniqueness depends on the
  // counter.
  thread_local std::uint64_t number = next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return number;
}

void append_two(std::string& out, unsigned value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

// The one logger slot: not installed, installing, installed.
enum SlotState : int { NOT_INSTALLED = 0, INSTALLING = 1, INSTALLED = 2 };
std::atomic<int> slot_state{NOT_INSTALLED};
std::atomic<TerminalLogger*> installed_logger{nullptr};
// Storage for the installed logger; see TerminalLogger on why it is static.
alignas(TerminalLogger) unsigned char logger_storage[sizeof(TerminalLogger)];

}  // namespace

bool LogStream::append(std::string_view text) {
  while (!text.empty()) {
    // Flushes only when more text is waiting for a full buffer, so a long record leaves in pieces:
    // 20000 bytes into an empty buffer cause two flushes of 8192 and leave 3616 behind.
    if (used_ == buffer_.size() && !flush()) return false;
    std::size_t n = std::min(text.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, text.data(), n);
    used_ += n;
    text.remove_prefix(n);
  }
  return true;
}

bool LogStream::flush() {
  std::size_t done = 0;
  while (done < used_) {
    ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Any other failure, including EAGAIN on a full non-blocking pipe, gives up the rest, which
      // would otherwise come out in front of the next record. Bytes already written stay written.
      used_ = 0;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  used_ = 0;
  return true;
}

// Not std::chrono::system_clock::now(): on the 32-bit ARM boards the C++
// library that provides it is built with a 32-bit time_t, and after
// 2038-01-19 it gets no time from the C library at all (the stamps read
// 1969). clock_gettime here is the 64-bit one, which the guard below makes
// sure of: a 32-bit build without -D_TIME_BITS=64 (with
// -D_FILE_OFFSET_BITS=64, which glibc requires with it) does not compile.
std::chrono::system_clock::time_point TerminalLogger::system_now() {
  static_assert(sizeof(std::time_t) >= 8,
                "a 32-bit time_t runs out in 2038: build with -D_TIME_BITS=64");
  using namespace std::chrono;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The cast is needed where the library's system_clock ticks more coarsely than a nanosecond.
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(now.tv_sec) + nanoseconds(now.tv_nsec)));
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor, not truncation toward zero, keeps the time of day non-negative before 1970: 1 ms before
  // the epoch is 23:59:59.999 on 1969-12-31.
  auto day = floor<days>(when);
  year_month_day date{day};
  auto in_day = duration_cast<nanoseconds>(when - day);
  auto hour = duration_cast<hours>(in_day);
  auto minute = duration_cast<minutes>(in_day - hour);
  auto second = duration_cast<seconds>(in_day - hour - minute);
  auto millis = duration_cast<milliseconds>(in_day - hour - minute - second);

  std::string out;
  out.reserve(24);
  int y = static_cast<int>(date.year());
  // Two calls of append_two() can show only four digits of a year, and a negative one would not
  // survive the cast to unsigned.
  if (y < 0 || y > 9999) {
    out += std::to_string(y);
  } else {
    append_two(out, static_cast<unsigned>(y / 100));
    append_two(out, static_cast<unsigned>(y % 100));
  }
  out += '-';
  append_two(out, static_cast<unsigned>(date.month()));
  out += '-';
  append_two(out, static_cast<unsigned>(date.day()));
  out += ", ";
  append_two(out, static_cast<unsigned>(hour.count()));
  out += ':';
  append_two(out, static_cast<unsigned>(minute.count()));
  out += ':';
  append_two(out, static_cast<unsigned>(second.count()));
  out += '.';
  auto ms = static_cast<unsigned>(millis.count());
  out += static_cast<char>('0' + ms / 100);
  append_two(out, ms % 100);
  return out;
}

TerminalLogger::TerminalLogger(LogLevel filter, int out_fd, int err_fd, Clock clock)
    : filter_(filter), clock_(clock), out_(out_fd), err_(err_fd) {}

void TerminalLogger::write_record(const LogRecord& record) {
  // filter_ never changes after construction, so it can be read before the lock is taken.
  if (!admits(record.level)) return;
  std::lock_guard lock(lock_);
  LogStream& stream = record.level == LogLevel::Error ? err_ : out_;
  // The clock is read under the lock so lines come out in time-stamp order.
  std::string head = format_timestamp(clock_());
  head += ' ';
  head += level_colour(record.level);
  head += '[';
  head += level_text(record.level);
  head += ']';
  head += ESC_RESET;
  head += ' ';
  bool verbose = record.level >= LogLevel::Debug;
  if (verbose) {
    head += '(';
    head += std::to_string(thread_number());
    head += ") ";
    head += record.target;
    head += ": ";
  }
  if (record.level == LogLevel::Trace) {
    head += '[';
    head += record.file.value_or("<unknown>");
    head += ':';
    head += record.line ? std::to_string(*record.line) : std::string("<unknown>");
    head += "] ";
  }
  // The message goes straight to the stream without a copy into head. Each step runs only if the
  // one before succeeded, and the flush happens while the lock is held, so lines of different
  // threads do not mix.
  bool ok =
      stream.append(head) && stream.append(record.message) && stream.append("\n") && stream.flush();
  if (!ok) stream.discard();
}

void logging_init(bool debug) {
  LogLevel filter = debug ? LogLevel::Debug : LogLevel::Info;
  max_log_level.store(filter, std::memory_order_relaxed);
  int expected = NOT_INSTALLED;
  if (!slot_state.compare_exchange_strong(expected, INSTALLING, std::memory_order_acquire)) {
    // Someone else is installing: wait until they are done, then fail.
    while (slot_state.load(std::memory_order_acquire) == INSTALLING) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
      asm volatile("yield");
#endif
    }
    fatal(LOGGING_INIT_FAILED,
          "attempted to set a logger after the logging system was already initialized");
  }
  auto* logger = ::new (logger_storage) TerminalLogger(filter);
  installed_logger.store(logger, std::memory_order_release);
  // Stored last: a reader that sees INSTALLED with acquire order is sure to see the pointer and
  // the finished logger too.
  slot_state.store(INSTALLED, std::memory_order_release);
}

void log_to_installed(const LogRecord& record) {
  // INSTALLING counts as not installed, so a record logged in that moment is dropped, not delayed.
  if (slot_state.load(std::memory_order_acquire) != INSTALLED) return;
  installed_logger.load(std::memory_order_acquire)->write_record(record);
}

void log_rendered(LogLevel level, std::string message, std::source_location where) {
  std::string rendered = render_markup(std::move(message), true);
  // The record only views `rendered`, which is enough because the line is written before this call
  // returns.
  log_to_installed(LogRecord{level, LOG_TARGET, where.file_name(), where.line(), rendered});
}

}  // namespace tarn
