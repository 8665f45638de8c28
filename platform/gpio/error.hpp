#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/process/system_error.hpp"

namespace tarn {

// Why a GPIO operation failed; `diagnostic()` is what the operator sees
// after the step's own fatal message.
struct GpioError {
  enum class Kind { UnknownModel, PinUsed, PinNotAvailable, PermissionDenied, Io };
  Kind kind = Kind::Io;
  unsigned line = 0;  // PinUsed, PinNotAvailable
  std::string path;   // PermissionDenied
  SystemError error;  // Io

  static GpioError unknown_model() { return {Kind::UnknownModel, 0, {}, {}}; }
  static GpioError pin_used(unsigned line) { return {Kind::PinUsed, line, {}, {}}; }
  static GpioError pin_not_available(unsigned line) {
    return {Kind::PinNotAvailable, line, {}, {}};
  }
  static GpioError permission_denied(std::string path) {
    return {Kind::PermissionDenied, 0, std::move(path), {}};
  }
  static GpioError io(SystemError error) { return {Kind::Io, 0, {}, error}; }

  // A failed open of a device file: a refusal names the path, since that is
  // what the operator has to get access to; anything else is Io.
  static GpioError open_failed(std::string path, SystemError error);

  // "UnknownModel", "PinUsed(4)", "PinNotAvailable(60)",
  // "PermissionDenied(\"/dev/gpiomem\")", "Io(<system error detail>)".
  std::string diagnostic() const;
};

// Fatal message when the button interrupt thread cannot be created.
inline constexpr std::string_view SPAWN_FAILED = "failed to spawn thread";

}  // namespace tarn
