#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "platform/service/notify.hpp"
#include "src/role.hpp"
#include "src/run_state.hpp"

namespace tarn {

inline constexpr std::chrono::milliseconds POLL_PERIOD{30};

// What the worker tells a service manager, when there is one: READY=1 with
// `status` once its start message is out, and WATCHDOG=1 from its own
// checks when the manager keeps a watchdog. With no notifier it does
// nothing at all, not even read the clock.
struct ServiceLink {
  std::shared_ptr<const ServiceNotifier> notifier;
  std::string status;
};

// The background worker: announces itself, then checks the run state once
// per period until a stop is requested.
struct Ombrix {
  std::string label;
  Role role = Role::None;

  // Logs "<label> Starting task", loads the state before every 30 ms wait,
  // leaves on Terminate and logs "<label> task stopped". If the task is
  // dropped before that, the reference is released and nothing is logged.
  asio::awaitable<void> worker(std::shared_ptr<AtomicRunState> state,
                               ServiceLink service = {}) const;
};

// The spawned task: owns the worker value and its reference for as long as
// the worker runs.
asio::awaitable<void> run_worker(Ombrix ombrix, std::shared_ptr<AtomicRunState> state,
                                 ServiceLink service = {});

// "READY=1", and a STATUS= line when `status` is not empty.
std::string ready_message(std::string_view status);

}  // namespace tarn
