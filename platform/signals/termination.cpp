#include "platform/signals/termination.hpp"

namespace tarn {

std::string TerminationHandlerError::diagnostic() const {
  if (kind == Kind::MultipleHandlers) return "MultipleHandlers";
  return "System(" + (error ? error->detail() : std::string("unexpected end of file")) + ")";
}

// Placeholder until the self-pipe handler lands: nothing is installed.
std::expected<void, TerminationHandlerError> install_termination_handler(std::function<void()>) {
  return {};
}

}  // namespace tarn
