/*
 * probe.c - the guest's helper for the hardware-in-the-loop scenarios.
 *
 * A second, independent user of the GPIO character device next to
 * tarn_pivot (it finds the chip by label and requests line 4 the same way,
 * INPUT|EDGE_FALLING with a 5000 us debounce), plus the small tools busybox
 * lacks: timed writes to gpio-sim's pull attribute, 32-bit register-file
 * access, and a launcher that resets signal dispositions and drops root.
 *
 *   probe find                  print the chip whose label is a Raspberry Pi one
 *   probe watch                 hold line 4, print each event, stop on SIGINT/SIGTERM
 *   probe request               request line 4 once; exit 0 ok, 2 EBUSY, 1 other
 *   probe info                  print line 4's kernel view (used, consumer, flags, debounce)
 *   probe drive FILE V:US...    write each value V to FILE, then sleep US microseconds
 *   probe train FILE N DOWN UP  N presses: pull-down held DOWN us, pull-up held UP us;
 *                               reports the holds, and how many ended late
 *   probe fill FILE BYTES       make FILE a register image of mixed, non-zero words
 *   probe peek FILE OFF         print the 32-bit word at byte offset OFF as 0x%08x
 *   probe poke FILE OFF VALUE   write the 32-bit word VALUE at byte offset OFF
 *   probe wdiff A B             print "OFF OLD NEW" for every word that differs
 *   probe run [UID:GID] CMD...  exec CMD with default signal actions, as UID:GID
 *   probe notify PATH [FILE]    a service manager's notification socket at PATH: print
 *                               each message; with FILE (a pull attribute), press the
 *                               button the moment a READY=1 arrives; stop on SIGINT/SIGTERM
 *
 * Output lines are "KEY field=value ..." so the scenarios can grep them.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/gpio.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define LINE 4
#define DEBOUNCE_US 5000

static const char* const labels[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

static uint64_t now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

/* The first /dev/gpiochipN whose label is exactly a Raspberry Pi one. */
static int open_chip(struct gpiochip_info* info, char* path, size_t len) {
  for (int n = 0; n < 256; n++) {
    snprintf(path, len, "/dev/gpiochip%d", n);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    memset(info, 0, sizeof(*info));
    if (ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, info) == 0)
      for (size_t i = 0; i < sizeof(labels) / sizeof(labels[0]); i++)
        if (strcmp(info->label, labels[i]) == 0) return fd;
    close(fd);
  }
  return -1;
}

static int chip_or_die(void) {
  struct gpiochip_info info;
  char path[64];
  int fd = open_chip(&info, path, sizeof(path));

  if (fd < 0) {
    printf("CHIP none\n");
    exit(1);
  }
  printf("CHIP path=%s name=%s label=%s lines=%u\n", path, info.name, info.label, info.lines);
  return fd;
}

/* The request tarn_pivot makes; the whole struct must be zeroed, since the
 * kernel rejects non-zero bytes in unused attribute slots and padding. */
static int request_line(int chip) {
  struct gpio_v2_line_request req;

  memset(&req, 0, sizeof(req));
  req.offsets[0] = LINE;
  req.num_lines = 1;
  strcpy(req.consumer, "probe");
  req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING;
  req.config.num_attrs = 1;
  req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
  req.config.attrs[0].attr.debounce_period_us = DEBOUNCE_US;
  req.config.attrs[0].mask = 1; /* bit 0 = offsets[0] */
  req.event_buffer_size = 1024;
  if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req) < 0) return -1;
  return req.fd;
}

static int stop_fd = -1;

static void on_signal(int sig) {
  uint64_t one = 1;
  (void)sig;
  if (write(stop_fd, &one, sizeof(one)) < 0) { /* nothing to do */
  }
}

/* An epoll set over `fd` and the stop eventfd, which SIGINT and SIGTERM
 * poke: the handler only writes, the caller's loop does the exit. */
static int wait_set(int fd) {
  stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  ev.data.fd = stop_fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd, &ev);
  return ep;
}

static int cmd_watch(void) {
  int chip = chip_or_die();
  int line = request_line(chip);
  if (line < 0) {
    printf("WATCH request-failed errno=%s\n", strerrorname_np(errno));
    return 1;
  }
  close(chip);

  int ep = wait_set(line);
  printf("READY pid=%d\n", getpid());

  unsigned count = 0;
  for (;;) {
    struct epoll_event got[2];
    int n = epoll_wait(ep, got, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; i++) {
      if (got[i].data.fd == stop_fd) {
        printf("STOPPED events=%u\n", count);
        return 0;
      }
      struct gpio_v2_line_event evs[16];
      ssize_t r = read(line, evs, sizeof(evs));
      if (r < 0 || r % (ssize_t)sizeof(evs[0]) != 0) {
        printf("READ-ERROR r=%zd errno=%d\n", r, errno);
        return 1;
      }
      for (ssize_t k = 0; k < r / (ssize_t)sizeof(evs[0]); k++, count++)
        printf("EVENT id=%s offset=%u seqno=%u line_seqno=%u\n",
               evs[k].id == GPIO_V2_LINE_EVENT_FALLING_EDGE  ? "falling"
               : evs[k].id == GPIO_V2_LINE_EVENT_RISING_EDGE ? "rising"
                                                             : "unknown",
               evs[k].offset, evs[k].seqno, evs[k].line_seqno);
    }
  }
}

static int cmd_request(void) {
  int chip = chip_or_die();
  int line = request_line(chip);
  if (line >= 0) {
    printf("REQUEST ok\n");
    return 0;
  }
  printf("REQUEST errno=%s\n", strerrorname_np(errno));
  return errno == EBUSY ? 2 : 1;
}

static int cmd_info(void) {
  int chip = chip_or_die();
  struct gpio_v2_line_info info;

  memset(&info, 0, sizeof(info));
  info.offset = LINE;
  if (ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &info) < 0) {
    printf("INFO errno=%s\n", strerrorname_np(errno));
    return 1;
  }
  unsigned debounce = 0;
  for (unsigned i = 0; i < info.num_attrs && i < GPIO_V2_LINE_NUM_ATTRS_MAX; i++)
    if (info.attrs[i].id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE)
      debounce = info.attrs[i].debounce_period_us;
  printf("INFO used=%d consumer=%s flags=0x%llx debounce_us=%u\n",
         (info.flags & GPIO_V2_LINE_FLAG_USED) != 0, info.consumer, (unsigned long long)info.flags,
         debounce);
  return 0;
}

/* Timed writes, so that a bounce shorter than the debounce period really
 * is shorter: each step reports how long it was actually held. */
static int cmd_drive(int argc, char** argv) {
  int fd = open(argv[0], O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[0]);
    return 1;
  }
  for (int i = 1; i < argc; i++) {
    char* colon = strrchr(argv[i], ':');
    if (!colon) return 1;
    *colon = '\0';
    unsigned long us = strtoul(colon + 1, NULL, 10);
    uint64_t t0 = now_us();
    if (pwrite(fd, argv[i], strlen(argv[i]), 0) < 0) {
      perror("write");
      return 1;
    }
    uint64_t t1 = now_us();
    /* Spinning, not sleeping: a timer wake-up in the guest can take
     * several ms under TCG, which would turn a bounce into a press. */
    while (now_us() - t1 < us)
      ;
    printf("DRIVE value=%s held_us=%llu write_us=%llu\n", argv[i],
           (unsigned long long)(now_us() - t0), (unsigned long long)(t1 - t0));
  }
  return 0;
}

/* A train of presses on a fixed schedule: pull-down DOWN us, pull-up UP us,
 * press after press. A level is held until its scheduled end, but never less
 * than MIN_HOLD_US, far past the debounce period: every press must give an
 * event. If the guest was held up, the schedule slips rather than a hold
 * shrinking. The holds are slept, not spun, and at SCHED_IDLE: whenever the
 * kernel's debounce work and this process are due together (after the guest
 * was descheduled, say), the work runs first and reads the level before it
 * changes again.
 *
 * Whether the timing held is measured here: a hold that ended more than
 * LATE_US after it was due means the guest did not run when it should have
 * (QEMU descheduled on a busy host), and the debounce work, due 4-8 ms after
 * an edge, may then have run only after the next edge, seeing no change. */
#define MIN_HOLD_US 20000
#define LATE_US 10000
static int cmd_train(const char* path, long count, long down_us, long up_us) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  struct sched_param idle = {0};
  if (sched_setscheduler(0, SCHED_IDLE, &idle) != 0) perror("SCHED_IDLE");
  uint64_t min_hold = UINT64_MAX, max_hold = 0, max_late = 0, start = now_us(), due = start;
  long late = 0;
  for (long i = 0; i < 2 * count; i++) {
    const char* value = i % 2 ? "pull-up" : "pull-down";
    uint64_t t0 = now_us();
    if (pwrite(fd, value, strlen(value), 0) < 0) {
      perror("write");
      return 1;
    }
    due += (uint64_t)(i % 2 ? up_us : down_us);
    if (due < t0 + MIN_HOLD_US) due = t0 + MIN_HOLD_US;
    struct timespec until = {(time_t)(due / 1000000), (long)(due % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR)
      ;
    uint64_t end = now_us(), held = end - t0;
    if (held < min_hold) min_hold = held;
    if (held > max_hold) max_hold = held;
    if (end - due > max_late) max_late = end - due;
    if (end - due > LATE_US) late++;
  }
  uint64_t total = now_us() - start;
  printf(
      "TRAIN presses=%ld min_hold_us=%llu max_hold_us=%llu late_holds=%ld late_bound_us=%d "
      "max_late_us=%llu total_us=%llu per_second=%.1f\n",
      count, (unsigned long long)min_hold, (unsigned long long)max_hold, late, LATE_US,
      (unsigned long long)max_late, (unsigned long long)total, count * 1e6 / (double)total);
  return 0;
}

/* Register files are read and written with pread/pwrite: the program under
 * test maps them MAP_SHARED, and both see the same page cache. */
static int word_io(const char* path, long off, uint32_t* value, int write_it) {
  int fd = open(path, (write_it ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  ssize_t n = write_it ? pwrite(fd, value, 4, off) : pread(fd, value, 4, off);
  close(fd);
  if (n != 4) {
    fprintf(stderr, "%s: short access at 0x%lx\n", path, off);
    return 1;
  }
  return 0;
}

/* Mixed words (no all-zero or all-one fields), so that a write the program
 * should not have made shows up in wdiff. */
static int cmd_fill(const char* path, long bytes) {
  FILE* f = fopen(path, "w");
  if (!f) {
    perror(path);
    return 1;
  }
  for (long i = 0; i < bytes / 4; i++) {
    uint32_t w = (uint32_t)(i + 1) * 2654435761u;
    fwrite(&w, 4, 1, f);
  }
  return fclose(f) == 0 ? 0 : 1;
}

static int cmd_wdiff(const char* a, const char* b) {
  FILE *fa = fopen(a, "r"), *fb = fopen(b, "r");
  if (!fa || !fb) {
    perror("wdiff");
    return 2;
  }
  uint32_t wa, wb;
  int differ = 0;
  for (long off = 0; fread(&wa, 4, 1, fa) == 1 && fread(&wb, 4, 1, fb) == 1; off += 4)
    if (wa != wb) {
      printf("0x%05lx 0x%08x 0x%08x\n", off, wa, wb);
      differ = 1;
    }
  return differ;
}

/* Stands in for systemd's end of NOTIFY_SOCKET. A press made the moment
 * READY=1 arrives is what an operator does right after `systemctl start`
 * returns: the program must already be watching the button by then. The
 * press is held 50 ms, far past the debounce period, then let go. */
static int cmd_notify(const char* path, const char* press_file) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof(addr.sun_path)) return 64;
  strcpy(addr.sun_path, path);
  unlink(path);
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || bind(sock, (struct sockaddr*)&addr, sizeof(addr)) < 0) {
    perror("probe notify");
    return 1;
  }
  int press = -1;
  if (press_file && (press = open(press_file, O_WRONLY | O_CLOEXEC)) < 0) {
    perror(press_file);
    return 1;
  }
  int ep = wait_set(sock);
  printf("LISTENING path=%s\n", path);
  for (;;) {
    struct epoll_event got;
    int n = epoll_wait(ep, &got, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || got.data.fd == stop_fd) break;
    char text[4096];
    ssize_t r = recv(sock, text, sizeof(text) - 1, 0);
    if (r < 0) continue;
    text[r] = '\0';
    int ready = strstr(text, "READY=1") != NULL;
    if (ready && press >= 0) {
      uint64_t t0 = now_us();
      if (pwrite(press, "pull-down", 9, 0) < 0) perror("press");
      while (now_us() - t0 < 50000)
        ;
      if (pwrite(press, "pull-up", 7, 0) < 0) perror("release");
    }
    for (char* c = text; *c; c++)
      if (*c == '\n') *c = '|';
    printf("NOTIFY %s\n", text);
    if (ready && press >= 0) printf("PRESSED\n");
  }
  unlink(path);
  return 0;
}

/* A background job of the guest's non-interactive shell starts with SIGINT
 * and SIGQUIT ignored; the program under test must get the dispositions a
 * terminal user's shell would give it. */
static int cmd_run(int argc, char** argv) {
  unsigned uid, gid;
  if (argc > 0 && sscanf(argv[0], "%u:%u", &uid, &gid) == 2) {
    if (setgroups(0, NULL) || setgid(gid) || setuid(uid)) {
      perror("probe run: dropping root");
      return 126;
    }
    argc--, argv++;
  }
  if (argc == 0) return 64;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++)
    sigaction(sig, &sa, NULL); /* fails harmlessly for KILL, STOP, RT */
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
  execvp(argv[0], argv);
  perror(argv[0]);
  return 127;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  const char* cmd = argc > 1 ? argv[1] : "";
  uint32_t w;
  if (!strcmp(cmd, "find")) {
    close(chip_or_die());
    return 0;
  }
  if (!strcmp(cmd, "watch")) return cmd_watch();
  if (!strcmp(cmd, "request")) return cmd_request();
  if (!strcmp(cmd, "info")) return cmd_info();
  if (!strcmp(cmd, "drive") && argc > 3) return cmd_drive(argc - 2, argv + 2);
  if (!strcmp(cmd, "train") && argc == 6)
    return cmd_train(argv[2], strtol(argv[3], NULL, 0), strtol(argv[4], NULL, 0),
                     strtol(argv[5], NULL, 0));
  if (!strcmp(cmd, "fill") && argc == 4) return cmd_fill(argv[2], strtol(argv[3], NULL, 0));
  if (!strcmp(cmd, "peek") && argc == 4) {
    if (word_io(argv[2], strtol(argv[3], NULL, 0), &w, 0)) return 1;
    printf("0x%08x\n", w);
    return 0;
  }
  if (!strcmp(cmd, "poke") && argc == 5) {
    w = (uint32_t)strtoul(argv[4], NULL, 0);
    return word_io(argv[2], strtol(argv[3], NULL, 0), &w, 1);
  }
  if (!strcmp(cmd, "wdiff") && argc == 4) return cmd_wdiff(argv[2], argv[3]);
  if (!strcmp(cmd, "run")) return cmd_run(argc - 2, argv + 2);
  if (!strcmp(cmd, "notify") && (argc == 3 || argc == 4))
    return cmd_notify(argv[2], argc == 4 ? argv[3] : NULL);
  fprintf(stderr,
          "usage: probe find|watch|request|info|drive|train|fill|peek|poke|wdiff|run|notify\n");
  return 64;
}
