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
 *
 * Built static for each board; on the 32-bit boards with a 64-bit time_t,
 * since busybox's own date there cannot set a time past January 2038. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <linux/gpio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

_Static_assert(sizeof(time_t) == 8, "a clock past 2038 needs a 64-bit time_t");

static int usage(void) {
  fputs(
      "usage: guest-tool settime SECONDS | runas UID GID PROG [ARG...] | hold LABEL LINE "
      "[pull-down]\n",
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

int main(int argc, char** argv) {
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
