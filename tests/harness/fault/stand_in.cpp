// The GPIO chip stand-in: answers the chip-information and line-request
// ioctls on a descriptor opened through a redirect from /dev/gpiochip*.
#include <fcntl.h>
#include <linux/gpio.h>
#include <string.h>

#include "tarn_fault.hpp"

namespace tarn_fault {
namespace {

// The last emulated line request, for the exit report.
struct LineRequestSeen {
  bool made = false;
  gpio_v2_line_request request{};
};
LineRequestSeen line_request;

}  // namespace

// Whether `fd` is a stand-in file for a GPIO chip: its target is where a
// redirect from /dev/gpiochip* points.
bool emulated_chip(int fd) {
  if (gpio_line[0] == '\0') return false;
  char link[32] = "/proc/self/fd/";
  Line number;
  number.add_number(fd);
  memcpy(link + 14, number.text, number.size);
  link[14 + number.size] = '\0';
  char target[300];
  long size = syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
  if (size < 0) return false;
  target[size] = '\0';
  for (std::size_t i = 0; i < redirect_count; ++i)
    if (strncmp(redirects[i].from, "/dev/gpiochip", 13) == 0 &&
        strcmp(redirects[i].to, target) == 0)
      return true;
  return false;
}

int emulate_chip_ioctl(unsigned long request, void* arg) {
  if (request == GPIO_GET_CHIPINFO_IOCTL) {
    auto* info = static_cast<gpiochip_info*>(arg);
    memset(info, 0, sizeof *info);
    memcpy(info->name, "gpiochip0", 10);
    memcpy(info->label, chip_label, strnlen(chip_label, sizeof info->label - 1));
    info->lines = 58;
    return 0;
  }
  auto* line = static_cast<gpio_v2_line_request*>(arg);
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, gpio_line, O_RDWR | O_CLOEXEC));
  if (fd < 0) return -1;
  line->fd = fd;
  line_request.request = *line;
  line_request.made = true;
  return 0;
}

void report_line_request(int fd) {
  if (!line_request.made) return;
  const gpio_v2_line_request& r = line_request.request;
  Line line;
  line.add("line offset ");
  line.add_number(r.offsets[0]);
  line.add(" lines ");
  line.add_number(r.num_lines);
  line.add(" flags ");
  line.add_number(static_cast<long>(r.config.flags));
  line.add(" attrs ");
  line.add_number(r.config.num_attrs);
  line.add(" attr ");
  line.add_number(r.config.attrs[0].attr.id);
  line.add(" debounce_us ");
  line.add_number(r.config.attrs[0].attr.debounce_period_us);
  line.add(" mask ");
  line.add_number(static_cast<long>(r.config.attrs[0].mask));
  line.add(" buffer ");
  line.add_number(r.event_buffer_size);
  line.add(" consumer ");
  char consumer[GPIO_MAX_NAME_SIZE + 1] = {};
  memcpy(consumer, r.consumer, strnlen(r.consumer, GPIO_MAX_NAME_SIZE));
  line.add(consumer);
  line.add("\n");
  raw_write(fd, line.text, line.size);
}

}  // namespace tarn_fault
