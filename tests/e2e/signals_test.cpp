// Stopping a run with signals, end to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/harness/checks.hpp"

namespace tarn::test {
namespace {

// A stop: the ending, and before it only the banner and the start.
void expect_stopped(Child& child) {
  expect_clean_stop(child);
  EXPECT_EQ(lines(child.out()).size(), 4u) << child.out();
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, StopsCleanly) {
  Child child({.args = {"server"}});
  ASSERT_TRUE(child.wait_for_stdout(STARTING));
  child.signal(GetParam());
  expect_stopped(child);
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
  expect_stopped(child);
}

TEST(Signals, BurstOfInterruptsGivesOneCleanStop) {
  Child child({.args = {"server"}});
  ASSERT_TRUE(child.wait_for_stdout(STARTING));
  for (int i = 0; i < 1000; ++i) child.signal(SIGINT);
  expect_stopped(child);
}

// While it runs: a thread named "ctrl-c", and a pipe of its own, both ends
// close-on-exec and only the write end non-blocking.
TEST(Signals, HandlerThreadAndPipeWhileRunning) {
  Child child({.args = {"server"}});
  ASSERT_TRUE(child.wait_for_stdout(STARTING));
  // The thread names itself as it starts, which may come after the line.
  ASSERT_TRUE(child.wait_for_thread("ctrl-c"));
  std::string proc = "/proc/" + std::to_string(child.pid());

  // The stop signals go to the runtime's workers; "ctrl-c" blocks them.
  auto blocked = [](const std::filesystem::path& task) {
    std::ifstream status(task / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0ull;
  };
  const unsigned long long stop_signals =
      (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
  int ctrl_c_threads = 0, workers = 0;
  for (auto& task : std::filesystem::directory_iterator(proc + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    bool is_ctrl_c = name == "ctrl-c";
    ctrl_c_threads += is_ctrl_c;
    // The runtime's workers take them (the main thread sleeps with every
    // asynchronous signal blocked; a sanitizer's own thread may block all).
    bool worker = name.starts_with("tarn-worker-");
    workers += worker;
    if (is_ctrl_c || worker) {
      EXPECT_EQ(blocked(task.path()) & stop_signals, is_ctrl_c ? stop_signals : 0) << name;
    }
  }
  EXPECT_EQ(ctrl_c_threads, 1);
  // The worker that wrote the line has named itself by then.
  EXPECT_GE(workers, 1);

  // The self-pipe is the one pipe both of whose ends the program holds:
  // its standard output and error are pipes too, but their read ends are
  // here, in the test. A sanitizer's runtime may hold a pipe of its own for
  // a moment (it probes memory through one), so the self-pipe is the one
  // that is there, on the same descriptors, in two scans in a row.
  using PipeEnds = std::map<std::string, std::vector<std::string>>;  // pipe -> descriptor numbers
  auto pipes_held_whole = [&] {
    PipeEnds ends;
    std::error_code gone;  // a descriptor closed while the directory is read
    for (auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
      std::string target = std::filesystem::read_symlink(fd.path(), gone).string();
      if (target.starts_with("pipe:")) ends[target].push_back(fd.path().filename().string());
    }
    std::erase_if(ends, [](const auto& pipe) { return pipe.second.size() != 2; });
    return ends;
  };
  PipeEnds before = pipes_held_whole(), steady;
  for (int scan = 0; scan < 100; ++scan) {
    PipeEnds now = pipes_held_whole();
    steady.clear();
    for (auto& [pipe, ends] : now)
      if (auto it = before.find(pipe); it != before.end() && it->second == ends)
        steady[pipe] = ends;
    if (steady.size() == 1) break;
    before = std::move(now);
  }
  ASSERT_EQ(steady.size(), 1u) << "not exactly one pipe with both ends in the program";
  const std::vector<std::string> self_pipe = steady.begin()->second;
  auto flags_of = [&](const std::string& fd) {
    std::ifstream info(proc + "/fdinfo/" + fd);
    std::string key, flags;
    while (info >> key)
      if (key == "flags:" && info >> flags) return std::stoul(flags, nullptr, 8);
    ADD_FAILURE() << "no flags for descriptor " << fd;
    return 0ul;
  };
  int read_ends = 0, write_ends = 0;
  for (const std::string& fd : self_pipe) {
    unsigned long flags = flags_of(fd);
    EXPECT_NE(flags & O_CLOEXEC, 0u)
        << "descriptor " << fd << " is inherited by what the program starts";
    // The handler's write must never block; the thread's read waits.
    bool writes = (flags & O_ACCMODE) == O_WRONLY;
    write_ends += writes;
    read_ends += (flags & O_ACCMODE) == O_RDONLY;
    EXPECT_EQ((flags & O_NONBLOCK) != 0, writes)
        << "descriptor " << fd << " flags " << std::oct << flags;
  }
  EXPECT_EQ(read_ends, 1);
  EXPECT_EQ(write_ends, 1);

  child.signal(SIGTERM);
  expect_stopped(child);
}

}  // namespace
}  // namespace tarn::test
