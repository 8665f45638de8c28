#include "src/callbacks.hpp"

#include "logging/log.hpp"
#include "src/messages.hpp"

namespace tarn {

std::function<void()> termination_callback(std::shared_ptr<AtomicRunState> state) {
  return [state = std::move(state)] { state->store(RunState::Terminate); };
}

void on_button_event(AtomicRunState& state, const gpio_v2_line_event&) {
  // The state changes whether or not the line is logged.
  auto result = state.compare_exchange(RunState::Idle, RunState::ButtonPressed);
  if (result.exchanged)
    TARN_INFO(std::string(BUTTON_PRESS));
  else
    TARN_INFO(std::string(BUTTON_PRESS_IGNORED));
}

std::function<void(const gpio_v2_line_event&)> button_callback(std::shared_ptr<AtomicRunState> state) {
  return [state = std::move(state)](const gpio_v2_line_event& event) { on_button_event(*state, event); };
}

}  // namespace tarn
