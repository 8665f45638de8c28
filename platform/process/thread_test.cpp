#include "platform/process/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/process/journal.hpp"
#include "platform/process/startup.hpp"

namespace tarn {
namespace {

TEST(Thread, NamedAtOsLevelWithDefaultStack) {
  std::string comm;
  std::size_t stack = 0;
  auto thread = spawn_thread({"ctrl-c", ThreadRole::Plain}, [&] {
    std::ifstream in("/proc/thread-self/comm");
    std::getline(in, comm);
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->join(), Thread::End::Normal);
  EXPECT_EQ(comm, "ctrl-c");
  EXPECT_GE(stack, 2u * 1024 * 1024);
  EXPECT_LT(stack, 3u * 1024 * 1024);
}

// Only the runtime's workers take the stop signals, whatever the creator's
// mask; the creator's own mask is left as it was, and so are the other
// signals of the new thread's.
TEST(Thread, StopSignalsBlockedOnAllButTheWorkers) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int signal : STOP_SIGNALS) sigaddset(&stop_signals, signal);
  sigaddset(&stop_signals, SIGUSR2);  // a bystander: inherited as it is
  for (ThreadRole role : {ThreadRole::Plain, ThreadRole::Task}) {
    for (int how : {SIG_BLOCK, SIG_UNBLOCK}) {
      sigset_t original;
      pthread_sigmask(how, &stop_signals, &original);
      sigset_t seen;
      auto thread =
          spawn_thread({"", role}, [&seen] { pthread_sigmask(SIG_BLOCK, nullptr, &seen); });
      ASSERT_TRUE(thread);
      thread->join();
      sigset_t creator;
      pthread_sigmask(SIG_SETMASK, &original, &creator);
      bool worker = role == ThreadRole::Task;
      bool creator_blocked = how == SIG_BLOCK;
      for (int signal : STOP_SIGNALS) {
        EXPECT_EQ(sigismember(&seen, signal) == 1, !worker)
            << sigabbrev_np(signal) << " on a new thread";
        EXPECT_EQ(sigismember(&creator, signal) == 1, creator_blocked)
            << sigabbrev_np(signal) << " on the creator";
      }
      EXPECT_EQ(sigismember(&seen, SIGUSR2) == 1, creator_blocked);
    }
  }
}

TEST(Thread, FailedCreationReleasesTheBodyUnrun) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::atomic<bool> ran{false};
  {
    // An absurd stack size makes pthread_create fail without side effects.
    setenv(STACK_SIZE_ENV, "999999999999999", 1);
    prepare_process();
    auto thread = spawn_thread({}, [&ran, t = std::move(token)] { ran = true; });
    unsetenv(STACK_SIZE_ENV);
    EXPECT_FALSE(thread);
    if (!thread) {
      EXPECT_NE(thread.error().code, 0);
    }
  }
  prepare_process();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
}

// The stack overflow report exists in plain builds only: a sanitizer
// runtime owns SIGSEGV and reports the overflow itself, and the program
// rightly leaves a handler it finds in place. So these cases are not built
// there rather than skipped.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Recurses until the stack runs out; the depth check only keeps the
// compiler from proving the recursion endless.
int recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return recurse(depth + 1) + pad[0];
}

TEST(ThreadDeathTest, StackOverflowIsReportedWithTheThreadName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        prepare_process();
        auto thread = spawn_thread({"deep", ThreadRole::Plain}, [] { recurse(0); });
        thread->join();
      },
      "thread 'deep' has overflowed its stack");
}

TEST(ThreadDeathTest, StackOverflowToTheJournalIsFiledAsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        struct stat err {};
        fstat(2, &err);
        std::string stream = std::to_string(err.st_dev) + ":" + std::to_string(err.st_ino);
        setenv(JOURNAL_STREAM_ENV, stream.c_str(), 1);
        prepare_process();
        auto thread = spawn_thread({"deep", ThreadRole::Plain}, [] { recurse(0); });
        thread->join();
      },
      "^<3>thread 'deep' has overflowed its stack\n<3>fatal runtime error: stack overflow\n");
}

// The report goes out in one write, so that no other thread's line can
// land inside it. A SOCK_SEQPACKET socket as standard error keeps the
// boundary of every write: the whole report must be one message.
TEST(ThreadDeathTest, StackOverflowReportIsOneWrite) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pair[1], STDERR_FILENO);
    ::unsetenv(JOURNAL_STREAM_ENV);
    prepare_process();
    auto thread = spawn_thread({"deep", ThreadRole::Plain}, [] { recurse(0); });
    thread->join();
    ::_exit(0);
  }
  ::close(pair[1]);
  std::vector<std::string> messages;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(pair[0], buffer, sizeof buffer, 0)) > 0;)
    messages.emplace_back(buffer, static_cast<std::size_t>(n));
  ::close(pair[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  EXPECT_EQ(messages, std::vector<std::string>{"\nthread 'deep' has overflowed its stack\n"
                                               "fatal runtime error: stack overflow\n"});
}

#endif
}  // namespace
}  // namespace tarn
