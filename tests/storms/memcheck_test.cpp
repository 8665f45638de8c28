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
#include "tests/faults/fake_pi.hpp"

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
// descriptors are in place, exec valgrind on it instead, with this process's
// environment plus `env`. Everything the exec needs is built beforehand:
// after fork only execve runs.
std::function<void()> exec_under_valgrind(std::vector<std::string> args, std::vector<std::string> env = {}) {
  auto strings = std::make_shared<std::vector<std::string>>(std::vector<std::string>{
      TARN_VALGRIND, "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
      "--errors-for-leak-kinds=definite,indirect", "--show-leak-kinds=definite,indirect", "--track-fds=no",
      Child::binary()});
  strings->insert(strings->end(), args.begin(), args.end());
  auto argv = std::make_shared<std::vector<char*>>();
  for (std::string& s : *strings) argv->push_back(s.data());
  argv->push_back(nullptr);

  // `env` first: the first of two same-named entries is the one that counts.
  auto env_strings = std::make_shared<std::vector<std::string>>(std::move(env));
  for (char** e = environ; *e; ++e) env_strings->push_back(*e);
  auto envp = std::make_shared<std::vector<char*>>();
  for (std::string& s : *env_strings) envp->push_back(s.data());
  envp->push_back(nullptr);
  return [strings, argv, env_strings, envp] {
    ::execve(TARN_VALGRIND, argv->data(), envp->data());
    _exit(127);
  };
}

// The run ends by itself within the bound, with status 0 and a memcheck
// summary of no errors (leaks of the checked kinds count as errors).
void expect_clean_exit(Child& child) {
  auto exit = child.wait(VALGRIND_WAIT);
  ASSERT_TRUE(exit) << "hung:\n" << child.out() << child.err();
  show_summary(child.err());
  EXPECT_FALSE(exit->signalled) << "killed by signal " << exit->code << "\n" << child.err();
  EXPECT_EQ(exit->code, 0) << child.err();
  EXPECT_NE(child.err().find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << child.err();
}

TEST(Memcheck, ServerRunStoppedByInterrupt) {
  Child child({.args = {"server"}, .before_exec = exec_under_valgrind({"server"})});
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
  auto prepare = options.before_exec;
  auto exec = exec_under_valgrind({"client"}, options.env);
  options.before_exec = [prepare, exec] {
    prepare();
    exec();
  };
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
  Child child({.before_exec = exec_under_valgrind({})});
  expect_clean_exit(child);
}

}  // namespace
}  // namespace tarn::test
