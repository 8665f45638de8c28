// Stopping a run with signals, end to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/child.hpp"

namespace tarn::test {
namespace {

void expect_clean_stop(Child& child) {
  auto exit = child.wait();
  ASSERT_TRUE(exit) << "no exit: " << child.out() << child.err();
  EXPECT_FALSE(exit->signalled) << "signal " << exit->code;
  EXPECT_EQ(exit->code, 0);
  auto out = lines(child.out());
  ASSERT_EQ(out.size(), 4u) << child.out();
  EXPECT_TRUE(is_info_line(out[2], STOPPED)) << out[2];
  EXPECT_TRUE(is_info_line(out[3], FINAL)) << out[3];
  EXPECT_EQ(child.err(), "");
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, StopsCleanly) {
  Child child({.args = {"server"}});
  ASSERT_TRUE(child.wait_for_stdout(STARTING));
  child.signal(GetParam());
  expect_clean_stop(child);
}

INSTANTIATE_TEST_SUITE_P(Each, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(Signals, SigquitKeepsItsDefaultAction) {
  Child child({.args = {"server"}});
  ASSERT_TRUE(child.wait_for_stdout(STARTING));
  child.signal(SIGQUIT);
  auto exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->signalled);
  EXPECT_EQ(exit->code, SIGQUIT);
}

TEST(Signals, IgnoredHangupIsCaughtOnceInstalled) {
  Child child({.args = {"server"}, .ignored_signals = {SIGHUP}});
  ASSERT_TRUE(child.wait_for_stdout(STARTING));
  child.signal(SIGHUP);
  expect_clean_stop(child);
}

TEST(Signals, BurstOfInterruptsGivesOneCleanStop) {
  Child child({.args = {"server"}});
  ASSERT_TRUE(child.wait_for_stdout(STARTING));
  for (int i = 0; i < 1000; ++i) child.signal(SIGINT);
  expect_clean_stop(child);
}

// While it runs: a thread named "ctrl-c", and two more descriptors, the
// pipe ends, both close-on-exec and only one of them non-blocking.
TEST(Signals, HandlerThreadAndPipeWhileRunning) {
  Child child({.args = {"server"}});
  ASSERT_TRUE(child.wait_for_stdout(STARTING));
  std::string proc = "/proc/" + std::to_string(child.pid());

  // The stop signals go to the runtime's workers; "ctrl-c" blocks them.
  auto blocked = [](const std::filesystem::path& task) {
    std::ifstream status(task / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0ull;
  };
  const unsigned long long stop_signals = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
  int ctrl_c_threads = 0;
  for (auto& task : std::filesystem::directory_iterator(proc + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    bool is_ctrl_c = name == "ctrl-c";
    ctrl_c_threads += is_ctrl_c;
    // The runtime's workers take them (the main thread sleeps with every
    // asynchronous signal blocked; a sanitizer's own thread may block all).
    bool ours = is_ctrl_c || name.rfind("tarn-worker-", 0) == 0;
    if (ours) {
      EXPECT_EQ(blocked(task.path()) & stop_signals, is_ctrl_c ? stop_signals : 0) << name;
    }
  }
  EXPECT_EQ(ctrl_c_threads, 1);

  int pipes = 0, nonblocking = 0, cloexec = 0;
  for (auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
    std::string target = std::filesystem::read_symlink(fd.path());
    if (target.rfind("pipe:", 0) != 0) continue;
    std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
    std::string key;
    std::string flags;
    while (info >> key) {
      if (key == "flags:") {
        info >> flags;
        break;
      }
    }
    // Our own stdout/stderr pipes are not close-on-exec; the program's are.
    unsigned long value = std::stoul(flags, nullptr, 8);
    if ((value & O_CLOEXEC) == 0) continue;
    ++pipes;
    cloexec += 1;
    nonblocking += (value & O_NONBLOCK) != 0;
  }
  EXPECT_EQ(pipes, 2);
  EXPECT_EQ(cloexec, 2);
  EXPECT_EQ(nonblocking, 1);

  child.signal(SIGTERM);
  expect_clean_stop(child);
}

}  // namespace
}  // namespace tarn::test
