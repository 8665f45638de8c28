// Stands in as a wrapper for the harness's own test: writes the words it
// was started with to stdout, one a line, and the numbers of the
// descriptors it inherited to stderr, one line: "fds 0 1 2".
#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

int main(int argc, char** argv) {
  // Some rows give it a stdout that fails; the descriptors still count.
  ::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) std::printf("%s\n", argv[i]);
  std::fflush(stdout);
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 2;
  std::set<int> fds;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.insert(fd);
  }
  ::closedir(dir);
  std::string line = "fds";
  for (int fd : fds) {
    line += ' ';
    line += std::to_string(fd);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  return 0;
}
