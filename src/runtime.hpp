#pragma once

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/thread.hpp"

namespace tarn {

// The task runtime: one io_context per worker thread, one worker thread per
// processor this process may run on. A task stays on the context it was
// spawned on, so the thread whose reactor sees its timer expire also runs
// its continuation: an idle task costs one wake-up per tick, not two.
class Runtime {
 public:
  enum class Outcome { Running, Succeeded, Failed };

  class TaskHandle {
   public:
    Outcome outcome() const;

   private:
    friend class Runtime;
    struct State {
      mutable std::mutex mutex;
      Outcome outcome = Outcome::Running;
    };
    std::shared_ptr<State> state_;
  };

  // Builds a runtime with `threads` workers, or one per available processor
  // (the process's CPU affinity, at least one) when `threads` is 0. Failures
  // come back as the text to append to "Failed building the Runtime".
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, std::string> build(
      std::size_t threads = 0);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  TaskHandle spawn(asio::awaitable<void> task);

  // Blocks the calling thread, without spinning, until every task has
  // ended; their outcomes are left in the handles, unexamined.
  void join_all(const std::vector<TaskHandle>& tasks);

  // Stops the workers, joins them and drops every task that has not ended:
  // its coroutine frame is destroyed without being resumed again.
  void shutdown();

  std::size_t thread_count() const { return contexts_.size(); }

 private:
  struct Private {};

 public:
  explicit Runtime(Private) {}

 private:
  struct Context {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  };

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<Thread> threads_;
  std::size_t next_ = 0;
  std::mutex done_mutex_;
  std::condition_variable done_;
  bool shut_down_ = false;
};

// Processors this process may run on, at least one.
std::size_t available_processors();

inline constexpr const char* RUNTIME_BUILD_FAILED = "Failed building the Runtime";

}  // namespace tarn
