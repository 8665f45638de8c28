#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/process/system_error.hpp"

namespace tarn {

// Why a termination handler could not be installed.
struct TerminationHandlerError {
  enum class Kind { MultipleHandlers, System };
  Kind kind = Kind::System;
  // For System: the failed call's error, or none for "unexpected end of file".
  std::optional<SystemError> error;

  // "MultipleHandlers", or "System(" + detail + ")".
  std::string diagnostic() const;
};

// Turns SIGINT, SIGTERM and SIGHUP into runs of `callback` on a thread
// named "ctrl-c". Once per process; the callback is destroyed unrun on
// every failure.
std::expected<void, TerminationHandlerError> install_termination_handler(std::function<void()> callback);

}  // namespace tarn
