#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/gpio/gpio.hpp"

namespace tarn {

// The STATUS= line of the client role, from how the button's set-up went:
// `refusal` is the kernel's answer when it would not give the line,
// `watching` the result of the edge registration.
std::string client_status(const std::optional<LineRefusal>& refusal,
                          const std::expected<void, GpioError>& watching);

// A consumer label as it may be shown on one status line: the kernel takes
// whatever a program puts there, and a line feed would start a new
// notification field, so anything but printable ASCII (and the quote that
// encloses it) becomes '?'.
std::string printable_label(std::string_view label);

}  // namespace tarn
