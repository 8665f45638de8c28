#pragma once

#include <pthread.h>
#include <signal.h>

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/process/fatal.hpp"
#include "platform/process/system_error.hpp"

namespace tarn {

// The operator's stop signals, which the termination handler catches.
inline constexpr std::array<int, 3> STOP_SIGNALS{SIGINT, SIGTERM, SIGHUP};

// Which threads may take a stop signal: the task runtime's workers
// (ThreadRole::Task), which spawn_thread starts with them unblocked, and
// the main thread until it sleeps in Runtime::join_all, which blocks every
// asynchronous signal while it waits. Every other thread spawn_thread
// starts (the "ctrl-c" thread, the button interrupt thread) has them
// blocked from its first instruction. On those threads a handler would
// only interrupt a blocking wait, and a sanitizer that defers the handler
// to the thread's next intercepted call would park the stop request in
// that wait for good.
struct ThreadOptions {
  // OS-level name (at most 15 bytes are kept); empty leaves the thread unnamed.
  std::string name;
  ThreadRole role = ThreadRole::Plain;
};

// A thread started by spawn_thread. Move-only; a handle that is neither
// joined nor detached detaches when it goes, so dropping one never blocks.
class Thread {
 public:
  enum class End { Normal, Fatal };

  Thread() = default;
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return state_ != nullptr; }
  // Waits for the thread and says whether its body ended by a fatal error.
  End join();
  void detach();

  struct State;  // shared by the handle and the running thread

 private:
  friend std::expected<Thread, SystemError> spawn_thread(ThreadOptions, std::function<void()>);
  explicit Thread(pthread_t id, std::shared_ptr<State> state) : id_(id), state_(std::move(state)) {}

  pthread_t id_{};
  std::shared_ptr<State> state_;
};

// Starts `body` on a new thread with the process's default stack size, the
// given identity, its own stack-overflow guard and the stop signals blocked
// or not as its role says (above); the rest of its signal mask is the
// caller's. A fatal error inside the
// body ends only this thread. On failure the body is destroyed unrun.
[[nodiscard]] std::expected<Thread, SystemError> spawn_thread(ThreadOptions options,
                                                              std::function<void()> body);

}  // namespace tarn
