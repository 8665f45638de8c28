#include "src/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <system_error>

namespace tarn {

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return 1;
}

Runtime::Outcome Runtime::TaskHandle::outcome() const {
  std::lock_guard lock(state_->mutex);
  return state_->outcome;
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(std::size_t threads) {
  if (threads == 0) threads = available_processors();
  auto runtime = std::make_unique<Runtime>(Private{});
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      runtime->contexts_.push_back(std::make_unique<Context>());
      // Asio creates a context's I/O and timer drivers (epoll, eventfd,
      // timerfd) on first use. Using them here makes a failure a build
      // failure, not a surprise in the first task that waits.
      asio::steady_timer drivers(runtime->contexts_.back()->io);
    }
  } catch (const std::system_error& e) {
    return std::unexpected(SystemError{e.code().value()}.detail());
  }
  for (std::size_t i = 0; i < threads; ++i) {
    asio::io_context* io = &runtime->contexts_[i]->io;
    auto thread = spawn_thread({"tarn-worker-" + std::to_string(i), ThreadRole::Task}, [io] {
      // A fatal error in a task unwinds into its completion handler; one
      // that escapes a plain handler must not end the worker either.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const FatalUnwind&) {
        }
      }
    });
    if (!thread) {
      runtime->shutdown();
      return std::unexpected(thread.error().detail());
    }
    runtime->threads_.push_back(std::move(*thread));
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

Runtime::TaskHandle Runtime::spawn(asio::awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>();
  Context& context = *contexts_[next_++ % contexts_.size()];
  asio::co_spawn(context.io, std::move(task),
                 [this, state = handle.state_](std::exception_ptr error) {
                   {
                     std::lock_guard lock(state->mutex);
                     state->outcome = error ? Outcome::Failed : Outcome::Succeeded;
                   }
                   // Taking the waiter's mutex orders this notify after its check.
                   std::lock_guard lock(done_mutex_);
                   done_.notify_all();
                 });
  return handle;
}

void Runtime::join_all(const std::vector<TaskHandle>& tasks) {
  // While it sleeps here the waiting thread takes no asynchronous signal;
  // the workers, never blocked for long, run the handlers instead. A signal
  // runtime that defers a handler to the thread's next library call (as
  // ThreadSanitizer's does) would otherwise keep a stop request parked on
  // this sleeping thread for good. Faults still reach it as usual.
  sigset_t asynchronous;
  sigset_t previous;
  sigfillset(&asynchronous);
  for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS})
    sigdelset(&asynchronous, fault);
  pthread_sigmask(SIG_BLOCK, &asynchronous, &previous);
  {
    std::unique_lock lock(done_mutex_);
    done_.wait(lock, [&] {
      for (const TaskHandle& task : tasks)
        if (task.outcome() == Outcome::Running) return false;
      return true;
    });
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  for (auto& context : contexts_) {
    context->work.reset();
    context->io.stop();
  }
  for (Thread& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
  // Destroying a context destroys the handlers it still holds, and with
  // them the frames of tasks that never finished.
  contexts_.clear();
}

}  // namespace tarn
