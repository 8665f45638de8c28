/*
 * Checks the text fatal writes and how the process or thread then ends. Each statement under
 * EXPECT_EXIT runs in a child process, whose exit status and standard error are matched, so exits,
 * hooks and environment changes never reach the test runner.
 */
#include "platform/process/fatal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/process/journal.hpp"
#include "platform/process/startup.hpp"
#include "platform/process/thread.hpp"

namespace tarn {
namespace {

class FatalDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This style starts the test binary afresh for the child instead of only forking, so the
    // statement runs on an initial thread with the hint not yet written.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A value inherited from the caller's environment would replace the hint that the patterns
    // expect.
    unsetenv(BACKTRACE_ENV.data());
  }
};

TEST_F(FatalDeathTest, MainThreadReportsAndExits101) {
  EXPECT_EXIT(fatal("GPIO setup problem", "UnknownModel"), ::testing::ExitedWithCode(101),
              "^thread 'main' failed at platform/process/fatal_test.cpp:[0-9]+:[0-9]+:\n"
              "GPIO setup problem: UnknownModel\n"
              "note: run with `TARN_BACKTRACE=1` environment variable to display a backtrace\n$");
}

TEST_F(FatalDeathTest, MainThreadRunsItsHookAndFlushesStdout) {
  // With both streams on one descriptor, the order of the output shows that the hook runs before
  // stdout is flushed.
  EXPECT_EXIT(
      {
        // Flush what gtest buffered, then send stdout where the check sees
        // it; a text without a newline stays in the buffer until a flush.
        std::fflush(stdout);
        dup2(2, 1);
        std::fputs("unflushed", stdout);
        set_main_fatal_hook([] { fputs("hook ran\n", stderr); });
        fatal("boom");
      },
      ::testing::ExitedWithCode(101), "\nboom\n.*\nhook ran\nunflushed$");
}

// Only the thread ends; the process goes on, and the hint comes only with
// the first report.
TEST_F(FatalDeathTest, OtherThreadsEndAloneAndTheHintIsWrittenOnce) {
  EXPECT_EXIT(
      {
        for (const char* name : {"first", "second"}) {
          // Each thread is joined before the next starts, which fixes the order of the reports and
          // gives the hint to 'first'.
          auto thread = spawn_thread({name, ThreadRole::Plain}, [] { fatal("thread failed"); });
          if (!thread || thread->join() != Thread::End::Fatal) _exit(1);
        }
        auto unnamed = spawn_thread({}, [] { fatal("unnamed failed"); });
        unnamed->join();
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^thread 'first' failed at [^\n]+\nthread failed\nnote: run with [^\n]+\n"
      "thread 'second' failed at [^\n]+\nthread failed\n"
      "thread '<unnamed>' failed at [^\n]+\nunnamed failed\n$");
}

TEST_F(FatalDeathTest, BacktraceSettingReplacesTheHint) {
  // The heading must follow the message directly, leaving no room for the hint. The pattern is
  // open at the end because the frames differ between builds.
  EXPECT_EXIT(
      {
        setenv(BACKTRACE_ENV.data(), "1", 1);
        fatal("boom");
      },
      ::testing::ExitedWithCode(101), "\nboom\nstack backtrace:\n");
}

// Standard error as the journal sees it: JOURNAL_STREAM naming descriptor 2.
void make_stderr_the_journal() {
  // Has to run inside the child, where descriptor 2 is already the capture file whose identity is
  // wanted. Device 2049 and inode 77 would give "2049:77". It takes effect because fatal looks at
  // the variable only when it reports.
  struct stat err {};
  if (fstat(2, &err) != 0) _exit(2);
  std::string value = std::to_string(err.st_dev) + ":" + std::to_string(err.st_ino);
  setenv(JOURNAL_STREAM_ENV, value.c_str(), 1);
}

TEST_F(FatalDeathTest, ToTheJournalEveryLineIsAnError) {
  EXPECT_EXIT(
      {
        make_stderr_the_journal();
        fatal("GPIO setup problem", "UnknownModel");
      },
      ::testing::ExitedWithCode(101),
      "^<3>thread 'main' failed at platform/process/fatal_test.cpp:[0-9]+:[0-9]+:\n"
      "<3>GPIO setup problem: UnknownModel\n"
      "<3>note: run with `TARN_BACKTRACE=1` environment variable to display a backtrace\n$");
}

TEST_F(FatalDeathTest, ToTheJournalTheBacktraceLinesAreErrorsToo) {
  // The closing group demands at least one frame and the error prefix on every line up to the end,
  // so a single unprefixed frame fails the match.
  EXPECT_EXIT(
      {
        make_stderr_the_journal();
        setenv(BACKTRACE_ENV.data(), "1", 1);
        fatal("boom");
      },
      ::testing::ExitedWithCode(101),
      "^<3>thread [^\n]+\n<3>boom\n<3>stack backtrace:\n(<3>[^\n]+\n)+$");
}

}  // namespace
}  // namespace tarn
