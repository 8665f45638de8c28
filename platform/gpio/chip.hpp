#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "platform/gpio/error.hpp"
#include "platform/gpio/system.hpp"
#include "platform/process/fd.hpp"

namespace tarn {

// Labels of the chips that drive the header pins: BCM2835-2837 (and early
// Pi 4 kernels), BCM2711, and the RP1 of BCM2712 boards.
bool is_header_chip(std::string_view label);

// Drivers of the pin controllers behind those chips: pinctrl-bcm2835 on
// every BCM2835 to BCM2711 (Pi 1 to 4), pinctrl-rp1 on the Pi 5's RP1.
bool is_header_driver(std::string_view driver);

// One GPIO chip that exists, by its number N (/dev/gpiochipN), and whether
// the driver of the device it belongs to is a header driver.
struct ChipEntry {
  unsigned number = 0;
  bool header_driver = false;
  friend bool operator==(const ChipEntry&, const ChipEntry&) = default;
};

// The chips that exist, in numeric order: the gpiochipN entries of
// /sys/bus/gpio/devices, each with its parent device's driver, or, where
// that directory cannot be read at all, the gpiochipN entries of /dev,
// of which no driver is known. Reads directories and links only; no chip
// is opened.
[[nodiscard]] std::vector<ChipEntry> existing_chips(const System& system);

// Finds the header's chip and opens it, whatever the numbering: kernels
// have put it at gpiochip0, at gpiochip4 above four SoC banks that only
// root may open, and at gpiochip11-15 with no gpiochip0 at all. The chips
// whose driver is a header driver are the candidates, so no other chip is
// ever opened (one that only root may open does not matter). Where no chip
// has such a driver (a stand-in chip such as gpio-sim, whose driver is
// its own, or no sysfs to tell) every existing chip is a candidate. Each
// candidate in numeric order is opened and its label, read with
// GPIO_GET_CHIPINFO_IOCTL, must be a header chip's; the first that is
// wins. A candidate that fails does not end the search. When none wins:
// PermissionDenied with the first refused candidate's path (what the
// operator can grant), else Io with the first other failure (a file that
// is not a GPIO chip answers ENOTTY), else Io(ENOENT).
[[nodiscard]] std::expected<Fd, GpioError> find_chip(const System& system);

}  // namespace tarn
