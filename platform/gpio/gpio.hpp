#pragma once

#include <linux/gpio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/gpio/edge_thread.hpp"
#include "platform/gpio/error.hpp"
#include "platform/gpio/identify.hpp"
#include "platform/gpio/registers.hpp"
#include "platform/gpio/system.hpp"
#include "platform/gpio/window.hpp"

namespace tarn {

class GpioLine;
class InputLine;

// Handle to the process's one GPIO controller: the board's SoC family, its
// mapped register window (where the kernel makes one) and its header GPIO
// chip, open for as long as any handle (or line made from one) exists.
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

  // Set where the kernel makes no register window: each line's pull is
  // then set through the kernel (the line request's bias flag, which the
  // pin controller driver carries out), and a line's earlier function can
  // be neither read nor put back.
  const std::optional<NoWindow>& no_window() const;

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
  // The line may be someone else's (a kernel driver's, another program's),
  // so the kernel is asked for it first, as a plain input; only once the
  // kernel has granted it are the registers written. A refusal writes
  // nothing, now or at release: the input then reports no edges, and
  // `refusal()` says why. Never fails otherwise. Without a register window
  // the request itself carries `pull` as its bias flag and no register is
  // touched: the kernel's pin controller driver sets the pull as it grants
  // the line.
  InputLine configure_input(Pull pull) &&;

 private:
  friend class GpioController;
  GpioLine(std::shared_ptr<GpioController::State> state, std::uint8_t line)
      : state_(std::move(state)), line_(line) {}
  std::shared_ptr<GpioController::State> state_;
  std::uint8_t line_;
};

// Why the kernel would not give this program a line: its answer to the
// request, and, when the line is in use, the label its holder gave (empty
// if the kernel names none or could not be asked).
struct LineRefusal {
  SystemError error;
  std::string holder;
};

// A claimed line made an input. Dropping it stops the edge thread, switches
// the pull resistor off while the line is still ours, gives the line back
// to the kernel, restores the earlier function if the kernel then reports
// the line free, and gives the claim back, in that order. Without a
// register window the pull goes off through the kernel (the request
// reconfigured once with its bias disabled) and there is no earlier
// function to restore.
class InputLine {
 public:
  using Callback = std::function<void(const gpio_v2_line_event&)>;

  InputLine(InputLine&& other) noexcept = default;
  // Releases the line held so far first, as its destructor would.
  InputLine& operator=(InputLine&& other) noexcept;
  InputLine(const InputLine&) = delete;
  InputLine& operator=(const InputLine&) = delete;
  ~InputLine() { release(); }

  // Has the kernel report every debounced `edge` of the line from now on,
  // and starts a thread that runs `callback` for each; edges that come
  // before the thread waits are queued by the kernel, not lost. Fails, and
  // releases `callback` unrun, when the line is not ours (Io with the
  // kernel's refusal), when the kernel will not report its edges, or when
  // the thread's stop signal cannot be created (Io). A thread that cannot
  // be created is fatal (SPAWN_FAILED), after the line has been released as
  // dropping it would.
  [[nodiscard]] std::expected<void, GpioError> set_edge_callback(Edge edge,
                                                                 std::chrono::nanoseconds debounce,
                                                                 Callback callback);

  // Set when the kernel refused the line to configure_input.
  const std::optional<LineRefusal>& refusal() const { return refusal_; }

 private:
  friend class GpioLine;
  InputLine(std::shared_ptr<GpioController::State> state, std::uint8_t line,
            std::shared_ptr<const Fd> request, std::optional<SavedFunction> earlier, Pull pull,
            std::uint64_t bias)
      : state_(std::move(state)),
        line_(line),
        request_(std::move(request)),
        earlier_(earlier),
        pull_(pull),
        bias_(bias) {}
  InputLine(std::shared_ptr<GpioController::State> state, std::uint8_t line, LineRefusal refusal)
      : state_(std::move(state)), line_(line), pull_(Pull::Off), refusal_(std::move(refusal)) {}
  void release() noexcept;
  // Stops the edge thread, if one runs, and waits for it.
  void end_edge_watch() noexcept;

  std::shared_ptr<GpioController::State> state_;
  std::uint8_t line_;
  // The kernel's line request: while it is open the line is ours. Shared
  // with the edge thread, which reads events from it.
  std::shared_ptr<const Fd> request_;
  std::optional<SavedFunction> earlier_;
  Pull pull_;
  // The bias flag the kernel was given for `pull_`: 0 where the registers
  // set the pull.
  std::uint64_t bias_ = 0;
  std::optional<LineRefusal> refusal_;
  std::optional<EdgeWatch> edge_;
};

}  // namespace tarn
