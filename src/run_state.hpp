#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>

namespace tarn {

enum class RunState : std::uintptr_t { Idle = 0, ButtonPressed = 1, Reserved = 2, Terminate = 3 };

inline constexpr const char* INVALID_DISCRIMINANT = "Invalid enum discriminant";

// The one state shared between threads, held through std::shared_ptr: one
// lock-free word whose stored number is always 0 to 3.
class AtomicRunState {
 public:
  explicit AtomicRunState(RunState initial) : word_(static_cast<std::uintptr_t>(initial)) {}

  static std::shared_ptr<AtomicRunState> create(RunState initial) {
    return std::make_shared<AtomicRunState>(initial);
  }

  RunState load(std::source_location where = std::source_location::current()) const;
  void store(RunState value);

  struct Exchange {
    bool exchanged;
    RunState found;
  };
  Exchange compare_exchange(RunState expected, RunState desired,
                            std::source_location where = std::source_location::current());

  // Writes a raw number, bypassing the encoding. Only tests use it, to check
  // that a word outside 0 to 3 is caught.
  void store_raw_for_test(std::uintptr_t number) { word_.store(number, std::memory_order_seq_cst); }

 private:
  std::atomic<std::uintptr_t> word_;
};

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);

}  // namespace tarn
