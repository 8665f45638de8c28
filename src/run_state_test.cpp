/*
 * Takes AtomicRunState through one run, a race between two threads, shared ownership and words
 * outside the enum. The tests rest on an asymmetry: a press is a compare_exchange from Idle and
 * can lose, while a stop is a plain store that overwrites whatever is there.
 */
#include "src/run_state.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tarn {
namespace {

TEST(RunState, TransitionsOfARun) {
  auto state = AtomicRunState::create(RunState::Idle);
  EXPECT_EQ(state->load(), RunState::Idle);

  auto first = state->compare_exchange(RunState::Idle, RunState::ButtonPressed);
  EXPECT_TRUE(first.exchanged);
  EXPECT_EQ(first.found, RunState::Idle);

  // The word is now 1, not 0, so the same exchange fails, reports what it found and changes
  // nothing.
  auto second = state->compare_exchange(RunState::Idle, RunState::ButtonPressed);
  EXPECT_FALSE(second.exchanged);
  EXPECT_EQ(second.found, RunState::ButtonPressed);
  EXPECT_EQ(state->load(), RunState::ButtonPressed);

  state->store(RunState::Terminate);
  state->store(RunState::Terminate);
  EXPECT_EQ(state->load(), RunState::Terminate);

  // A press after the stop finds 3 instead of 0 and so cannot undo Terminate.
  auto late = state->compare_exchange(RunState::Idle, RunState::ButtonPressed);
  EXPECT_FALSE(late.exchanged);
  EXPECT_EQ(late.found, RunState::Terminate);
  EXPECT_EQ(state->load(), RunState::Terminate);
}

// A press and a stop racing always end in Terminate, in either order.
TEST(RunState, PressRacingStopEndsInTerminate) {
  // With the press first the word goes 0, 1, 3; with the stop first it goes to 3 and the exchange
  // fails. Many rounds give both orders a chance to occur.
  for (int round = 0; round < 2000; ++round) {
    auto state = AtomicRunState::create(RunState::Idle);
    std::thread press([&] { state->compare_exchange(RunState::Idle, RunState::ButtonPressed); });
    std::thread stop([&] { state->store(RunState::Terminate); });
    press.join();
    stop.join();
    ASSERT_EQ(state->load(), RunState::Terminate);
  }
}

TEST(RunState, OutlivesTheCreatorsReference) {
  auto state = AtomicRunState::create(RunState::Idle);
  auto handler_ref = state;
  state.reset();
  handler_ref->store(RunState::Terminate);
  EXPECT_EQ(handler_ref->load(), RunState::Terminate);
  EXPECT_EQ(handler_ref.use_count(), 1);
}

TEST(RunStateDeathTest, NumberOutsideTheEnumIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The smallest and the largest number that decode must reject.
  for (std::uintptr_t bad : {std::uintptr_t{4}, ~std::uintptr_t{0}}) {
    AtomicRunState state(RunState::Idle);
    state.store_raw_for_test(bad);
    EXPECT_EXIT(state.load(), ::testing::ExitedWithCode(101), "\nInvalid enum discriminant\n");
    // The exchange itself fails, as the word is not 0; the fatal error comes from decoding the
    // number it found.
    EXPECT_EXIT(state.compare_exchange(RunState::Idle, RunState::ButtonPressed),
                ::testing::ExitedWithCode(101), "\nInvalid enum discriminant\n");
  }
}

}  // namespace
}  // namespace tarn
