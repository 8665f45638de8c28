#include "src/ombrix.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging/log.hpp"

namespace tarn {

asio::awaitable<void> Ombrix::worker(std::shared_ptr<AtomicRunState> state) const {
  TARN_INFO(label + " Starting task");
  // One timer for the whole loop: re-arming it allocates nothing.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (state->load() != RunState::Terminate) {
    timer.expires_after(POLL_PERIOD);
    co_await timer.async_wait(asio::use_awaitable);
  }
  TARN_INFO(label + " task stopped");
  state.reset();
}

asio::awaitable<void> run_worker(Ombrix ombrix, std::shared_ptr<AtomicRunState> state) {
  co_await ombrix.worker(std::move(state));
}

}  // namespace tarn
