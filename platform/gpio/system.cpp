/*
 * Supplies the kernel side of the GPIO layer: building paths, opening files and issuing the GPIO
 * character device's ioctls. Each is a function that real_system places in a System, so code that
 * takes a System can run on other functions instead. Label, line info and line requests go through
 * the chip's descriptor, while later configuration goes through the one a line request returns.
 * Failed calls come back as SystemError values.
 */
#include "platform/gpio/system.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/gpio/registers.hpp"

namespace tarn {

// The uAPI layout this code was written against; a header that disagrees
// would make the kernel read garbage.
static_assert(sizeof(gpiochip_info) == 68);
static_assert(sizeof(gpio_v2_line_request) == 592);
static_assert(sizeof(gpio_v2_line_event) == 48);
static_assert(sizeof(gpio_v2_line_info) == 256);
static_assert(sizeof(gpio_v2_line_config) == 272);
// An ioctl number carries its struct's size in bits 16-29, which ties these to the sizes above:
// 0x44 here is 68.
static_assert(GPIO_GET_CHIPINFO_IOCTL == 0x8044B401);
static_assert(GPIO_V2_GET_LINE_IOCTL == 0xC250B407);
static_assert(GPIO_V2_GET_LINEINFO_IOCTL == 0xC100B405);
static_assert(GPIO_V2_LINE_SET_CONFIG_IOCTL == 0xC110B40D);

// Nothing is inserted between the parts, so absolute must begin with a slash. A root of "/"
// shrinks to nothing and leaves the path unchanged.
std::string System::path(std::string_view absolute) const {
  std::string_view base = root;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(absolute);
}

std::expected<Fd, SystemError> open_path(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_system_error());
  return Fd(fd);
}

std::expected<std::string, SystemError> read_chip_label(int chip_fd) {
  gpiochip_info info{};
  if (::ioctl(chip_fd, GPIO_GET_CHIPINFO_IOCTL, &info) < 0)
    return std::unexpected(last_system_error());
  // A label that fills its field may have no NUL, so the scan stops at the field's size.
  return std::string(info.label, ::strnlen(info.label, sizeof info.label));
}

std::expected<Fd, SystemError> request_line_events(int chip_fd, gpio_v2_line_request& request) {
  if (::ioctl(chip_fd, GPIO_V2_GET_LINE_IOCTL, &request) < 0)
    return std::unexpected(last_system_error());
  // The kernel never hands out 0 here (it is stdin, which start-up keeps
  // open), so a non-positive number means the request did not happen.
  if (request.fd <= 0) return std::unexpected(SystemError{EBADF});
  return Fd(request.fd);
}

std::expected<LineInfo, SystemError> read_line_info(int chip_fd, unsigned line) {
  gpio_v2_line_info info;
  std::memset(&info, 0, sizeof info);  // the kernel rejects non-zero padding
  info.offset = line;
  if (::ioctl(chip_fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) < 0)
    return std::unexpected(last_system_error());
  return LineInfo{(info.flags & GPIO_V2_LINE_FLAG_USED) != 0,
                  std::string(info.consumer, ::strnlen(info.consumer, sizeof info.consumer))};
}

// line_fd is the descriptor from request_line_events, not the chip's.
std::expected<void, SystemError> set_line_config(int line_fd, gpio_v2_line_config& config) {
  if (::ioctl(line_fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) < 0)
    return std::unexpected(last_system_error());
  return {};
}

System real_system() {
  // The values are positional and must keep the order of System's members. The lambda returns the
  // window as it came, with no other bus around it.
  return System{"/",
                open_path,
                read_chip_label,
                request_line_events,
                read_line_info,
                set_line_config,
                [](std::unique_ptr<RegisterBus> window) { return window; }};
}

}  // namespace tarn
