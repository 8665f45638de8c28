/*
 * Maps GPIO registers into the process, reaching every device file through the given System so
 * that a fixture directory can stand in for the machine. open_window chooses the node and offset
 * for a SoC family, map_file opens and maps it, and the MappedWindow handed back is the sole owner
 * of the mapping until it is moved from or destroyed. A failed open is reported with its path, a
 * failed mmap with the system error alone.
 */
#include "platform/gpio/window.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <chrono>
#include <optional>
#include <utility>

namespace tarn {

// The GPIO block of a BCM2711 sits above 2 GiB.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

constexpr std::size_t BCM_WINDOW_SIZE = 4096;
constexpr int WINDOW_FLAGS = O_RDWR | O_SYNC | O_CLOEXEC;

std::expected<MappedWindow, GpioError> map_file(const System& system, const std::string& path,
                                                std::size_t size, std::uint64_t offset) {
  auto fd = system.open_file(path, WINDOW_FLAGS);
  if (!fd) return std::unexpected(GpioError::open_failed(path, fd.error()));
  // The mapping keeps its own reference to the file, so fd may close on return.
  auto window = MappedWindow::map(fd->get(), size, offset);
  if (!window) return std::unexpected(GpioError::io(window.error()));
  return std::move(*window);
}

}  // namespace

std::expected<MappedWindow, SystemError> MappedWindow::map(int fd, std::size_t size,
                                                           std::uint64_t offset) {
  void* base =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
  // mmap signals failure with MAP_FAILED, not null, which leaves a null base_ free to mean "owns
  // nothing".
  if (base == MAP_FAILED) return std::unexpected(last_system_error());
  return MappedWindow(base, size);
}

MappedWindow::MappedWindow(MappedWindow&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedWindow& MappedWindow::operator=(MappedWindow&& other) noexcept {
  if (this != &other) {
    // Overwriting base_ without this would leak the old mapping; on a self-move it would destroy
    // the window being kept.
    if (base_ != nullptr) ::munmap(base_, size_);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedWindow::~MappedWindow() {
  if (base_ != nullptr) ::munmap(base_, size_);
}

std::uint32_t MappedWindow::read(std::size_t offset) {
  // The offset counts bytes and is not checked: callers keep it 4-byte aligned and at most size_ -
  // 4.
  return *reinterpret_cast<volatile std::uint32_t*>(static_cast<char*>(base_) + offset);
}

void MappedWindow::write(std::size_t offset, std::uint32_t value) {
  *reinterpret_cast<volatile std::uint32_t*>(static_cast<char*>(base_) + offset) = value;
}

void MappedWindow::settle() {
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
  while (std::chrono::steady_clock::now() < until) {
  }
}

std::uint64_t gpio_block_address(SocFamily family) {
  switch (family) {
    case SocFamily::Bcm2835: return 0x20200000;
    case SocFamily::Bcm2836:
    case SocFamily::Bcm2837: return 0x3F200000;
    case SocFamily::Bcm2711: return 0xFE200000;
    case SocFamily::Bcm2712: break;
  }
  // Zero means no known block; open_window returns before asking for Bcm2712.
  return 0;
}

std::expected<MappedWindow, GpioError> open_window(const System& system, SocFamily family) {
  if (family == SocFamily::Bcm2712)
    return map_file(system, system.path("/dev/gpiomem0"), rp1::WINDOW_SIZE, 0);

  // Any failure here, of the open or of the mmap, leads on to /dev/mem.
  auto gpiomem = map_file(system, system.path("/dev/gpiomem"), BCM_WINDOW_SIZE, 0);
  if (gpiomem) return gpiomem;
  auto mem = map_file(system, system.path("/dev/mem"), BCM_WINDOW_SIZE, gpio_block_address(family));
  if (mem) return mem;
  // A refused /dev/gpiomem is what the operator can fix (group membership),
  // so it wins over whatever /dev/mem then said.
  if (gpiomem.error().kind == GpioError::Kind::PermissionDenied) return gpiomem;
  return mem;
}

}  // namespace tarn
