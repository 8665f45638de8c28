/*
 * Runs the program under test as a child process with chosen arguments, environment, signals and
 * standard streams. The constructor forks and executes it, then starts a reader thread that drains
 * the pipes into strings guarded by mutex_ and announces changes through changed_. Waits for
 * output sleep on that condition, while wait watches the process itself and joins the reader
 * before returning. The free functions run a program to its end, limit the CPUs and pick output
 * apart.
 */
#include "tests/e2e/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace tarn::test {

std::string Child::binary() { return TARN_BINARY; }

Child::Child(ChildOptions options) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the executed program, while the copies made by
  // dup2 lack the flag and stay open.
  if (options.out == Stdout::Pipe && pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // An inherited variable goes if it is to be unset or overridden. With "A=2" in options.env, an
    // inherited "A=1" is skipped, so the name does not appear twice.
    bool drop = false;
    for (auto& u : options.unset_env) drop |= (u == name);
    for (auto& s : options.env) drop |= (s.substr(0, s.find('=')) == name);
    if (!drop) env_strings.push_back(entry);
  }
  for (auto& s : options.env) env_strings.push_back(s);
  // These pointers refer into env_strings, which must therefore be complete before they are taken
  // and stay unchanged until execve; argv depends on arg_strings in the same way.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = binary();
  std::string argv0 = options.argv0.value_or(program);
  std::vector<std::string> arg_strings{argv0};
  for (auto& a : options.args) arg_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    dup2(in, 0);
    switch (options.out) {
      case Stdout::Pipe: dup2(out_pipe[1], 1); break;
      case Stdout::Closed: close(1); break;
      case Stdout::DevFull: dup2(::open("/dev/full", O_WRONLY), 1); break;
      case Stdout::File: dup2(::open(options.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1); break;
    }
    dup2(err_pipe[1], 2);
    // The signal mask and ignored signals survive execve, so settings inherited from the test
    // process are cleared first. ignored_signals comes after the defaults so that it wins.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(s, SIG_DFL);
    for (int s : options.ignored_signals) ::signal(s, SIG_IGN);
    if (options.before_exec) options.before_exec();
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit avoids running the parent's exit handlers or flushing
    // its copied stdio buffers in the child.
    _exit(127);
  }
  // While the parent held a write end, the reader would never see end of file and joining it would
  // hang.
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  close(err_pipe[1]);
  reader_ = std::thread([this, o = out_pipe[0], e = err_pipe[0]] { read_loop(o, e); });
}

Child::~Child() {
  // No recorded exit means the child has not been reaped. Killing it also closes its pipe ends,
  // which the reader needs in order to finish.
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void Child::read_loop(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  // Only Stdout::Pipe gives a valid out_fd, so the count starts at 2 or 1; poll ignores negative
  // descriptors.
  int open_count = (out_fd >= 0) + 1;
  if (out_fd < 0) fds[0].fd = -1;
  char buf[4096];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN: a hang-up may arrive alone, and read must then
      // return 0 for the stream to be closed.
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
  // Lets waiters give up at once when their text can no longer arrive, instead of sleeping until
  // the timeout.
  streams_done_ = true;
  changed_.notify_all();
}

void Child::signal(int signo) { ::kill(pid_, signo); }

bool Child::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait also ends when the streams do, so a second search tells a match from output that
  // ended without it.
  return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos || streams_done_; }) &&
         out_.find(text) != std::string::npos;
}

bool Child::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos || streams_done_; }) &&
         err_.find(text) != std::string::npos;
}

bool Child::wait_for_stdout_until(const std::function<bool(const std::string&)>& done,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // done is called with mutex_ held, which out() and err() also lock, so it should work on the
  // string it is given.
  return changed_.wait_for(lock, timeout, [&] { return done(out_) || streams_done_; }) && done(out_);
}

std::optional<Child::Exit> Child::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so the result is kept. After a timeout the first call returns
  // nullopt, and later ones return the recorded SIGKILL.
  if (exit_) return exit_;
  // A pidfd becomes readable when the process ends: an event, not a poll.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  pollfd pfd{pidfd, POLLIN, 0};
  int ready = pidfd >= 0 ? ::poll(&pfd, 1, static_cast<int>(timeout.count())) : -1;
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  if (ready == 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    exit_ = Exit{true, SIGKILL};
    if (reader_.joinable()) reader_.join();
    return std::nullopt;
  }
  waitpid(pid_, &status, 0);
  exit_ = WIFSIGNALED(status) ? Exit{true, WTERMSIG(status)} : Exit{false, WEXITSTATUS(status)};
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
  if (!exit) return {Child::Exit{true, SIGKILL}, child.out(), child.err() + "\n[timed out]"};
  return {*exit, child.out(), child.err()};
}

void pin_to_one_cpu() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  // Takes the first CPU already allowed, as CPU 0 may not be. The affinity is inherited by
  // processes started afterwards.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
    return;
  }
}

// Inner blank lines are kept but a final newline adds no entry: "a\n\nb\n" gives "a", "" and "b".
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
  // The stamp takes 25 characters: 10 for the date, 2 for the comma and space, 12 for the time and
  // 1 trailing space. Shorter lines stop here because substr(25) would throw.
  if (line.size() < 25) return false;
  return std::regex_match(line.substr(0, 25), stamp) && line.substr(25) == INFO_TAG + " " + message;
}

}  // namespace tarn::test
