/* Small jobs in the emulated boards' guest that busybox cannot do there:
 *
 *   guest-tool settime SECONDS        set the clock to SECONDS since the epoch
 *   guest-tool runas UID GID PROG ARG...
 *                                     drop every privilege, then exec PROG
 *   guest-tool hold LABEL LINE [pull-down]
 *                                     another program holding a line: requests
 *                                     LINE of the chip labelled LABEL as an
 *                                     input (with a pull-down), says so on
 *                                     stdout, and keeps it until killed
 *   guest-tool gpio4 WINDOW PENDING BIT low|high|bounce
 *                                     the Pi 5's button: GPIO 4's input level
 *                                     in the RP1 window at physical address
 *                                     WINDOW, then an interrupt through the
 *                                     driver's own path (bank 0's PCIE_INTS,
 *                                     then BIT of the GIC's set-pending
 *                                     register at PENDING); "bounce" goes low
 *                                     and high again back to back, and says
 *                                     how long the line was low
 *   getconf PAGESIZE                  (through a link named getconf) the page
 *                                     size the C library sees
 *
 * Built static for each board; on the 32-bit boards with a 64-bit time_t,
 * since busybox's own date there cannot set a time past January 2038. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <linux/gpio.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

_Static_assert(sizeof(time_t) == 8, "a clock past 2038 needs a 64-bit time_t");

static int usage(void) {
  fputs(
      "usage: guest-tool settime SECONDS | runas UID GID PROG [ARG...] | hold LABEL LINE "
      "[pull-down] | gpio4 WINDOW PENDING BIT low|high|bounce\n",
      stderr);
  return 2;
}

/* the chip by its label: the numbers depend on probe order */
static int open_chip(const char* label) {
  glob_t chips;
  int found = -1;
  if (glob("/dev/gpiochip*", 0, NULL, &chips) != 0) return -1;
  for (size_t i = 0; i < chips.gl_pathc && found < 0; i++) {
    struct gpiochip_info info;
    int fd = open(chips.gl_pathv[i], O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    if (ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0 && strcmp(info.label, label) == 0)
      found = fd;
    else
      close(fd);
  }
  globfree(&chips);
  return found;
}

static int hold(const char* label, unsigned line, int pull_down) {
  struct gpio_v2_line_request request;
  int chip = open_chip(label);
  if (chip < 0) {
    fprintf(stderr, "hold: no GPIO chip labelled %s\n", label);
    return 1;
  }
  memset(&request, 0, sizeof request);
  request.offsets[0] = line;
  request.num_lines = 1;
  strcpy(request.consumer, "holder");
  request.config.flags =
      GPIO_V2_LINE_FLAG_INPUT | (pull_down ? GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN : 0);
  if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request) != 0) {
    perror("hold: GPIO_V2_GET_LINE_IOCTL");
    return 1;
  }
  printf("holding line %u of %s as an input%s\n", line, label,
         pull_down ? " with a pull-down" : "");
  fflush(stdout);
  for (;;) pause(); /* the request goes with the process */
}

/* RP1 registers, as offsets in the window: IO_BANK0 at 0, SYS_RIO0 at 0x10000 */
enum {
  BANK0_PCIE_INTS = 0x124,
  RIO0_NOSYNC_IN = 0x10008,
  RIO0_SYNC_IN = 0x1000c,
  WINDOW_MAPPED = 0x20000,
};

static volatile uint32_t* map_phys(int mem, uint64_t address, size_t length) {
  uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  uint64_t base = address & ~(page - 1);
  void* p =
      mmap(NULL, length + (address - base), PROT_READ | PROT_WRITE, MAP_SHARED, mem, (off_t)base);
  if (p == MAP_FAILED) return NULL;
  return (volatile uint32_t*)((char*)p + (address - base));
}

static void set_level(volatile uint32_t* window, int high) {
  volatile uint32_t* regs[] = {&window[RIO0_NOSYNC_IN / 4], &window[RIO0_SYNC_IN / 4]};
  for (size_t i = 0; i < sizeof regs / sizeof regs[0]; i++)
    *regs[i] = high ? (*regs[i] | 1u << 4) : (*regs[i] & ~(1u << 4));
}

static long since_us(const struct timespec* t0) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (t.tv_sec - t0->tv_sec) * 1000000L + (t.tv_nsec - t0->tv_nsec) / 1000;
}

/* The RP1's interrupt handler reads which lines of the bank are pending
 * from PCIE_INTS, and the line's value from SYS_RIO: both are set before
 * the bank's interrupt is made pending, and the status is cleared once the
 * handler has long run. */
static int gpio4(uint64_t window_at, uint64_t pending_at, unsigned bit, const char* what) {
  int bounce = strcmp(what, "bounce") == 0;
  if (!bounce && strcmp(what, "low") != 0 && strcmp(what, "high") != 0) return usage();
  int mem = open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
  if (mem < 0) {
    perror("gpio4: /dev/mem");
    return 1;
  }
  volatile uint32_t* window = map_phys(mem, window_at, WINDOW_MAPPED);
  volatile uint32_t* pending = map_phys(mem, pending_at, 4);
  if (!window || !pending) {
    perror("gpio4: mmap");
    return 1;
  }
  struct timespec t0;
  set_level(window, strcmp(what, "high") == 0);
  clock_gettime(CLOCK_MONOTONIC, &t0);
  window[BANK0_PCIE_INTS / 4] = 1u << 4;
  *pending = 1u << bit;
  if (bounce) {
    set_level(window, 1);
    printf("bounce: GPIO 4 low for %ld us\n", since_us(&t0));
  }
  usleep(20000);
  window[BANK0_PCIE_INTS / 4] = 0;
  return 0;
}

int main(int argc, char** argv) {
  const char* self = strrchr(argv[0], '/');
  if (strcmp(self ? self + 1 : argv[0], "getconf") == 0) {
    if (argc != 2 || strcmp(argv[1], "PAGESIZE") != 0) return usage();
    printf("%ld\n", sysconf(_SC_PAGESIZE));
    return 0;
  }
  if (argc == 6 && strcmp(argv[1], "gpio4") == 0)
    return gpio4(strtoull(argv[2], NULL, 0), strtoull(argv[3], NULL, 0),
                 (unsigned)strtoul(argv[4], NULL, 0), argv[5]);
  if (argc == 3 && strcmp(argv[1], "settime") == 0) {
    struct timespec now = {.tv_sec = (time_t)strtoll(argv[2], NULL, 10)};
    if (clock_settime(CLOCK_REALTIME, &now) != 0) {
      perror("clock_settime");
      return 1;
    }
    return 0;
  }
  if (argc >= 5 && strcmp(argv[1], "runas") == 0) {
    uid_t uid = (uid_t)strtoul(argv[2], NULL, 10);
    gid_t gid = (gid_t)strtoul(argv[3], NULL, 10);
    /* groups first: after setuid there is no right left to drop them */
    if (setgroups(0, NULL) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
      perror("runas");
      return 1;
    }
    execv(argv[4], argv + 4);
    perror(argv[4]);
    return 127;
  }
  if ((argc == 4 || (argc == 5 && strcmp(argv[4], "pull-down") == 0)) &&
      strcmp(argv[1], "hold") == 0)
    return hold(argv[2], (unsigned)strtoul(argv[3], NULL, 10), argc == 5);
  return usage();
}
