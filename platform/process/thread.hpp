#pragma once

#include <pthread.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/process/fatal.hpp"
#include "platform/process/system_error.hpp"

namespace tarn {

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
// given identity and its own stack-overflow guard. A fatal error inside the
// body ends only this thread. On failure the body is destroyed unrun.
[[nodiscard]] std::expected<Thread, SystemError> spawn_thread(ThreadOptions options, std::function<void()> body);

}  // namespace tarn
