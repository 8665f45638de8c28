#pragma once

#include <linux/gpio.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/process/fd.hpp"
#include "platform/process/system_error.hpp"

namespace tarn {

class RegisterBus;

// What the kernel says of a line of a chip: whether some consumer (a
// driver, another program, or this one) has it, and the label that
// consumer gave, which may be empty.
struct LineInfo {
  bool used = false;
  std::string consumer;
};

// Where the GPIO layer meets the machine. It exists so tests can run the
// whole layer against a fixture directory: every path the layer reads or
// opens is taken below `root`, and the calls a plain file cannot answer
// like a device (a refused open when the tests run as root, and the GPIO
// ioctls) go through the functions here. The binary only ever uses
// `real_system()`.
struct System {
  std::string root = "/";
  // open(2) of a device file; the error is the call's errno.
  std::function<std::expected<Fd, SystemError>(const std::string& path, int flags)> open_file;
  // The label the chip behind `chip_fd` reports (GPIO_GET_CHIPINFO_IOCTL).
  std::function<std::expected<std::string, SystemError>(int chip_fd)> chip_label;
  // GPIO_V2_GET_LINE_IOCTL on `chip_fd`; the line descriptor on success.
  std::function<std::expected<Fd, SystemError>(int chip_fd, gpio_v2_line_request& request)>
      request_line;
  // GPIO_V2_GET_LINEINFO_IOCTL for `line` on `chip_fd`.
  std::function<std::expected<LineInfo, SystemError>(int chip_fd, unsigned line)> line_info;
  // GPIO_V2_LINE_SET_CONFIG_IOCTL on a line request's descriptor.
  std::function<std::expected<void, SystemError>(int line_fd, gpio_v2_line_config& config)>
      configure_line;
  // The mapped register window as the layer then reaches it: the window
  // itself in the binary. Tests put a recorder in between, since a write of
  // the value a register already holds leaves no trace in the file behind
  // the window.
  std::function<std::unique_ptr<RegisterBus>(std::unique_ptr<RegisterBus> window)> register_bus;

  // `absolute` ("/dev/gpiomem") as seen below the root.
  std::string path(std::string_view absolute) const;
};

// The machine itself: root "/", open(2), the GPIO ioctls and the window as mapped.
System real_system();

[[nodiscard]] std::expected<Fd, SystemError> open_path(const std::string& path, int flags);
[[nodiscard]] std::expected<std::string, SystemError> read_chip_label(int chip_fd);
[[nodiscard]] std::expected<Fd, SystemError> request_line_events(int chip_fd,
                                                                 gpio_v2_line_request& request);
[[nodiscard]] std::expected<LineInfo, SystemError> read_line_info(int chip_fd, unsigned line);
[[nodiscard]] std::expected<void, SystemError> set_line_config(int line_fd,
                                                               gpio_v2_line_config& config);

}  // namespace tarn
