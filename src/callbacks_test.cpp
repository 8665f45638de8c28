/*
 * Drives the termination and button callbacks directly, without signals or GPIO hardware, and
 * checks the run state each call leaves behind. What leaves the process is checked too: the
 * service manager's side is played by a local datagram socket, and log lines are matched in a
 * death test's child process.
 */
#include "src/callbacks.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>

#include "logging/log.hpp"

namespace tarn {
namespace {

TEST(TerminationCallback, StoresTerminateWhateverTheState) {
  for (RunState from :
       {RunState::Idle, RunState::ButtonPressed, RunState::Reserved, RunState::Terminate}) {
    auto state = AtomicRunState::create(from);
    auto callback = termination_callback(state);
    // One reference is the test's and the other the callback's, which keeps the state alive for as
    // long as the callback exists.
    EXPECT_EQ(state.use_count(), 2);
    callback();
    EXPECT_EQ(state->load(), RunState::Terminate);
  }
}

// A burst of signals tells the service manager once.
TEST(TerminationCallback, TellsTheServiceManagerOnce) {
  // The process id in the name keeps test processes running at the same time from binding the same
  // address.
  std::string name = "@tarn-callbacks-" + std::to_string(getpid());
  auto address = parse_notify_socket(name.c_str());
  Fd listener(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(
      bind(listener.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length),
      0);
  auto notifier = ServiceNotifier::open(*address, std::nullopt);
  ASSERT_TRUE(notifier);
  auto state = AtomicRunState::create(RunState::Idle);
  auto callback =
      termination_callback(state, std::make_shared<const ServiceNotifier>(std::move(*notifier)));
  for (int i = 0; i < 3; ++i) callback();
  EXPECT_EQ(state->load(), RunState::Terminate);
  char buffer[64];
  ssize_t n = recv(listener.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "STOPPING=1");
  // The socket keeps datagrams apart, so a repeated message would still be queued here. With
  // MSG_DONTWAIT an empty queue gives -1 instead of blocking.
  EXPECT_LT(recv(listener.get(), buffer, sizeof buffer, MSG_DONTWAIT), 0) << "a second message";
}

// With Info suppressed (no logger installed) the state changes all the same.
TEST(ButtonCallback, RecordsTheFirstPressOnly) {
  ASSERT_FALSE(log_enabled(LogLevel::Info));
  gpio_v2_line_event event{};
  auto state = AtomicRunState::create(RunState::Idle);
  auto callback = button_callback(state);
  callback(event);
  EXPECT_EQ(state->load(), RunState::ButtonPressed);
  callback(event);
  EXPECT_EQ(state->load(), RunState::ButtonPressed);
  state->store(RunState::Terminate);
  callback(event);
  EXPECT_EQ(state->load(), RunState::Terminate);
  // The exchange succeeds only from Idle, so a press leaves Reserved as it was, just like
  // Terminate above.
  auto reserved = AtomicRunState::create(RunState::Reserved);
  on_button_event(*reserved, event);
  EXPECT_EQ(reserved->load(), RunState::Reserved);
}

// The death test matches stderr only, hence stdout is pointed at it first. Three presses meet
// Idle, ButtonPressed and Terminate in turn, giving one accepted line and two ignored ones.
TEST(ButtonCallbackDeathTest, LinesSayWhatHappened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Flush what gtest buffered, or an exit that flushes stdio would
        // put it after the lines checked here.
        std::fflush(stdout);
        dup2(2, 1);
        logging_init(false);
        gpio_v2_line_event event{};
        auto state = AtomicRunState::create(RunState::Idle);
        on_button_event(*state, event);
        on_button_event(*state, event);
        state->store(RunState::Terminate);
        on_button_event(*state, event);
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[INFO\\]\x1b\\[0m button press!\n[^\n]*\\[INFO\\]\x1b\\[0m button press ignored!\n"
      "[^\n]*\\[INFO\\]\x1b\\[0m button press ignored!\n$");
}

}  // namespace
}  // namespace tarn
