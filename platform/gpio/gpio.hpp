#pragma once

#include <linux/gpio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/gpio/edge_thread.hpp"
#include "platform/gpio/error.hpp"
#include "platform/gpio/identify.hpp"
#include "platform/gpio/registers.hpp"
#include "platform/gpio/system.hpp"

namespace tarn {

class GpioLine;
class InputLine;

// Handle to the process's one GPIO controller: the board's SoC family, its
// mapped register window and its header GPIO chip, open for as long as any
// handle (or line made from one) exists.
class GpioController {
 public:
  // Opens the controller of this machine.
  [[nodiscard]] static std::expected<GpioController, GpioError> open();
  // The same, with every path below `system.root` and the device calls of
  // `system`: the tests' way in. While a controller exists, both return a
  // new handle to it and read or open nothing.
  [[nodiscard]] static std::expected<GpioController, GpioError> open_with(const System& system);

  // Claims `line` for this process: PinNotAvailable past the family's line
  // count, PinUsed while it is claimed already.
  [[nodiscard]] std::expected<GpioLine, GpioError> claim(std::uint8_t line);

  SocFamily family() const;

  struct State;

 private:
  explicit GpioController(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A claimed line. Dropping it unconfigured gives the claim back.
class GpioLine {
 public:
  GpioLine(GpioLine&& other) noexcept = default;
  GpioLine& operator=(GpioLine&&) = delete;
  ~GpioLine();

  // Makes the line an input with `pull`, remembering its earlier function.
  // Register writes only; cannot fail.
  InputLine configure_input(Pull pull) &&;

 private:
  friend class GpioController;
  GpioLine(std::shared_ptr<GpioController::State> state, std::uint8_t line)
      : state_(std::move(state)), line_(line) {}
  std::shared_ptr<GpioController::State> state_;
  std::uint8_t line_;
};

// A claimed line made an input. Dropping it stops the edge thread (which
// ends the kernel's line request), restores the earlier function, switches
// the pull resistor off and gives the claim back, in that order.
class InputLine {
 public:
  using Callback = std::function<void(const gpio_v2_line_event&)>;

  InputLine(InputLine&& other) noexcept = default;
  // Releases the line held so far first, as its destructor would.
  InputLine& operator=(InputLine&& other) noexcept;
  InputLine(const InputLine&) = delete;
  InputLine& operator=(const InputLine&) = delete;
  ~InputLine() { release(); }

  // Starts a thread that runs `callback` for every debounced `edge` of the
  // line. Success means the thread started; whether the kernel then grants
  // the line is the thread's business (a refusal ends it silently). Fails
  // with Io only if its stop signal cannot be created, releasing `callback`
  // unrun. A thread that cannot be created is fatal (SPAWN_FAILED), after
  // the line has been released as dropping it would.
  [[nodiscard]] std::expected<void, GpioError> set_edge_callback(Edge edge,
                                                                 std::chrono::nanoseconds debounce,
                                                                 Callback callback);

 private:
  friend class GpioLine;
  InputLine(std::shared_ptr<GpioController::State> state, std::uint8_t line,
            std::optional<SavedFunction> earlier, Pull pull)
      : state_(std::move(state)), line_(line), earlier_(earlier), pull_(pull) {}
  void release() noexcept;
  // Stops the edge thread, if one runs, and waits for it.
  void end_edge_watch() noexcept;

  std::shared_ptr<GpioController::State> state_;
  std::uint8_t line_;
  std::optional<SavedFunction> earlier_;
  Pull pull_;
  std::optional<EdgeWatch> edge_;
};

}  // namespace tarn
