/*
 * Converts between RunState and the atomic word that holds it. Numbers read back, by load or by
 * compare_exchange, pass through decode, which rejects anything above 3 before the cast.
 */
#include "src/run_state.hpp"

#include "platform/process/fatal.hpp"

namespace tarn {
namespace {

RunState decode(std::uintptr_t number, std::source_location where) {
  if (number > 3) fatal(INVALID_DISCRIMINANT, where);
  return static_cast<RunState>(number);
}

}  // namespace

RunState AtomicRunState::load(std::source_location where) const {
  return decode(word_.load(std::memory_order_acquire), where);
}

void AtomicRunState::store(RunState value) {
  word_.store(static_cast<std::uintptr_t>(value), std::memory_order_seq_cst);
}

AtomicRunState::Exchange AtomicRunState::compare_exchange(RunState expected, RunState desired,
                                                          std::source_location where) {
  auto found = static_cast<std::uintptr_t>(expected);
  bool exchanged = word_.compare_exchange_strong(found, static_cast<std::uintptr_t>(desired),
                                                 std::memory_order_seq_cst);
  // After a success found still equals expected; after a failure the exchange has overwritten it
  // with the current word, which may be out of range.
  return {exchanged, decode(found, where)};
}

}  // namespace tarn
