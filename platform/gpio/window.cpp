#include "platform/gpio/window.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

namespace tarn {

// The GPIO block of a BCM2711 sits above 2 GiB.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

constexpr std::size_t BCM_WINDOW_SIZE = 4096;
constexpr int WINDOW_FLAGS = O_RDWR | O_SYNC | O_CLOEXEC;

// Why a window file gave no mapping: the error, and whether it came from
// the open or from the mapping.
struct Failure {
  SystemError error;
  bool at_open = true;
};

std::expected<MappedWindow, Failure> map_file(const System& system, const std::string& path,
                                              std::size_t size, std::uint64_t offset) {
  auto fd = system.open_file(path, WINDOW_FLAGS);
  if (!fd) return std::unexpected(Failure{fd.error(), true});
  auto window = MappedWindow::map(fd->get(), size, offset);
  if (!window) return std::unexpected(Failure{window.error(), false});
  return std::move(*window);
}

GpioError as_gpio_error(const std::string& path, const Failure& failure) {
  if (failure.at_open) return GpioError::open_failed(path, failure.error);
  return GpioError::io(failure.error);
}

// No node at that path, or a node whose driver is not there (a node left
// in a static /dev, or made by hand): either way this kernel has no such
// device.
bool absent(const Failure& failure) {
  int code = failure.error.code;
  return failure.at_open && (code == ENOENT || code == ENODEV || code == ENXIO);
}

// /dev/mem refuses at its open (no CAP_SYS_RAWIO, a device policy, kernel
// lockdown) and, with CONFIG_IO_STRICT_DEVMEM as Debian builds its
// kernels, at the mapping of a block a driver has claimed: the kernel's
// own pin controller driver claims the GPIO block, so root gets EPERM there.
bool dev_mem_refused(const Failure& failure) {
  int code = failure.error.code;
  return failure.at_open ? code == EACCES || code == EPERM : code == EPERM;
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

std::expected<Window, GpioError> open_window(const System& system, SocFamily family) {
  if (family == SocFamily::Bcm2712) {
    std::string path = system.path("/dev/gpiomem0");
    auto gpiomem0 = map_file(system, path, rp1::WINDOW_SIZE, 0);
    if (gpiomem0) return Window(std::move(*gpiomem0));
    if (absent(gpiomem0.error()))
      return Window(NoWindow{"/dev/gpiomem0", gpiomem0.error().error, {}});
    return std::unexpected(as_gpio_error(path, gpiomem0.error()));
  }

  std::string gpiomem_path = system.path("/dev/gpiomem");
  auto gpiomem = map_file(system, gpiomem_path, BCM_WINDOW_SIZE, 0);
  if (gpiomem) return Window(std::move(*gpiomem));
  std::string mem_path = system.path("/dev/mem");
  auto mem = map_file(system, mem_path, BCM_WINDOW_SIZE, gpio_block_address(family));
  if (mem) return Window(std::move(*mem));
  // A refused /dev/gpiomem is what the operator can fix (group membership),
  // so it wins over whatever /dev/mem then said.
  GpioError gpiomem_error = as_gpio_error(gpiomem_path, gpiomem.error());
  if (gpiomem_error.kind == GpioError::Kind::PermissionDenied)
    return std::unexpected(gpiomem_error);
  if (absent(gpiomem.error()) && (absent(mem.error()) || dev_mem_refused(mem.error())))
    return Window(NoWindow{"/dev/gpiomem", gpiomem.error().error, mem.error().error});
  return std::unexpected(as_gpio_error(mem_path, mem.error()));
}

}  // namespace tarn
