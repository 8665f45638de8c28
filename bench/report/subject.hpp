#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/fd.hpp"

namespace tarn::bench {

using Clock = std::chrono::steady_clock;

// One measured program, started with its standard output on a pipe so the
// moment a log line arrives can be timed. Every wait is bounded, so a
// program that hangs or dies early costs one failed sample, not the run.
class Subject {
 public:
  // Spawns `argv`. The clock is read just before the spawn, so start-up
  // times include exec, the dynamic loader and the interpreter, if any.
  [[nodiscard]] static std::expected<Subject, std::string> start(
      const std::vector<std::string>& argv);

  Subject(Subject&& other) noexcept;
  Subject& operator=(Subject&&) = delete;
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;
  // Kills and reaps the program if it still runs.
  ~Subject();

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // Reads standard output until `text` has arrived; returns when the read
  // that completed it returned (also when an earlier call already read it),
  // or nullopt on end of file or time-out.
  std::optional<Clock::time_point> wait_for(std::string_view text, Clock::duration timeout);

  struct End {
    Clock::duration after_signal{};  // from kill() to the exit being seen
    bool exited = false;             // true: exit(code); false: ended by a signal
    int code = -1;                   // exit status, or the signal number
  };
  // Sends `signo` and waits for the program to end; nullopt if it did not
  // end within `timeout` (it is killed then).
  std::optional<End> stop(int signo, Clock::duration timeout);

  // Everything read from standard output so far; after stop(), all of it.
  const std::string& out() const { return seen_; }

 private:
  Subject(pid_t pid, Fd out, Fd exited, Clock::time_point started);
  bool read_some(Clock::time_point deadline);
  void kill_and_reap();

  pid_t pid_ = -1;
  Fd out_;
  Fd exited_;  // pidfd: readable once the program has ended
  Clock::time_point started_;
  std::string seen_;
  // For each read: how much had arrived after it, and when it returned.
  std::vector<std::pair<std::size_t, Clock::time_point>> arrivals_;
};

}  // namespace tarn::bench
