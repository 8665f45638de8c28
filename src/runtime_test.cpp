/*
 * Runs small coroutines on real worker threads and checks worker count, joining, failure and
 * shutdown through the task handles. The coroutines stand for three endings: one finishes after a
 * timer, one fails, and one waits so long that shutdown has to drop it.
 */
#include "src/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>

#include "platform/process/fatal.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;

// The frame keeps a reference to done across the wait, so the counter must outlive the task; the
// tests call join_all before it goes out of scope.
asio::awaitable<void> sleep_then_count(std::chrono::milliseconds delay, std::atomic<int>& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
  ++done;
}

asio::awaitable<void> fail_fatally() {
  fatal("task failed on purpose");
  // Makes this function a coroutine, so fatal runs when the task is resumed on a worker, not when
  // fail_fatally() is called.
  co_return;
}

asio::awaitable<void> hold_until_dropped(std::shared_ptr<int> held) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(1h);
  co_await timer.async_wait(asio::use_awaitable);
  *held = 1;  // never reached
}

TEST(Runtime, OneWorkerPerAvailableProcessor) {
  auto runtime = Runtime::build();
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)->thread_count(), available_processors());
  EXPECT_GE(available_processors(), 1u);
}

TEST(RuntimeDeathTest, WorkerCountFollowsCpuAffinity) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The affinity change stays in the death test's child process. Its exit code is 0 only if the
  // build succeeded with exactly one worker.
  EXPECT_EXIT(
      {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        sched_setaffinity(0, sizeof one, &one);
        auto runtime = Runtime::build();
        _exit(runtime && (*runtime)->thread_count() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Runtime, JoinAllWaitsForEveryTask) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime);
  std::atomic<int> done{0};
  std::vector<Runtime::TaskHandle> tasks;
  // The longest task comes first: a join that returned when the last spawned one ended, at about
  // 30 ms, would leave done at 2.
  tasks.push_back((*runtime)->spawn(sleep_then_count(60ms, done)));
  tasks.push_back((*runtime)->spawn(sleep_then_count(1ms, done)));
  tasks.push_back((*runtime)->spawn(sleep_then_count(30ms, done)));
  (*runtime)->join_all(tasks);
  EXPECT_EQ(done, 3);
  for (auto& task : tasks) EXPECT_EQ(task.outcome(), Runtime::Outcome::Succeeded);
}

// A fatal error ends only its task; the runtime runs the next one.
TEST(Runtime, FatalErrorEndsOnlyTheTask) {
  // With a single worker, the second task can complete only if the thread that met the fatal error
  // is still running.
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime);
  testing::internal::CaptureStderr();
  std::vector<Runtime::TaskHandle> tasks{(*runtime)->spawn(fail_fatally())};
  (*runtime)->join_all(tasks);
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tasks[0].outcome(), Runtime::Outcome::Failed);
  EXPECT_NE(report.find("thread 'tarn-worker-0' failed at"), std::string::npos) << report;
  EXPECT_NE(report.find("\ntask failed on purpose\n"), std::string::npos) << report;

  std::atomic<int> done{0};
  std::vector<Runtime::TaskHandle> next{(*runtime)->spawn(sleep_then_count(1ms, done))};
  (*runtime)->join_all(next);
  EXPECT_EQ(done, 1);
}

TEST(Runtime, ShutdownDropsUnfinishedTasks) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime);
  // The move leaves the coroutine frame as the sole owner, so watch expires exactly when the frame
  // is destroyed.
  auto task = (*runtime)->spawn(hold_until_dropped(std::move(held)));
  (*runtime)->shutdown();
  EXPECT_TRUE(watch.expired());
  // A dropped task reports no completion, so its outcome keeps the initial value; the handle
  // shares ownership of that state and stays readable after shutdown.
  EXPECT_EQ(task.outcome(), Runtime::Outcome::Running);
}

}  // namespace
}  // namespace tarn
