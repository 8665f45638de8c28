#include "src/ombrix.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

#include "logging/log.hpp"

namespace tarn {

asio::awaitable<void> Ombrix::worker(std::shared_ptr<AtomicRunState> state,
                                     ServiceLink service) const {
  TARN_INFO(label + " Starting task");
  // Ready means set up and polling: in the client role the button is
  // watched by now. A failed send changes nothing here.
  std::optional<WatchdogPacer> watchdog;
  if (service.notifier) {
    (void)service.notifier->send(ready_message(service.status));
    if (auto interval = service.notifier->watchdog_interval())
      watchdog.emplace(*interval, POLL_PERIOD);
  }
  // One timer for the whole loop: re-arming it allocates nothing.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (state->load() != RunState::Terminate) {
    // The pings ride on the checks, so a loop that stalls stops them and
    // the manager notices: that is the point of the watchdog.
    if (watchdog && watchdog->due(WatchdogPacer::Clock::now()))
      (void)service.notifier->send(WATCHDOG_MESSAGE);
    timer.expires_after(POLL_PERIOD);
    co_await timer.async_wait(asio::use_awaitable);
  }
  TARN_INFO(label + " task stopped");
  state.reset();
}

asio::awaitable<void> run_worker(Ombrix ombrix, std::shared_ptr<AtomicRunState> state,
                                 ServiceLink service) {
  co_await ombrix.worker(std::move(state), std::move(service));
}

std::string ready_message(std::string_view status) {
  std::string message(READY_MESSAGE);
  if (!status.empty()) {
    message += '\n';
    message += STATUS_KEY;
    message += status;
  }
  return message;
}

}  // namespace tarn
