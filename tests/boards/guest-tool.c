/* Two small jobs in the emulated boards' guest that busybox cannot do there:
 *
 *   guest-tool settime SECONDS        set the clock to SECONDS since the epoch
 *   guest-tool runas UID GID PROG ARG...
 *                                     drop every privilege, then exec PROG
 *
 * Built static for each board; on the 32-bit boards with a 64-bit time_t,
 * since busybox's own date there cannot set a time past January 2038. */
#define _GNU_SOURCE
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

_Static_assert(sizeof(time_t) == 8, "a clock past 2038 needs a 64-bit time_t");

static int usage(void) {
  fputs("usage: guest-tool settime SECONDS | runas UID GID PROG [ARG...]\n", stderr);
  return 2;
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
  return usage();
}
