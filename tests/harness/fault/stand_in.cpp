// The GPIO chip stand-in: answers the chip-information, line-information
// and line-request ioctls on a descriptor opened through a redirect from
// /dev/gpiochip*, and the configuration of the line descriptor it hands out.
#include <fcntl.h>
#include <linux/gpio.h>
#include <string.h>

#include "tarn_fault.hpp"

namespace tarn_fault {
namespace {

// The last emulated line request and configuration, for the exit report.
struct LineRequestSeen {
  bool made = false;
  gpio_v2_line_request request{};
  // Kept apart from `made`, since a line can be requested without being configured again
  // afterwards.
  bool configured = false;
  gpio_v2_line_config config{};
};
LineRequestSeen line_request;

// Whether `fd` is open on `path`.
bool opened_on(int fd, const char* path) {
  // The prefix is 14 characters long, so the digits go in at index 14: descriptor 7 gives
  // "/proc/self/fd/7".
  char link[32] = "/proc/self/fd/";
  Line number;
  number.add_number(fd);
  memcpy(link + 14, number.text, number.size);
  link[14 + number.size] = '\0';
  char target[300];
  long size = syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
  if (size < 0) return false;
  target[size] = '\0';
  // The kernel reports an absolute path with symbolic links resolved, so `path` must be spelled
  // that way to match.
  return strcmp(path, target) == 0;
}

// Prints attribute slot 0 whatever num_attrs says; further slots are not shown.
void add_config(Line& line, const gpio_v2_line_config& config) {
  line.add(" flags ");
  line.add_number(static_cast<long>(config.flags));
  line.add(" attrs ");
  line.add_number(config.num_attrs);
  line.add(" attr ");
  line.add_number(config.attrs[0].attr.id);
  line.add(" debounce_us ");
  line.add_number(config.attrs[0].attr.debounce_period_us);
  line.add(" mask ");
  line.add_number(static_cast<long>(config.attrs[0].mask));
}

}  // namespace

// Whether `fd` is a stand-in file for a GPIO chip: its target is where a
// redirect from /dev/gpiochip* points.
bool emulated_chip(int fd) {
  if (gpio_line[0] == '\0') return false;
  for (std::size_t i = 0; i < redirect_count; ++i)
    if (strncmp(redirects[i].from, "/dev/gpiochip", 13) == 0 && opened_on(fd, redirects[i].to))
      return true;
  return false;
}

bool emulated_line(int fd) { return gpio_line[0] != '\0' && opened_on(fd, gpio_line); }

// Returns 0, or -1 with errno set, as ioctl does. Any request other than the two information ones
// is handled as a line request, so `arg` must then point to a gpio_v2_line_request.
int emulate_chip_ioctl(unsigned long request, void* arg) {
  if (request == GPIO_GET_CHIPINFO_IOCTL) {
    auto* info = static_cast<gpiochip_info*>(arg);
    memset(info, 0, sizeof *info);
    memcpy(info->name, "gpiochip0", 10);
    // At most 31 characters are copied into the zeroed label, which leaves a terminator.
    memcpy(info->label, chip_label, strnlen(chip_label, sizeof info->label - 1));
    info->lines = 58;
    return 0;
  }
  if (request == GPIO_V2_GET_LINEINFO_IOCTL) {
    auto* info = static_cast<gpio_v2_line_info*>(arg);
    // The offset is the caller's input in the same struct that is cleared next, so it has to be
    // saved first.
    unsigned offset = info->offset;
    memset(info, 0, sizeof *info);
    info->offset = offset;
    info->flags = GPIO_V2_LINE_FLAG_INPUT;
    if (line_holder[0] != '\0') {
      info->flags |= GPIO_V2_LINE_FLAG_USED;
      memcpy(info->consumer, line_holder, strnlen(line_holder, sizeof info->consumer - 1));
    }
    return 0;
  }
  // Refused before anything is opened, so a held line leaves no descriptor behind.
  if (line_holder[0] != '\0') {
    errno = EBUSY;
    return -1;
  }
  auto* line = static_cast<gpio_v2_line_request*>(arg);
  // The raw call keeps this open from being counted by the rules. On Linux, opening a FIFO
  // read-write does not wait for another end.
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, gpio_line, O_RDWR | O_CLOEXEC));
  if (fd < 0) return -1;
  // From here the descriptor belongs to the caller. The copy below is taken by value, so the
  // report does not depend on the caller's struct; a later request replaces it.
  line->fd = fd;
  line_request.request = *line;
  line_request.made = true;
  return 0;
}

// The request number is ignored: `arg` is read as a gpio_v2_line_config whatever was asked.
int emulate_line_ioctl(unsigned long, void* arg) {
  line_request.config = *static_cast<gpio_v2_line_config*>(arg);
  line_request.configured = true;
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
  add_config(line, r.config);
  line.add(" buffer ");
  line.add_number(r.event_buffer_size);
  line.add(" consumer ");
  // One byte longer than the field and zeroed, so a name that fills the whole field still ends in
  // a terminator.
  char consumer[GPIO_MAX_NAME_SIZE + 1] = {};
  memcpy(consumer, r.consumer, strnlen(r.consumer, GPIO_MAX_NAME_SIZE));
  line.add(consumer);
  line.add("\n");
  raw_write(fd, line.text, line.size);
  // The second line appears only if a configuration was set on the line descriptor after the
  // request.
  if (!line_request.configured) return;
  Line config;
  config.add("line config");
  add_config(config, line_request.config);
  config.add("\n");
  raw_write(fd, config.text, config.size);
}

}  // namespace tarn_fault
