#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn {

enum class Role : std::uint8_t { None = 0, Client = 1, Server = 2 };

// The role named by the first argument, compared byte for byte: "client" or
// "server" exactly, anything else (or nothing) is no role.
Role parse_role(std::optional<std::string_view> first_argument);

}  // namespace tarn
