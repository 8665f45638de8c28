#pragma once

#include <linux/gpio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/process/fd.hpp"
#include "platform/process/system_error.hpp"
#include "platform/process/thread.hpp"

namespace tarn {

enum class Edge { Rising, Falling, Both };

// How the line shows in the kernel's list of consumers: this layer's name.
inline constexpr char LINE_CONSUMER[] = "tgpio";

// Asks the kernel for the line with edge events (GPIO_V2_GET_LINE_IOCTL on
// the chip). Narrow on purpose: tests hand back a pipe carrying records.
using LineRequester = std::function<std::expected<Fd, SystemError>(gpio_v2_line_request& request)>;
using EdgeCallback = std::function<void(const gpio_v2_line_event&)>;

// A zeroed request for one line as an input reporting `edge`, with the
// kernel debouncing over `debounce` (whole microseconds). No bias flag: the
// pull resistor stays as the registers were set.
gpio_v2_line_request make_line_request(std::uint8_t line, Edge edge,
                                       std::chrono::nanoseconds debounce);

// The body of the button interrupt thread: requests the line, then runs
// `callback` once per event read from it, in order, until `stop_fd` becomes
// readable (success) or anything fails (that error); an interrupted wait
// (EINTR) is no failure and is waited again. A stop seen in the same wait as
// an event wins. The line descriptor is closed on return.
[[nodiscard]] std::expected<void, SystemError> watch_edges(LineRequester request_line,
                                                           const gpio_v2_line_request& request,
                                                           int stop_fd,
                                                           const EdgeCallback& callback);

// A running button interrupt thread and its stop signal.
class EdgeWatch {
 public:
  using Outcome = std::expected<void, SystemError>;

  // Why start failed: the stop signal could not be created, or the thread.
  struct StartError {
    enum class Step { StopSignal, Spawn };
    Step step;
    SystemError error;
  };

  // Creates the stop signal and starts the unnamed thread. On failure
  // `callback` is released unrun. A thread that cannot be created is fatal
  // to the caller (SPAWN_FAILED), which first puts back what it owns.
  [[nodiscard]] static std::expected<EdgeWatch, StartError> start(LineRequester request_line,
                                                                  gpio_v2_line_request request,
                                                                  EdgeCallback callback);

  EdgeWatch(EdgeWatch&&) noexcept = default;
  EdgeWatch& operator=(EdgeWatch&&) = delete;
  EdgeWatch(const EdgeWatch&) = delete;
  EdgeWatch& operator=(const EdgeWatch&) = delete;
  ~EdgeWatch() { (void)stop(); }

  // Signals the thread and joins it. Afterwards the callback has been
  // released and will not run again. Returns how the thread ended: its
  // outcome, or nothing if it ended by a fatal error, or if the signal could
  // not be written, in which case the thread is left running, detached.
  std::optional<Outcome> stop();

 private:
  EdgeWatch(std::shared_ptr<Fd> stop, Thread thread,
            std::shared_ptr<std::optional<Outcome>> outcome)
      : stop_(std::move(stop)), thread_(std::move(thread)), outcome_(std::move(outcome)) {}

  // Shared with the thread, which may outlive this handle when detached.
  std::shared_ptr<Fd> stop_;
  Thread thread_;
  std::shared_ptr<std::optional<Outcome>> outcome_;
};

}  // namespace tarn
