#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/gpio/system.hpp"

namespace tarn {

// The SoC families whose GPIO block this layer knows. BCM2712 boards reach
// their header pins through the RP1 I/O controller.
enum class SocFamily { Bcm2835, Bcm2836, Bcm2837, Bcm2711, Bcm2712 };

// Identifies the board from what the system reports below `system.root`:
// the device tree's `compatible`, then its `system/linux,revision`, then the
// `Revision` line of /proc/cpuinfo. Never the cpuinfo `Hardware` line: every
// Pi kernel prints BCM2835 (or BCM2708/9) there whatever the SoC. Reads only
// those files; no device is opened.
[[nodiscard]] std::optional<SocFamily> identify_board(const System& system);

// A NUL-separated `compatible` list.
struct Compatible {
  std::optional<SocFamily> soc;  // from a brcm,bcm283x/2711/2712 entry
  bool raspberry_pi = false;     // a raspberrypi,* board entry
};
Compatible parse_compatible(std::string_view list);

// A board revision code: new-style codes (bit 23) carry the processor in
// bits 12-15; old-style codes 0002-0015 are all BCM2835 boards. The
// warranty and overvoltage bits above are ignored.
std::optional<SocFamily> family_from_revision(std::uint32_t code);

// The hexadecimal `Revision` of a /proc/cpuinfo text, if there is one.
std::optional<std::uint32_t> cpuinfo_revision(std::string_view cpuinfo);

}  // namespace tarn
