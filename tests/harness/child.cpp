/*
 * Starts the program with fork and execve, gathers its output on a reader thread, and lets a test
 * wait for text, a thread name or the end. The constructor prepares arguments and environment
 * before the fork and connects the descriptors after it. read_loop appends to out_ and err_ under
 * mutex_ and notifies changed_, on which the wait_for methods sleep. wait() reaps the process
 * once, joins the reader and keeps the result in exit_, which also tells the destructor whether a
 * process is left to kill.
 */
#include "tests/harness/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tarn::test {

std::string Child::binary() { return TARN_BINARY; }

namespace {

// Puts `fd` at `target` for the program to inherit, and closes `fd`.
// dup2 onto the same number would keep close-on-exec, so that case clears it.
void inherit_as(int fd, int target) {
  if (fd < 0) _exit(126);
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
    return;
  }
  if (::dup2(fd, target) != target) _exit(126);
  ::close(fd);
}

}  // namespace

Child::Child(ChildOptions options) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  if (options.out == Stdout::Pipe && pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    if (out_pipe[0] >= 0) {
      close(out_pipe[0]);
      close(out_pipe[1]);
    }
    throw std::runtime_error("pipe");
  }

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (auto& u : options.unset_env) drop |= (u == name);
    // A value given in options.env replaces the inherited one: with env {"A=2"}, an inherited
    // "A=1" is dropped here and "A=2" is appended below.
    for (auto& s : options.env) drop |= (s.substr(0, s.find('=')) == name);
    if (!drop) env_strings.push_back(entry);
  }
  for (auto& s : options.env) env_strings.push_back(s);
  std::vector<char*> envp;
  // These pointers lead into env_strings, which must not change from here until the exec.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Everything the exec needs is built here: after fork, in a copy of a
  // process that may have other threads, the child allocates nothing.
  std::string program = binary();
  // With wrapper {"/usr/bin/strace", "-f"} and args {"server"}, argv becomes /usr/bin/strace, -f,
  // the program's path, server. argv0 has an effect only without a wrapper.
  std::vector<std::string> arg_strings = options.wrapper;
  arg_strings.push_back(options.wrapper.empty() ? options.argv0.value_or(program) : program);
  for (auto& a : options.args) arg_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const char* executed =
      options.wrapper.empty() ? program.c_str() : options.wrapper.front().c_str();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    inherit_as(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    switch (options.out) {
      case Stdout::Pipe: inherit_as(out_pipe[1], 1); break;
      case Stdout::Closed: close(1); break;
      case Stdout::DevFull: inherit_as(::open("/dev/full", O_WRONLY | O_CLOEXEC), 1); break;
      case Stdout::File:
        inherit_as(::open(options.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
                   1);
        break;
      case Stdout::ReaderGone: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) _exit(126);
        ::close(ends[0]);
        inherit_as(ends[1], 1);
        break;
      }
    }
    inherit_as(err_pipe[1], 2);
    // The signal mask passes through fork and exec, so a signal blocked in the test would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec, so the defaults are restored first and the
    // requested SIG_IGN set after. The :: is needed, as Child::signal hides the libc function
    // here.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(s, SIG_DFL);
    for (int s : options.ignored_signals) ::signal(s, SIG_IGN);
    if (options.before_exec) options.before_exec();
    // Whatever this process holds open (the other ends of the pipes, and
    // anything a test or the test framework opened without close-on-exec)
    // is not the program's.
    ::close_range(3, ~0U, 0);
    execve(executed, argv.data(), envp.data());
    // Reached only when execve fails; 127 tells that apart from the 126 of a failed set-up. _exit
    // leaves alone the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  // The reader sees end of file only once no write end is open, so the parent must give up its
  // own.
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  close(err_pipe[1]);
  reader_ = std::thread([this, o = out_pipe[0], e = err_pipe[0]] { read_loop(o, e); });
}

Child::~Child() {
  // Once exit_ is set the process has been reaped and its pid may belong to another, so it must
  // not be killed then.
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  // Destroying a thread that is still joinable would terminate the test process.
  if (reader_.joinable()) reader_.join();
}

void Child::read_loop(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = (out_fd >= 0) + 1;
  // poll skips a negative descriptor. That serves for a stdout without a pipe, and below for a
  // stream that has ended.
  if (out_fd < 0) fds[0].fd = -1;
  char buf[4096];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard lock(mutex_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Set however the loop ended, so that a waiter does not sleep on to its timeout for output that
  // can no longer come.
  streams_done_ = true;
  changed_.notify_all();
}

void Child::signal(int signo) { ::kill(pid_, signo); }

// Searches all the output so far, so text split over two reads, or written before the call, is
// found too. The second find decides the result, as the wait also ends on streams_done_.
bool Child::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return out_.find(text) != std::string::npos || streams_done_;
  }) && out_.find(text) != std::string::npos;
}

bool Child::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return err_.find(text) != std::string::npos || streams_done_;
  }) && err_.find(text) != std::string::npos;
}

// `done` runs with mutex_ held, so it must not call out() or err(), which lock it again.
bool Child::wait_for_stdout_until(const std::function<bool(const std::string&)>& done,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(out_) || streams_done_; }) &&
         done(out_);
}

bool Child::wait_for_thread(const std::string& name, std::chrono::milliseconds timeout) {
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  auto has_thread = [&] {
    std::error_code error;
    for (auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream comm(task.path() / "comm");
      std::string thread;
      // The kernel keeps only 15 bytes of a thread's name, so a longer `name` cannot match.
      if (std::getline(comm, thread) && thread == name) return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The look comes before the deadline test, so even a zero timeout looks once.
  while (!has_thread()) {
    std::unique_lock lock(mutex_);
    if (streams_done_ || std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

std::optional<Child::Exit> Child::wait(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  // A pidfd becomes readable when the process ends: an event, not a poll.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  pollfd pfd{pidfd, POLLIN, 0};
  int ready = pidfd >= 0 ? ::poll(&pfd, 1, static_cast<int>(timeout.count())) : -1;
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  // Zero means the time ran out. This call then returns nullopt, but a later one returns the
  // SIGKILL kept in exit_.
  if (ready == 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    exit_ = Exit{true, SIGKILL};
    if (reader_.joinable()) reader_.join();
    return std::nullopt;
  }
  // The pidfd only announces the end; waitpid collects the status and frees the process entry.
  waitpid(pid_, &status, 0);
  exit_ = WIFSIGNALED(status) ? Exit{true, WTERMSIG(status)} : Exit{false, WEXITSTATUS(status)};
  // After the join, out() and err() hold everything the reader collected.
  if (reader_.joinable()) reader_.join();
  return exit_;
}

std::string Child::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Child::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

Result run(ChildOptions options, std::chrono::milliseconds timeout) {
  Child child(std::move(options));
  auto exit = child.wait(timeout);
  // The added text tells a timeout apart from a SIGKILL that came from elsewhere.
  if (!exit) return {Child::Exit{true, SIGKILL}, child.out(), child.err() + "\n[timed out]"};
  return {*exit, child.out(), child.err()};
}

void pin_to_one_cpu() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    // The set is reused for the one CPU, so the loop has to end here. With CPUs 2 and 3 allowed,
    // the process keeps 2.
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
    return;
  }
}

// execve does not search PATH, so a wrapper's first word needs this form. An empty PATH entry
// stands for the current directory.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool on_raspberry_pi() {
  for (const char* file :
       {"/proc/device-tree/compatible", "/sys/firmware/devicetree/base/compatible"}) {
    std::ifstream compatible(file);
    // The file holds strings separated by NUL bytes, so it is read whole; one that cannot be
    // opened gives an empty text.
    std::string text((std::istreambuf_iterator<char>(compatible)),
                     std::istreambuf_iterator<char>());
    if (text.find("raspberrypi") != std::string::npos) return true;
  }
  return false;
}

// "a\n\nb\n" gives "a", "" and "b"; an empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool is_info_line(const std::string& line, const std::string& message) {
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}, \d{2}:\d{2}:\d{2}\.\d{3} $)");
  // The stamp takes 25 characters, 12 for the date with its comma and space and 13 for the time
  // with its space. On a shorter line substr(25) could throw.
  if (line.size() < 25) return false;
  return std::regex_match(line.substr(0, 25), stamp) && line.substr(25) == INFO_TAG + " " + message;
}

}  // namespace tarn::test
