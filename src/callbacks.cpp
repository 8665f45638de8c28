#include "src/callbacks.hpp"

#include "logging/log.hpp"
#include "src/messages.hpp"

namespace tarn {

std::function<void()> termination_callback(std::shared_ptr<AtomicRunState> state,
                                           std::shared_ptr<const ServiceNotifier> service) {
  // STOPPING=1 goes before the store: once Terminate is stored the process
  // may end at any moment, and the manager should hear of the stop from us
  // before it sees the exit. Callback runs are serial, so a plain flag
  // keeps a burst of signals to one message.
  return [state = std::move(state), service = std::move(service), told = false]() mutable {
    if (service && !told) {
      (void)service->send(STOPPING_MESSAGE);
      told = true;
    }
    state->store(RunState::Terminate);
  };
}

void on_button_event(AtomicRunState& state, const gpio_v2_line_event&) {
  // The state changes whether or not the line is logged.
  auto result = state.compare_exchange(RunState::Idle, RunState::ButtonPressed);
  if (result.exchanged)
    TARN_INFO(std::string(BUTTON_PRESS));
  else
    TARN_INFO(std::string(BUTTON_PRESS_IGNORED));
}

std::function<void(const gpio_v2_line_event&)> button_callback(
    std::shared_ptr<AtomicRunState> state) {
  return [state = std::move(state)](const gpio_v2_line_event& event) {
    on_button_event(*state, event);
  };
}

}  // namespace tarn
