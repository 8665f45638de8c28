#pragma once

#include <linux/gpio.h>

#include <functional>
#include <memory>

#include "src/run_state.hpp"

namespace tarn {

// Run on the "ctrl-c" thread for every termination signal: stores
// Terminate, whatever the state was.
std::function<void()> termination_callback(std::shared_ptr<AtomicRunState> state);

// Run on the button thread for every debounced falling edge: records the
// first press while Idle and logs what it did.
void on_button_event(AtomicRunState& state, const gpio_v2_line_event& event);

std::function<void(const gpio_v2_line_event&)> button_callback(std::shared_ptr<AtomicRunState> state);

}  // namespace tarn
