// The program's command line, output format and fatal paths, end to end.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>

#include "tests/harness/cannot_run.hpp"
#include "tests/harness/checks.hpp"

namespace tarn::test {
namespace {

// The parameter is the argument list after the program name, and each one must fail to select a
// role.
class UsagePath : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UsagePath, PrintsBannerThenUsageAndExitsZero) {
  Result r = run({.args = GetParam()});
  EXPECT_FALSE(r.exit.signalled);
  EXPECT_EQ(r.exit.code, 0);
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_TRUE(is_info_line(out[0], BANNER)) << out[0];
  EXPECT_EQ(out[1], USAGE_LINE);
  EXPECT_EQ(out[2], "");
  // The line count is asserted first because size() - 2 would wrap on output shorter than two
  // bytes and make substr throw.
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
  EXPECT_EQ(r.out.find(FINAL), std::string::npos);
  EXPECT_EQ(r.err, "");
}

// An empty list means no argument at all, while {""} passes one empty argument. {"SERVER",
// "server"} shows that a valid role in second place does not make up for a wrong first word.
INSTANTIATE_TEST_SUITE_P(
    NotARole, UsagePath,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"Client"},
                      std::vector<std::string>{"client "}, std::vector<std::string>{"clientx"},
                      std::vector<std::string>{""}, std::vector<std::string>{"SERVER", "server"},
                      std::vector<std::string>{"--server"}));

TEST(Cli, ServerIgnoresExtraWordsAndStopsCleanlyOnSigint) {
  Child child({.args = {"server", "extra", "words"}});
  // Interrupting before this line appears could meet SIGINT's default action, which kills the
  // process instead of stopping it cleanly.
  ASSERT_TRUE(child.wait_for_stdout(STARTING)) << child.out() << child.err();
  child.signal(SIGINT);
  expect_clean_stop(child);
  auto out = lines(child.out());
  ASSERT_EQ(out.size(), 4u) << child.out();
  EXPECT_TRUE(is_info_line(out[0], BANNER));
  EXPECT_TRUE(is_info_line(out[1], STARTING));
}

// The time stamp is UTC and the tags are coloured whatever the environment
// says about zones and terminals.
TEST(Cli, EnvironmentDoesNotChangeTheLines) {
  std::time_t before = std::time(nullptr);
  // With no arguments the program prints its usage and exits, so the two clock readings closely
  // bracket the banner.
  Result r = run({.env = {"TZ=Asia/Kathmandu", "NO_COLOR=1", "TERM=dumb"}});
  std::time_t after = std::time(nullptr);
  auto out = lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(is_info_line(out[0], BANNER)) << out[0];

  std::tm tm{};
  ASSERT_NE(strptime(out[0].c_str(), "%Y-%m-%d, %H:%M:%S", &tm), nullptr);
  // timegm reads the fields as UTC, where mktime would apply the test's own zone. A stamp in
  // Kathmandu time, 5:45 ahead, would land 20700 seconds late, far outside the one second of
  // slack.
  std::time_t stamped = timegm(&tm);
  EXPECT_GE(stamped, before - 1);
  EXPECT_LE(stamped, after + 1);
}

TEST(Cli, FatalReportShape) {
  // Not a Raspberry Pi: the client role ends at the GPIO set-up.
  if (on_raspberry_pi())
    TARN_CANNOT_RUN("this machine is a Raspberry Pi; the case needs one that is not");
  // An inherited TARN_BACKTRACE could replace the hint expected on the third line with a trace.
  Result r = run({.args = {"client"}, .unset_env = {"TARN_BACKTRACE"}});
  EXPECT_EQ(r.exit.code, 101);
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 1u) << r.out;
  EXPECT_TRUE(is_info_line(out[0], BANNER));
  auto err = lines(r.err);
  ASSERT_EQ(err.size(), 3u) << r.err;
  // regex_match must cover the whole line, so only the line and column numbers may vary.
  EXPECT_TRUE(
      std::regex_match(err[0], std::regex(R"(thread 'main' failed at src/flow\.cpp:\d+:\d+:)")))
      << err[0];
  EXPECT_EQ(err[1], "GPIO setup problem: UnknownModel");
  EXPECT_EQ(err[2], HINT);

  Result traced = run({.args = {"client"}, .env = {"TARN_BACKTRACE=1"}});
  EXPECT_EQ(traced.exit.code, 101);
  EXPECT_NE(traced.err.find("GPIO setup problem: UnknownModel\nstack backtrace:\n"),
            std::string::npos)
      << traced.err;
  EXPECT_EQ(traced.err.find("note: run with"), std::string::npos);
}

// Not a Raspberry Pi: the client role gives up before it opens any GPIO
// device, as the trace of every file it opens shows.
TEST(Cli, ClientOnAPcOpensNoGpioDevice) {
  if (on_raspberry_pi())
    TARN_CANNOT_RUN("this machine is a Raspberry Pi; the case needs one that is not");
  auto strace = find_program("strace");
  if (!strace) TARN_CANNOT_RUN("strace is not installed (scripts/setup test installs it)");
  std::string trace = ::testing::TempDir() + "tarn_client_open.trace";
  // With -f strace also follows threads and child processes, and -o keeps its records out of the
  // program's stderr. It exits with the traced program's own status, hence the 101 below.
  Child child({.args = {"client"},
               .wrapper = {*strace, "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace}});
  expect_exit(child, 101);
  std::ifstream in(trace);
  std::string line;
  int opens = 0;
  while (std::getline(in, line)) {
    ++opens;
    // With no closing quote this matches every path that starts with /dev/gpio, such as
    // /dev/gpiochip0 or /dev/gpiomem.
    EXPECT_EQ(line.find("\"/dev/gpio"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"/dev/mem\""), std::string::npos) << line;
  }
  // An empty or unreadable trace would otherwise pass, since the loop would check nothing.
  EXPECT_GT(opens, 0) << "strace recorded nothing";
  std::remove(trace.c_str());
}

}  // namespace
}  // namespace tarn::test
