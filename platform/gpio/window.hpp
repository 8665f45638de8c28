#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "platform/gpio/error.hpp"
#include "platform/gpio/identify.hpp"
#include "platform/gpio/registers.hpp"
#include "platform/gpio/system.hpp"

namespace tarn {

// A shared mapping of a GPIO register window, unmapped when it goes.
// Accesses are volatile 32-bit loads and stores: the compiler must neither
// merge, split, reorder nor drop them, since each one reaches the hardware.
class MappedWindow final : public RegisterBus {
 public:
  // Maps `size` bytes of `fd` at `offset`; the descriptor may be closed after.
  [[nodiscard]] static std::expected<MappedWindow, SystemError> map(int fd, std::size_t size,
                                                                    std::uint64_t offset);

  MappedWindow(MappedWindow&& other) noexcept;
  MappedWindow& operator=(MappedWindow&& other) noexcept;
  MappedWindow(const MappedWindow&) = delete;
  MappedWindow& operator=(const MappedWindow&) = delete;
  ~MappedWindow() override;

  std::uint32_t read(std::size_t offset) override;
  void write(std::size_t offset, std::uint32_t value) override;
  // About 10 µs, spinning: well above the 150 VPU cycles the pull latch
  // needs, and short enough that sleeping would cost more than it saves.
  void settle() override;

  std::size_t size() const { return size_; }

 private:
  MappedWindow(void* base, std::size_t size) : base_(base), size_(size) {}
  void* base_ = nullptr;
  std::size_t size_ = 0;
};

// Why there is no register window at all: the kernel makes none (its
// window driver exists only in the Raspberry Pi kernels, and only their
// device trees have the node), and on BCM2835-BCM2711 /dev/mem gives none
// either. The line's pull is then left to the kernel's pin controller
// driver.
struct NoWindow {
  std::string window;   // "/dev/gpiomem" or "/dev/gpiomem0", as the operator knows it
  SystemError missing;  // ENOENT (no node), ENODEV or ENXIO (a node without its driver)
  // Why /dev/mem gave none: EACCES or EPERM (refused, at its open or its
  // mapping), ENOENT, ENODEV or ENXIO (absent). None on BCM2712, which
  // has no such fallback.
  std::optional<SystemError> dev_mem;
  friend bool operator==(const NoWindow&, const NoWindow&) = default;
};

using Window = std::variant<MappedWindow, NoWindow>;

// Maps the register window of `family`: /dev/gpiomem (4 KiB, GPFSEL0 at 0)
// falling back to /dev/mem at the SoC's GPIO block on BCM2835-BCM2711, and
// the whole RP1 window of /dev/gpiomem0 on BCM2712. Where the kernel makes
// no window, NoWindow. A window node that exists but is refused is
// PermissionDenied with its path, since the operator can grant it; any
// other failure is Io.
[[nodiscard]] std::expected<Window, GpioError> open_window(const System& system, SocFamily family);

// Physical address of the GPIO block behind /dev/mem.
std::uint64_t gpio_block_address(SocFamily family);

}  // namespace tarn
