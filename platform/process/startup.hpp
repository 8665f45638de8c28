#pragma once

#include <cstddef>

namespace tarn {

// Puts the process into the state the program's own code expects, before
// any of it runs: SIGPIPE ignored, descriptors 0-2 open (on /dev/null if
// they were closed; aborts if that fails), the stack-overflow handler on
// SIGSEGV/SIGBUS where their action is the default, a guard for the calling
// thread, and the default thread stack size read from the environment.
void prepare_process();

// Stack size for threads the program creates: 2 MiB, or the byte count in
// the environment setting named by STACK_SIZE_ENV.
std::size_t default_thread_stack_size();
inline constexpr const char* STACK_SIZE_ENV = "TARN_MIN_STACK";

// Gives the calling thread an alternate signal stack and records where its
// stack's guard area is, so an overflow is reported instead of a bare crash.
// Lives as long as the thread runs the code that owns it.
class OverflowGuard {
 public:
  OverflowGuard();
  ~OverflowGuard();
  OverflowGuard(const OverflowGuard&) = delete;
  OverflowGuard& operator=(const OverflowGuard&) = delete;

 private:
  void* alt_stack_ = nullptr;
  std::size_t alt_size_ = 0;
};

}  // namespace tarn
