// Counts global allocations while the worker polls: after a warm-up, an
// iteration (load, re-arm, wait, resume) must not allocate.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdlib>
#include <new>

#include "src/ombrix.hpp"

namespace {
std::atomic<long> allocations{0};
}

// The replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tarn {
namespace {

TEST(WorkerAllocations, NoneInSteadyStatePolling) {
  asio::io_context io{1};
  auto state = AtomicRunState::create(RunState::Idle);
  asio::co_spawn(io, run_worker(Ombrix{"w", Role::Server}, state), [](std::exception_ptr) {});
  // Each run_one completes one timer wait and runs the worker up to the next.
  for (int i = 0; i < 5; ++i) io.run_one();
  long before = allocations.load();
  for (int i = 0; i < 100; ++i) io.run_one();
  EXPECT_EQ(allocations.load() - before, 0);
  state->store(RunState::Terminate);
  io.run();
}

// With a watchdog announced the worker pings on every check here (the
// interval is far below the period); a ping allocates nothing either.
TEST(WorkerAllocations, NoneWithTheWatchdogPinging) {
  std::string name = "@tarn-alloc-" + std::to_string(getpid());
  auto address = parse_notify_socket(name.c_str());
  Fd listener(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(
      bind(listener.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length),
      0);
  auto notifier = ServiceNotifier::open(*address, std::chrono::microseconds(1));
  ASSERT_TRUE(notifier);
  ServiceLink link{std::make_shared<const ServiceNotifier>(std::move(*notifier)), "server role"};

  asio::io_context io{1};
  auto state = AtomicRunState::create(RunState::Idle);
  asio::co_spawn(io, run_worker(Ombrix{"w", Role::Server}, state, std::move(link)),
                 [](std::exception_ptr) {});
  for (int i = 0; i < 5; ++i) io.run_one();
  long before = allocations.load();
  int pings = 0;
  char buffer[64];
  for (int i = 0; i < 100; ++i) {
    io.run_one();
    // Read them as they come, so the queue never fills and sends go on.
    ssize_t n;
    while ((n = recv(listener.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      pings += std::string_view(buffer, static_cast<std::size_t>(n)) == WATCHDOG_MESSAGE;
  }
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_GE(pings, 90) << "the watchdog did not ping on the checks";
  state->store(RunState::Terminate);
  io.run();
}

}  // namespace
}  // namespace tarn
