// A server run under valgrind's memcheck, stopped by SIGINT: no invalid
// access, no definite or indirect leak. The detached "ctrl-c" thread and
// what it holds stay reachable until exit, by design, and are not leaks.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/child.hpp"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;

// valgrind is slow to start and runs the program many times slower.
constexpr auto VALGRIND_WAIT = 180s;

// valgrind's leak summary, for the test log.
void show_summary(const std::string& err) {
  for (const std::string& line : lines(err))
    if (line.find(" lost: ") != std::string::npos || line.find("ERROR SUMMARY") != std::string::npos)
      std::cout << line << "\n";
}

// The harness always starts the built program; in the child, once the
// descriptors are in place, exec valgrind on it instead. Everything the
// exec needs is built beforehand: after fork only execv runs.
std::function<void()> exec_under_valgrind(std::vector<std::string> args) {
  auto strings = std::make_shared<std::vector<std::string>>(std::vector<std::string>{
      TARN_VALGRIND, "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
      "--errors-for-leak-kinds=definite,indirect", "--show-leak-kinds=definite,indirect", "--track-fds=no",
      Child::binary()});
  strings->insert(strings->end(), args.begin(), args.end());
  auto argv = std::make_shared<std::vector<char*>>();
  for (std::string& s : *strings) argv->push_back(s.data());
  argv->push_back(nullptr);
  return [strings, argv] {
    ::execv(TARN_VALGRIND, argv->data());
    _exit(127);
  };
}

TEST(Memcheck, ServerRunStoppedByInterrupt) {
  Child child({.args = {"server"}, .before_exec = exec_under_valgrind({"server"})});
  ASSERT_TRUE(child.wait_for_stdout(STARTING, VALGRIND_WAIT)) << child.err();
  child.signal(SIGINT);
  auto exit = child.wait(VALGRIND_WAIT);
  ASSERT_TRUE(exit) << "hung:\n" << child.out() << child.err();
  show_summary(child.err());
  EXPECT_FALSE(exit->signalled) << "killed by signal " << exit->code << "\n" << child.err();
  EXPECT_EQ(exit->code, 0) << child.err();
  EXPECT_NE(child.err().find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << child.err();
  EXPECT_NE(child.out().find(FINAL), std::string::npos) << child.out();
}

// The usage path too: no task, no handler, but the runtime and the logger.
TEST(Memcheck, UsagePath) {
  Child child({.before_exec = exec_under_valgrind({})});
  auto exit = child.wait(VALGRIND_WAIT);
  ASSERT_TRUE(exit) << "hung:\n" << child.out() << child.err();
  show_summary(child.err());
  EXPECT_FALSE(exit->signalled) << "killed by signal " << exit->code;
  EXPECT_EQ(exit->code, 0) << child.err();
  EXPECT_NE(child.err().find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << child.err();
}

}  // namespace
}  // namespace tarn::test
