#include "platform/signals/termination.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <utility>

#include "platform/process/fatal.hpp"
#include "platform/process/fd.hpp"
#include "platform/process/thread.hpp"

namespace tarn {
namespace {

// The self-pipe. The ends are atomics because the signal handler reads the
// write end on whatever thread the kernel picks; a lock-free atomic load is
// async-signal-safe where a lock would not be.
struct SignalPipe {
  std::atomic<int> read_end{-1};
  std::atomic<int> write_end{-1};
};
static_assert(std::atomic<int>::is_always_lock_free);

// Process-wide installation record. After a successful installation the
// pipe is never closed: a signal may arrive at any moment until exit.
SignalPipe signal_pipe;
std::atomic<bool> installed{false};
std::mutex install_lock;

// Installed in this order; a rollback walks the same order.
constexpr std::array<int, 3> TERMINATION_SIGNALS = STOP_SIGNALS;

void on_termination_signal(int) {
  // The interrupted code may be about to read errno.
  int saved = errno;
  const char byte = 0;
  // Non-blocking: with the pipe full the byte is dropped, which is fine
  // because one unread byte already means "stop".
  ssize_t ignored = ::write(signal_pipe.write_end.load(std::memory_order_relaxed), &byte, 1);
  (void)ignored;
  errno = saved;
}

// Body of the "ctrl-c" thread: one callback run per byte, for the life of
// the process. The process holds the write end itself, so end of file
// means something closed a descriptor it did not own.
void wait_for_signals(int read_end, const std::function<void()>& callback) {
  for (;;) {
    char byte;
    ssize_t n = ::read(read_end, &byte, 1);
    if (n == 1) {
      callback();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    TerminationHandlerError error{TerminationHandlerError::Kind::System, std::nullopt};
    if (n < 0) error.error = last_system_error();
    fatal(WAIT_FAILED, error.diagnostic());
  }
}

std::unexpected<TerminationHandlerError> failure(std::optional<SystemError> error) {
  return std::unexpected(TerminationHandlerError{TerminationHandlerError::Kind::System, error});
}

// Puts back the actions of the first `changed` signals and closes the pipe,
// so the process is as it was before the installation began.
void roll_back(const std::array<struct sigaction, 3>& previous, std::size_t changed, Fd& read_end,
               Fd& write_end) {
  for (std::size_t i = 0; i < changed; ++i) {
    if (::sigaction(TERMINATION_SIGNALS[i], &previous[i], nullptr) == 0) continue;
    SystemError error = last_system_error();
    // Some signal still runs on_termination_signal, which writes to the
    // pipe: keep it open, so those writes never land in a descriptor that
    // reuses its number.
    (void)read_end.release();
    (void)write_end.release();
    std::string message = RESTORE_FAILED;
    message += "SIG";
    message += ::sigabbrev_np(TERMINATION_SIGNALS[i]);
    fatal(message, error.detail());
  }
  // Forget the ends before closing them, so a handler still running on
  // another thread writes to -1 rather than to a reused number.
  signal_pipe.write_end.store(-1);
  signal_pipe.read_end.store(-1);
  write_end.reset();
  read_end.reset();
}

}  // namespace

std::string TerminationHandlerError::diagnostic() const {
  if (kind == Kind::MultipleHandlers) return "MultipleHandlers";
  return "System(" + (error ? error->detail() : std::string("unexpected end of file")) + ")";
}

std::expected<void, TerminationHandlerError> install_termination_handler(
    std::function<void()> callback) {
  const auto multiple =
      std::unexpected(TerminationHandlerError{TerminationHandlerError::Kind::MultipleHandlers, {}});
  if (installed.load(std::memory_order_acquire)) return multiple;
  std::unique_lock lock(install_lock);
  if (installed.load(std::memory_order_acquire)) return multiple;

  // Close-on-exec: a program this one starts must not hold either end.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return failure(last_system_error());
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  // Stored before any action can run on_termination_signal.
  signal_pipe.read_end.store(ends[0]);
  signal_pipe.write_end.store(ends[1]);

  std::array<struct sigaction, 3> previous{};
  std::size_t changed = 0;
  std::optional<SystemError> error;
  // Only the write end: the handler must never block, the thread must.
  if (::fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
    error = last_system_error();
  } else {
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (; changed < TERMINATION_SIGNALS.size(); ++changed) {
      if (::sigaction(TERMINATION_SIGNALS[changed], &action, &previous[changed]) != 0) {
        error = last_system_error();
        break;
      }
    }
  }

  if (!error) {
    // Like every thread but the runtime's workers, it starts with the stop
    // signals blocked (see thread.hpp): on it a handler would only
    // interrupt the read waiting for its own byte.
    auto thread = spawn_thread(
        ThreadOptions{"ctrl-c", ThreadRole::Plain},
        [fd = ends[0], callback = std::move(callback)] { wait_for_signals(fd, callback); });
    if (thread) {
      // Nothing ever joins it: it waits for signals until the process ends.
      thread->detach();
      // The ends stay open until exit, held by the thread and the handler.
      (void)read_end.release();
      (void)write_end.release();
      installed.store(true, std::memory_order_release);
      return {};
    }
    // Without a reader the actions would swallow every stop request and a
    // later installation would leak this pipe, so undo them as for a
    // failed action.
    error = thread.error();
  }
  roll_back(previous, changed, read_end, write_end);
  return failure(error);
}

}  // namespace tarn
