#pragma once

#include <expected>
#include <string_view>

#include "platform/gpio/error.hpp"
#include "platform/gpio/system.hpp"
#include "platform/process/fd.hpp"

namespace tarn {

// Labels of the chips that drive the header pins: BCM2835-2837 (and early
// Pi 4 kernels), BCM2711, and the RP1 of BCM2712 boards.
bool is_header_chip(std::string_view label);

// Opens /dev/gpiochip0, 1, 2 ... and keeps the first whose label is a
// header chip's; the others are closed. The numbers are not fixed across
// kernels (a Pi 5 has had the RP1 at gpiochip4 and at gpiochip0), hence the
// search. On every kernel seen so far the header chip comes before the
// first gap in the numbering, so a missing node ends the search, with
// Io(ENOENT). A refused node
// is PermissionDenied; a node whose label cannot be read is Io with that
// error (a file that is not a GPIO chip answers ENOTTY).
[[nodiscard]] std::expected<Fd, GpioError> find_chip(const System& system);

inline constexpr int MAX_CHIP_NUMBER = 255;

}  // namespace tarn
