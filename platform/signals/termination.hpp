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
// every failure, and a failed installation leaves the signal actions and
// descriptors as they were.
[[nodiscard]] std::expected<void, TerminationHandlerError> install_termination_handler(
    std::function<void()> callback);

// Fatal-error message of the "ctrl-c" thread when its pipe read fails.
inline constexpr const char* WAIT_FAILED = "Critical system error while waiting for Ctrl-C";
// Fatal-error message, followed by the signal's name (e.g. "SIGINT"), when
// a failed installation cannot put a signal's previous action back.
inline constexpr const char* RESTORE_FAILED = "Error restoring the previous action of ";

}  // namespace tarn
