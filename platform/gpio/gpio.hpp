#pragma once

#include <linux/gpio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/process/system_error.hpp"

namespace tarn {

// Why a GPIO operation failed; `diagnostic()` is what the operator sees.
struct GpioError {
  enum class Kind { UnknownModel, PinUsed, PinNotAvailable, PermissionDenied, Io };
  Kind kind = Kind::Io;
  unsigned line = 0;      // PinUsed, PinNotAvailable
  std::string path;       // PermissionDenied
  SystemError error;      // Io

  // "UnknownModel", "PinUsed(4)", "PinNotAvailable(60)",
  // "PermissionDenied(\"/dev/gpiomem\")", "Io(<system error detail>)".
  std::string diagnostic() const;
};

enum class Pull { Off, Up, Down };
enum class Edge { Falling };

class GpioLine;
class InputLine;

// Shared handle to the process's one GPIO controller.
class GpioController {
 public:
  static std::expected<GpioController, GpioError> open();
  std::expected<GpioLine, GpioError> claim(std::uint8_t line);

  struct State;
 private:
  std::shared_ptr<State> state_;
};

class GpioLine {
 public:
  InputLine configure_input(Pull pull) &&;
};

class InputLine {
 public:
  using Callback = std::function<void(const gpio_v2_line_event&)>;
  std::expected<void, GpioError> set_edge_callback(Edge edge, std::chrono::nanoseconds debounce, Callback callback);
};

}  // namespace tarn
