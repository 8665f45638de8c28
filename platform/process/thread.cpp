#include "platform/process/thread.hpp"

#include "platform/process/startup.hpp"

namespace tarn {

struct Thread::State {
  ThreadOptions options;
  std::function<void()> body;
  End end = End::Normal;
};

namespace {

void* thread_main(void* arg) {
  // The creator's reference came through `arg`; this one keeps the state
  // alive until the body has finished, even for a detached thread.
  std::unique_ptr<std::shared_ptr<Thread::State>> adopted(
      static_cast<std::shared_ptr<Thread::State>*>(arg));
  std::shared_ptr<Thread::State> state = std::move(*adopted);
  adopted.reset();

  set_thread_identity(state->options.role, state->options.name);
  if (!state->options.name.empty()) {
    std::string os_name = state->options.name.substr(0, 15);
    pthread_setname_np(pthread_self(), os_name.c_str());
  }
  OverflowGuard guard;
  try {
    std::function<void()> body = std::move(state->body);
    body();
  } catch (const FatalUnwind&) {
    state->end = Thread::End::Fatal;
  }
  return nullptr;
}

}  // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable()) detach();
    id_ = other.id_;
    state_ = std::move(other.state_);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable()) detach();
}

Thread::End Thread::join() {
  pthread_join(id_, nullptr);
  End end = state_->end;
  state_.reset();
  return end;
}

void Thread::detach() {
  pthread_detach(id_);
  state_.reset();
}

std::expected<Thread, SystemError> spawn_thread(ThreadOptions options, std::function<void()> body) {
  auto state = std::make_shared<Thread::State>();
  state->options = std::move(options);
  state->body = std::move(body);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, default_thread_stack_size());
  // pthread_create takes a void*; the thread adopts this extra reference.
  auto arg = std::make_unique<std::shared_ptr<Thread::State>>(state);
  // A new thread inherits its creator's signal mask; setting the creator's
  // for the moment of creation gives the thread its own from the start,
  // with no window in which it could take a stop signal it must not.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int signal : STOP_SIGNALS) sigaddset(&stop_signals, signal);
  sigset_t creator_mask;
  pthread_sigmask(state->options.role == ThreadRole::Task ? SIG_UNBLOCK : SIG_BLOCK, &stop_signals,
                  &creator_mask);
  pthread_t id;
  int rc = pthread_create(&id, &attr, thread_main, arg.get());
  pthread_sigmask(SIG_SETMASK, &creator_mask, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(SystemError{rc});
  arg.release();
  return Thread(id, std::move(state));
}

}  // namespace tarn
