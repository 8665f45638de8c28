#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tarn {

// The first argument after the program name, if any. The program name and
// that argument must be valid UTF-8: otherwise this is a fatal error that
// shows the offending bytes. Later arguments are not examined.
std::optional<std::string_view> first_argument(std::span<char* const> args);

}  // namespace tarn
