#include "platform/gpio/gpio.hpp"

namespace tarn {

std::string GpioError::diagnostic() const { return "UnknownModel"; }

// Placeholder until the GPIO layer lands: no board is recognised.
std::expected<GpioController, GpioError> GpioController::open() {
  return std::unexpected(GpioError{GpioError::Kind::UnknownModel, 0, {}, {}});
}
std::expected<GpioLine, GpioError> GpioController::claim(std::uint8_t) {
  return std::unexpected(GpioError{GpioError::Kind::UnknownModel, 0, {}, {}});
}
InputLine GpioLine::configure_input(Pull) && { return InputLine{}; }
std::expected<void, GpioError> InputLine::set_edge_callback(Edge, std::chrono::nanoseconds, Callback) {
  return {};
}

}  // namespace tarn
