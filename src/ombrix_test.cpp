#include "src/ombrix.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "logging/log.hpp"
#include "src/runtime.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;

// Runs the worker on a context of its own; `done` turns true when it ends.
struct Harness {
  asio::io_context io{1};
  bool done = false;
  void start(std::shared_ptr<AtomicRunState> state) {
    asio::co_spawn(io,
                   run_worker(Ombrix{"<i><bright-black>tarn:</>", Role::Server}, std::move(state)),
                   [this](std::exception_ptr) { done = true; });
  }
};

// Already Terminate: the worker ends without arming its timer, so it ends
// within a poll that runs only handlers that are ready now.
TEST(Worker, TerminateAtStartEndsWithoutWaiting) {
  Harness h;
  auto state = AtomicRunState::create(RunState::Terminate);
  h.start(state);
  h.io.poll();
  EXPECT_TRUE(h.done);
  EXPECT_EQ(state.use_count(), 1) << "the worker must release its reference";
}

TEST(Worker, KeepsPollingUntilTerminate) {
  for (RunState value : {RunState::Idle, RunState::ButtonPressed, RunState::Reserved}) {
    Harness h;
    auto state = AtomicRunState::create(value);
    h.start(state);
    // run_for returns early only once the worker has ended.
    h.io.run_for(100ms);
    EXPECT_FALSE(h.done);
    // A stop stored during a wait is seen at the next check.
    state->store(RunState::Terminate);
    h.io.run_for(10s);
    EXPECT_TRUE(h.done);
    EXPECT_EQ(state.use_count(), 1);
  }
}

// Each wait lasts at least the period. The start is taken before the poll
// that arms the timer, never after it: the period runs from the arming, so
// only an instant before it gives a bound that a slow run cannot cross.
TEST(Worker, NeverChecksSoonerThanThePeriod) {
  Harness h;
  auto state = AtomicRunState::create(RunState::Idle);
  h.start(state);
  auto before_arming = std::chrono::steady_clock::now();
  h.io.poll();  // start message, first check, timer armed
  ASSERT_FALSE(h.done);
  state->store(RunState::Terminate);
  h.io.run_for(10s);
  EXPECT_TRUE(h.done);
  EXPECT_GE(std::chrono::steady_clock::now() - before_arming, POLL_PERIOD);
}

TEST(WorkerDeathTest, MessagesReadAsRendered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Flush what gtest buffered, or an exit that flushes stdio would
        // put it after the lines checked here.
        std::fflush(stdout);
        dup2(2, 1);
        logging_init(false);
        Harness h;
        h.start(AtomicRunState::create(RunState::Terminate));
        h.io.run();
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[INFO\\]\x1b\\[0m \x1b\\[3m\x1b\\[90mtarn:\x1b\\[0m Starting task\n"
      "[^\n]*\\[INFO\\]\x1b\\[0m \x1b\\[3m\x1b\\[90mtarn:\x1b\\[0m task stopped\n$");
}

// A bad word in the run state fails the task, not the process; no stop
// message is written, and the runtime goes on.
TEST(WorkerDeathTest, InvalidStateEndsOnlyTheTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto runtime = Runtime::build(1);
        auto state = AtomicRunState::create(RunState::Idle);
        state->store_raw_for_test(7);
        std::vector<Runtime::TaskHandle> tasks{
            (*runtime)->spawn(run_worker(Ombrix{"w", Role::Client}, state))};
        (*runtime)->join_all(tasks);
        bool failed = tasks[0].outcome() == Runtime::Outcome::Failed;
        _exit(failed && state.use_count() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^thread 'tarn-worker-0' failed at [^\n]+\nInvalid enum discriminant\n");
}

TEST(Worker, DroppedTaskReleasesItsReference) {
  auto state = AtomicRunState::create(RunState::Idle);
  {
    auto runtime = Runtime::build(1);
    (*runtime)->spawn(run_worker(Ombrix{"w", Role::Server}, state));
    // Wait until the worker holds its reference, then drop it mid-wait.
    while (state.use_count() < 2) std::this_thread::sleep_for(1ms);
    (*runtime)->shutdown();
  }
  EXPECT_EQ(state.use_count(), 1);
}

}  // namespace
}  // namespace tarn
