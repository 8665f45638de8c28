#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "logging/markup.hpp"

namespace tarn {

// Ordered severity; a filter admits a record whose level is not above it.
enum class LogLevel : std::size_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct LogRecord {
  LogLevel level = LogLevel::Info;
  std::string_view target;
  std::optional<std::string_view> file;
  std::optional<std::uint32_t> line;
  std::string_view message;  // already rendered
};

// The process-wide filter. Off until logging_init; every call site reads it
// first so that a dropped line costs no formatting.
extern std::atomic<LogLevel> max_log_level;

inline bool log_enabled(LogLevel level) {
  return level <= max_log_level.load(std::memory_order_relaxed);
}

// Writes whole lines to one descriptor through an 8192-byte buffer.
class LogStream {
 public:
  explicit LogStream(int fd) : fd_(fd) {}
  // False once a write has failed; the rest of the record is then dropped.
  bool append(std::string_view text);
  bool flush();
  void discard() { used_ = 0; }

 private:
  int fd_;
  std::size_t used_ = 0;
  std::array<char, 8192> buffer_{};
};

// Writes every admitted record as one line: UTC time stamp, coloured level
// tag, message. Trivially destructible on purpose: the installed one lives in
// static storage, and threads may still log while the process exits.
class TerminalLogger {
 public:
  using Clock = std::chrono::system_clock::time_point (*)();

  TerminalLogger(LogLevel filter, int out_fd = 1, int err_fd = 2, Clock clock = system_now);

  bool admits(LogLevel level) const { return level != LogLevel::Off && level <= filter_; }
  void write_record(const LogRecord& record);
  LogLevel filter() const { return filter_; }

  // The real-time clock, read with this program's own 64-bit time_t.
  static std::chrono::system_clock::time_point system_now();

 private:
  LogLevel filter_;
  Clock clock_;
  std::mutex lock_;
  LogStream out_;
  LogStream err_;
};

// "YYYY-MM-DD, HH:MM:SS.mmm" in UTC, milliseconds truncated.
std::string format_timestamp(std::chrono::system_clock::time_point when);

// Installs the process-wide terminal logger at Debug (true) or Info (false).
// A second installation is the fatal error "Cannot initialize logging subsystem".
void logging_init(bool debug);

inline constexpr std::string_view LOGGING_INIT_FAILED = "Cannot initialize logging subsystem";
inline constexpr std::string_view LOG_TARGET = "tarn_pivot";

// Hands a record to the installed logger; dropped if none is installed yet.
void log_to_installed(const LogRecord& record);

// Renders `message` with colouring on and logs it from `where`.
void log_rendered(LogLevel level, std::string message, std::source_location where);

}  // namespace tarn

// Call-site protocol: check the filter, and only then build and render the
// message. The arguments are not evaluated when the line would be dropped.
#define TARN_LOG(level, ...)                                                       \
  do {                                                                             \
    if (::tarn::log_enabled(level))                                                \
      ::tarn::log_rendered(level, (__VA_ARGS__), std::source_location::current()); \
  } while (0)
#define TARN_INFO(...) TARN_LOG(::tarn::LogLevel::Info, __VA_ARGS__)
