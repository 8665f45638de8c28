/*
 * Checks the logger's output by giving it pipes in place of standard output and standard error and
 * a fixed clock in place of the real one, then draining the pipes to compare the text. The
 * process-wide logger can be installed only once and stays, so the tests that install it do so in
 * a death-test child. This process thus keeps its filter Off, which the call-site test relies on.
 */
#include "logging/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tarn {
namespace {

using namespace std::chrono;

const std::string ESC = "\x1b";
const std::string RESET = ESC + "[0m";

// 2024-05-17 09:41:07.2159 UTC: the milliseconds must come out as .215.
system_clock::time_point fixed_now() {
  return sys_days{year{2024} / May / 17} + 9h + 41min + 7s + microseconds(215900);
}

// A pipe whose contents the test reads back after each record.
struct Capture {
  int fds[2];
  // O_NONBLOCK lets take() end: the write end stays open in this process, so once the pipe is
  // empty a blocking read() would wait forever instead of failing with EAGAIN.
  Capture() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Capture() {
    close(fds[0]);
    close(fds[1]);
  }
  std::string take() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

LogRecord record(LogLevel level, std::string_view message) {
  return LogRecord{level, "tarn_pivot", "src/flow.cpp", 42, message};
}

TEST(Logger, InfoLineIsExact) {
  Capture out, err;
  TerminalLogger logger(LogLevel::Info, out.fds[1], err.fds[1], fixed_now);
  logger.write_record(record(LogLevel::Info, "x"));
  EXPECT_EQ(out.take(), "2024-05-17, 09:41:07.215 " + ESC + "[34m[INFO]" + RESET + " x\n");
  EXPECT_EQ(err.take(), "");
}

TEST(Logger, LevelsStreamsAndVerboseFields) {
  Capture out, err;
  TerminalLogger logger(LogLevel::Debug, out.fds[1], err.fds[1], fixed_now);
  const std::string stamp = "2024-05-17, 09:41:07.215 ";

  logger.write_record(record(LogLevel::Error, "bad"));
  EXPECT_EQ(err.take(), stamp + ESC + "[31m[ERROR]" + RESET + " bad\n");
  EXPECT_EQ(out.take(), "");

  logger.write_record(record(LogLevel::Warn, "w"));
  EXPECT_EQ(out.take(), stamp + ESC + "[33m[WARN]" + RESET + " w\n");

  logger.write_record(record(LogLevel::Debug, "d"));
  std::string debug = out.take();
  // The thread number depends on which threads logged verbosely before, so the text around it is
  // compared exactly and the number itself only has to be positive.
  std::string prefix = stamp + ESC + "[36m[DEBUG]" + RESET + " (";
  ASSERT_EQ(debug.substr(0, prefix.size()), prefix) << debug;
  std::string rest = debug.substr(prefix.size());
  std::size_t close = rest.find(") ");
  ASSERT_NE(close, std::string::npos);
  EXPECT_GT(std::stoul(rest.substr(0, close)), 0u);
  EXPECT_EQ(rest.substr(close), ") tarn_pivot: d\n");

  // Above the filter: nothing at all.
  logger.write_record(record(LogLevel::Trace, "t"));
  EXPECT_EQ(out.take(), "");
}

TEST(Logger, TraceCarriesSourceLocation) {
  Capture out, err;
  TerminalLogger logger(LogLevel::Trace, out.fds[1], err.fds[1], fixed_now);
  logger.write_record(record(LogLevel::Trace, "t"));
  std::string line = out.take();
  EXPECT_NE(line.find(ESC + "[37m[TRACE]" + RESET + " ("), std::string::npos) << line;
  EXPECT_NE(line.find(") tarn_pivot: [src/flow.cpp:42] t\n"), std::string::npos) << line;

  logger.write_record(LogRecord{LogLevel::Trace, "tarn_pivot", std::nullopt, std::nullopt, "u"});
  EXPECT_NE(out.take().find("tarn_pivot: [<unknown>:<unknown>] u\n"), std::string::npos);
}

TEST(Logger, FailedWriteDropsTheLineAndTheNextOneWorks) {
  Capture out, err;
  TerminalLogger logger(LogLevel::Info, out.fds[1], err.fds[1], fixed_now);
  // Fill the non-blocking pipe so the next write fails with EAGAIN.
  std::string filler(4096, 'f');
  while (write(out.fds[1], filler.data(), filler.size()) > 0) {
  }
  logger.write_record(record(LogLevel::Info, "lost"));
  // Emptying the pipe also makes room for the next record.
  std::string drained = out.take();
  EXPECT_EQ(drained.find("lost"), std::string::npos);

  logger.write_record(record(LogLevel::Info, "kept"));
  EXPECT_EQ(out.take(), "2024-05-17, 09:41:07.215 " + ESC + "[34m[INFO]" + RESET + " kept\n");
}

TEST(Logger, LongMessageIsWrittenWhole) {
  Capture out, err;
  TerminalLogger logger(LogLevel::Info, out.fds[1], err.fds[1], fixed_now);
  // More than two buffers of 8192 bytes, so the line reaches the pipe in three writes and must
  // still come out in one piece.
  std::string message(20000, 'm');
  logger.write_record(record(LogLevel::Info, message));
  std::string line = out.take();
  // 25 for the stamp and its space, 15 for the colour code (5), "[INFO]" (6) and the reset (4),
  // then a space, the message and the newline: 20042 bytes.
  EXPECT_EQ(line.size(), 25 + 15 + 1 + message.size() + 1);
  EXPECT_EQ(line.substr(line.size() - 2), "m\n");
}

TEST(Timestamp, TruncatesMillisecondsAndPadsFields) {
  EXPECT_EQ(format_timestamp(fixed_now()), "2024-05-17, 09:41:07.215");
  // One nanosecond short of a millisecond still shows as .000.
  EXPECT_EQ(format_timestamp(sys_days{year{1970} / January / 1} + 999999ns),
            "1970-01-01, 00:00:00.000");
  EXPECT_EQ(format_timestamp(sys_days{year{2000} / February / 29} + 23h + 59min + 59s + 999ms),
            "2000-02-29, 23:59:59.999");
  // A date past January 2038, where a signed 32-bit count of seconds ends.
  EXPECT_EQ(format_timestamp(sys_days{year{2040} / June / 2} + 12h + 3min + 4s + 5ms),
            "2040-06-02, 12:03:04.005");
}

// The logger reads the real-time clock itself (with a 64-bit time_t, even
// where the C++ library's clock has a 32-bit one); in the same units.
TEST(Timestamp, SystemClockReadsTheRealTime) {
  auto before = std::chrono::system_clock::now();
  auto now = TerminalLogger::system_now();
  auto after = std::chrono::system_clock::now();
  EXPECT_LE(before - 1s, now);
  EXPECT_LE(now, after + 1s);
}

// Counts how often the message argument is evaluated.
int built = 0;
std::string build_message() {
  ++built;
  return "built";
}

TEST(CallSite, DroppedLineIsNeitherBuiltNorRendered) {
  // Before logging_init the filter is Off.
  ASSERT_EQ(max_log_level.load(), LogLevel::Off);
  TARN_INFO(build_message());
  EXPECT_EQ(built, 0);
}

TEST(LoggingInitDeathTest, SecondInstallationIsFatal) {
  // This style runs the test program afresh in the child, so `built`, the filter and the logger
  // slot start from their initial values there and stay untouched here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        logging_init(false);
        logging_init(false);
      },
      ::testing::ExitedWithCode(101), "\nCannot initialize logging subsystem: ");
}

// The pattern ends at "built", so a Debug line slipping through the Info filter would fail it. The
// exit code reports whether the message was built exactly once, since that count lives in the
// child.
TEST(LoggingInitDeathTest, InstalledLoggerWritesInfoToStdout) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's stdout is not captured by gtest, so send it to stderr.
  EXPECT_EXIT(
      {
        // Flush what gtest buffered, or an exit that flushes stdio would
        // put it after the lines checked here.
        std::fflush(stdout);
        dup2(2, 1);
        logging_init(false);
        TARN_INFO(build_message());
        TARN_LOG(LogLevel::Debug, std::string("hidden"));
        _exit(built == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "\\[INFO\\].* built\n$");
}

}  // namespace
}  // namespace tarn
