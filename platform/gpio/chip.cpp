/*
 * Walks the numbered GPIO device nodes upward from 0, opening each and comparing its label. A
 * match hands its open descriptor to the caller, while a failed open or label read ends the walk.
 */
#include "platform/gpio/chip.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace tarn {

bool is_header_chip(std::string_view label) {
  return label == "pinctrl-bcm2835" || label == "pinctrl-bcm2711" || label == "pinctrl-rp1";
}

std::expected<Fd, GpioError> find_chip(const System& system) {
  for (int number = 0; number <= MAX_CHIP_NUMBER; ++number) {
    std::string path = system.path("/dev/gpiochip" + std::to_string(number));
    auto chip = system.open_file(path, O_RDWR | O_CLOEXEC);
    if (!chip) return std::unexpected(GpioError::open_failed(path, chip.error()));
    auto label = system.chip_label(chip->get());
    if (!label) return std::unexpected(GpioError::io(label.error()));
    if (is_header_chip(*label)) return std::move(*chip);
  }
  // Reached when all 256 nodes opened and none matched; callers see the same ENOENT as for a gap.
  return std::unexpected(GpioError::io(SystemError{ENOENT}));
}

}  // namespace tarn
