/* gpioword FILE OFFSET [VALUE]
 *
 * Maps the first 4 KiB of FILE as tarn_pivot maps its register window
 * (O_RDWR | O_SYNC, MAP_SHARED, offset 0), writes VALUE to the 32-bit word
 * at OFFSET if given, and prints the word there. The emulated board's
 * checks use it to put GPIO 4 in ALT0 and to write the markers that cut
 * QEMU's write log into runs. Built static for the board. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fputs("usage: gpioword FILE OFFSET [VALUE]\n", stderr);
    return 2;
  }
  unsigned long offset = strtoul(argv[2], NULL, 0);
  if (offset > 4092 || offset % 4 != 0) {
    fputs("gpioword: OFFSET must be a word within the first 4 KiB\n", stderr);
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_SYNC | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  volatile uint32_t* window = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (window == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
  if (argc == 4) window[offset / 4] = (uint32_t)strtoul(argv[3], NULL, 0);
  printf("0x%08x\n", (unsigned)window[offset / 4]);
  return 0;
}
