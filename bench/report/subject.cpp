/*
 * Spawns a program with its standard output on a pipe, times when given text arrives there, and
 * measures how long it takes to end after a signal. Waiting for text and the final drain both go
 * through one bounded read step, which appends to a shared transcript and records when each chunk
 * came. The end of the process is awaited on a pidfd instead. The object owns the child: unless a
 * stop has already reaped it, destruction kills and reaps it.
 */
#include "bench/report/subject.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace tarn::bench {
namespace {

int wait_ms(Clock::time_point deadline) {
  // Rounds up, so 0.4 ms left becomes 1; truncation would give 0 and end the wait early.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A negative timeout would make poll wait without limit.
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Subject::Subject(pid_t pid, Fd out, Fd exited, Clock::time_point started)
    : pid_(pid), out_(std::move(out)), exited_(std::move(exited)), started_(started) {}

// The source's pid becomes -1, so its destructor leaves the child alone.
Subject::Subject(Subject&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      exited_(std::move(other.exited_)),
      started_(other.started_),
      seen_(std::move(other.seen_)) {}

Subject::~Subject() {
  if (pid_ > 0) kill_and_reap();
}

std::expected<Subject, std::string> Subject::start(const std::vector<std::string>& argv) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  Fd read_end(ends[0]), write_end(ends[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate lacks close-on-exec, so it survives exec while both original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  // A shell runs background jobs with SIGINT ignored, and an ignored signal
  // stays ignored across exec: without this a program that relies on the
  // default action would never stop.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signo);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  // Read before the spawn, so process creation and exec count towards start-up times.
  Clock::time_point started = Clock::now();
  int error = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) return std::unexpected(argv[0] + ": " + std::strerror(error));
  // While the parent held a write end, the pipe would never report end of file.
  write_end.reset();

  // A pidfd lets the stop be awaited with a bound and without polling.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(std::string("pidfd_open: ") + std::strerror(errno));
  }
  return Subject(pid, std::move(read_end), std::move(exited), started);
}

// True means try again, even after an interruption that read nothing; false means timeout, end of
// file or error.
bool Subject::read_some(Clock::time_point deadline) {
  pollfd p{out_.get(), POLLIN, 0};
  int ready = ::poll(&p, 1, wait_ms(deadline));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char buffer[4096];
  ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  seen_.append(buffer, static_cast<std::size_t>(n));
  // Stores the running total: reads of 5 and 10 bytes give sizes 5 and 15.
  arrivals_.emplace_back(seen_.size(), Clock::now());
  return true;
}

std::optional<Clock::time_point> Subject::wait_for(std::string_view text, Clock::duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  std::size_t at;
  while ((at = seen_.find(text)) == std::string::npos)
    if (!read_some(deadline)) return std::nullopt;
  // With those sizes, text ending at byte 8 gets the second read's time.
  std::size_t end = at + text.size();
  for (const auto& [size, when] : arrivals_)
    if (size >= end) return when;
  return std::nullopt;  // not reached: every byte came with a read
}

std::optional<Subject::End> Subject::stop(int signo, Clock::duration timeout) {
  End end;
  Clock::time_point sent = Clock::now();
  ::kill(pid_, signo);
  pollfd p{exited_.get(), POLLIN, 0};
  int ready;
  do
    ready = ::poll(&p, 1,
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count()));
  while (ready < 0 && errno == EINTR);
  // Taken before reaping and draining, so neither adds to the figure.
  end.after_signal = Clock::now() - sent;
  if (ready <= 0) {
    kill_and_reap();
    return std::nullopt;
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the pid may be reused, so the destructor must not signal it.
  pid_ = -1;
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  // The program has ended, so the pipe holds all it wrote.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
  // Runs to end of file; the deadline matters if a descendant still holds the pipe open.
  while (read_some(deadline)) {
  }
  return end;
}

void Subject::kill_and_reap() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tarn::bench
