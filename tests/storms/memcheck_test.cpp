// A server run under valgrind's memcheck, stopped by SIGINT: no invalid
// access, no definite or indirect leak. The detached "ctrl-c" thread and
// what it holds stay reachable until exit, by design, and are not leaks.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "tests/harness/checks.hpp"
#include "tests/harness/fake_pi.hpp"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;

// valgrind is slow to start and runs the program many times slower.
constexpr auto VALGRIND_WAIT = 180s;

const std::vector<std::string> MEMCHECK{TARN_VALGRIND,
                                        "--tool=memcheck",
                                        "--error-exitcode=99",
                                        "--leak-check=full",
                                        "--errors-for-leak-kinds=definite,indirect",
                                        "--show-leak-kinds=definite,indirect",
                                        "--track-fds=no"};

// valgrind's leak summary, for the test log.
void show_summary(const std::string& err) {
  for (const std::string& line : lines(err))
    if (line.find(" lost: ") != std::string::npos ||
        line.find("ERROR SUMMARY") != std::string::npos)
      std::cout << line << "\n";
}

// The run ends by itself within the bound, with status 0 and a memcheck
// summary of no errors (leaks of the checked kinds count as errors).
void expect_clean_exit(Child& child) {
  expect_exit(child, 0, VALGRIND_WAIT);
  show_summary(child.err());
  EXPECT_NE(child.err().find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos)
      << child.err();
}

TEST(Memcheck, ServerRunStoppedByInterrupt) {
  Child child({.args = {"server"}, .wrapper = MEMCHECK});
  ASSERT_TRUE(child.wait_for_stdout(STARTING, VALGRIND_WAIT)) << child.err();
  child.signal(SIGINT);
  expect_clean_exit(child);
  EXPECT_NE(child.out().find(FINAL), std::string::npos) << child.out();
}

// The client role on the stand-in Pi: the GPIO controller, the button
// thread with two presses, and the release that joins it.
TEST(Memcheck, ClientRunWithPressesStoppedByInterrupt) {
  FakePi pi;
  ChildOptions options = pi.options("");
  options.wrapper = MEMCHECK;
  Child child(options);
  ASSERT_TRUE(child.wait_for_stdout(STARTING, VALGRIND_WAIT)) << child.err();
  pi.press();
  ASSERT_TRUE(child.wait_for_stdout("button press!", VALGRIND_WAIT)) << child.err();
  pi.press();
  ASSERT_TRUE(child.wait_for_stdout("button press ignored!", VALGRIND_WAIT)) << child.err();
  child.signal(SIGINT);
  expect_clean_exit(child);
  EXPECT_NE(child.out().find(FINAL), std::string::npos) << child.out();
}

// The usage path too: no task, no handler, but the runtime and the logger.
TEST(Memcheck, UsagePath) {
  Child child({.wrapper = MEMCHECK});
  expect_clean_exit(child);
}

}  // namespace
}  // namespace tarn::test
