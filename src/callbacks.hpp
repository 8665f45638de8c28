#pragma once

#include <linux/gpio.h>

#include <functional>
#include <memory>

#include "platform/service/notify.hpp"
#include "src/run_state.hpp"

namespace tarn {

// Run on the "ctrl-c" thread for every termination signal: stores
// Terminate, whatever the state was. With a service manager listening it
// first tells it STOPPING=1, once.
std::function<void()> termination_callback(
    std::shared_ptr<AtomicRunState> state,
    std::shared_ptr<const ServiceNotifier> service = nullptr);

// Run on the button thread for every debounced falling edge: records the
// first press while Idle and logs what it did.
void on_button_event(AtomicRunState& state, const gpio_v2_line_event& event);

std::function<void(const gpio_v2_line_event&)> button_callback(
    std::shared_ptr<AtomicRunState> state);

}  // namespace tarn
