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

using EdgeCallback = std::function<void(const gpio_v2_line_event&)>;

// A zeroed request for one line as a plain input: no edges yet. With a
// register window `bias` is 0, no bias flag, so the pull resistor stays as
// the registers set it; without one it is the GPIO_V2_LINE_FLAG_BIAS_* flag
// that has the kernel's pin controller driver set the pull. Room for 1024
// events is asked for now, since the buffer is sized when the request is
// made, not when edges are added.
gpio_v2_line_request make_line_request(std::uint8_t line, std::uint64_t bias);

// The configuration that makes such a request report `edge`, with the
// kernel debouncing over `debounce` (whole microseconds): what
// GPIO_V2_LINE_SET_CONFIG_IOCTL is given. That call replaces every flag of
// the line, the bias among them, so the request's `bias` is given again:
// left out, the kernel would record the line as having none.
gpio_v2_line_config make_edge_config(Edge edge, std::chrono::nanoseconds debounce,
                                     std::uint64_t bias);

// A plain input with `bias` and nothing else: no edges, no debounce.
gpio_v2_line_config make_input_config(std::uint64_t bias);

// The body of the button interrupt thread: runs `callback` once per event
// read from the line request `line_fd`, in order, until `stop_fd` becomes
// readable (success) or anything fails (that error); an interrupted wait
// (EINTR) is no failure and is waited again. A stop seen in the same wait
// as an event wins.
[[nodiscard]] std::expected<void, SystemError> watch_edges(int line_fd, int stop_fd,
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

  // Creates the stop signal and starts the unnamed thread on the line
  // request `line`, which the thread shares so that it stays open for as
  // long as the thread may read it. On failure `callback` is released
  // unrun. A thread that cannot be created is fatal to the caller
  // (SPAWN_FAILED), which first puts back what it owns.
  [[nodiscard]] static std::expected<EdgeWatch, StartError> start(std::shared_ptr<const Fd> line,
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
