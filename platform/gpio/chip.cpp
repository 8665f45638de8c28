#include "platform/gpio/chip.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>

namespace tarn {
namespace {

constexpr std::string_view CHIP_PREFIX = "gpiochip";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The directory `absolute` below the root, opened through the seam so a
// stand-in root (or a redirect of the real binary's opens) sees it too.
Dir open_dir(const System& system, std::string_view absolute) {
  auto fd = system.open_file(system.path(absolute), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return nullptr;
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return nullptr;  // `fd` still owns the descriptor and closes it
  (void)fd->release();                 // the DIR owns it now
  return Dir(dir);
}

// N of a "gpiochipN" name, as the kernel writes numbers: decimal, no sign,
// no leading zero. Anything else is some other entry.
std::optional<unsigned> chip_number(std::string_view name) {
  if (!name.starts_with(CHIP_PREFIX)) return std::nullopt;
  std::string_view digits = name.substr(CHIP_PREFIX.size());
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  unsigned number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::vector<unsigned> chip_numbers(DIR* dir) {
  std::vector<unsigned> numbers;
  while (dirent* entry = ::readdir(dir)) {
    if (auto number = chip_number(entry->d_name)) numbers.push_back(*number);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The name of the driver bound to the device the chip belongs to. sysfs
// links /sys/bus/gpio/devices/gpiochipN to the chip's device, which sits
// below the pin controller's device; the kernel resolves ".." after
// following that link, so "gpiochipN/../driver" is the controller's own
// driver link, and its last component the driver's name. Empty when the
// device has no driver.
std::string driver_of(int devices_fd, unsigned number) {
  std::string link = std::string(CHIP_PREFIX) + std::to_string(number) + "/../driver";
  char target[512];
  ssize_t size = ::readlinkat(devices_fd, link.c_str(), target, sizeof target);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof target) return {};
  std::string_view path(target, static_cast<std::size_t>(size));
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

bool is_header_chip(std::string_view label) {
  return label == "pinctrl-bcm2835" || label == "pinctrl-bcm2711" || label == "pinctrl-rp1";
}

bool is_header_driver(std::string_view driver) {
  return driver == "pinctrl-bcm2835" || driver == "pinctrl-rp1";
}

std::vector<ChipEntry> existing_chips(const System& system) {
  std::vector<ChipEntry> chips;
  if (Dir devices = open_dir(system, "/sys/bus/gpio/devices")) {
    for (unsigned number : chip_numbers(devices.get()))
      chips.push_back({number, is_header_driver(driver_of(::dirfd(devices.get()), number))});
    return chips;
  }
  // No sysfs to read (or none mounted): the nodes are all there is to go by.
  if (Dir dev = open_dir(system, "/dev")) {
    for (unsigned number : chip_numbers(dev.get())) chips.push_back({number, false});
  }
  return chips;
}

std::expected<Fd, GpioError> find_chip(const System& system) {
  std::vector<ChipEntry> chips = existing_chips(system);
  // Our own stand-ins (gpio-sim in the emulated guests) and kernels that
  // give no sysfs have no header driver to go by; there the label alone
  // decides, and every chip has to be opened to read it, as before there
  // was a driver to ask.
  bool by_driver = std::any_of(chips.begin(), chips.end(),
                               [](const ChipEntry& chip) { return chip.header_driver; });
  std::optional<std::string> refused;
  std::optional<SystemError> failed;
  for (const ChipEntry& entry : chips) {
    if (by_driver && !entry.header_driver) continue;
    std::string path = system.path("/dev/gpiochip" + std::to_string(entry.number));
    auto chip = system.open_file(path, O_RDWR | O_CLOEXEC);
    if (!chip) {
      GpioError error = GpioError::open_failed(path, chip.error());
      if (error.kind == GpioError::Kind::PermissionDenied) {
        if (!refused) refused = std::move(path);
      } else if (!failed) {
        failed = chip.error();
      }
      continue;
    }
    auto label = system.chip_label(chip->get());
    if (!label) {
      if (!failed) failed = label.error();
      continue;
    }
    if (is_header_chip(*label)) return std::move(*chip);
  }
  if (refused) return std::unexpected(GpioError::permission_denied(std::move(*refused)));
  if (failed) return std::unexpected(GpioError::io(*failed));
  return std::unexpected(GpioError::io(SystemError{ENOENT}));
}

}  // namespace tarn
