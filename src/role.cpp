/*
 * Tests for a missing argument before dereferencing it; an empty string matches neither name and
 * ends as Role::None.
 */
#include "src/role.hpp"

namespace tarn {

Role parse_role(std::optional<std::string_view> first_argument) {
  if (!first_argument) return Role::None;
  if (*first_argument == "client") return Role::Client;
  if (*first_argument == "server") return Role::Server;
  return Role::None;
}

}  // namespace tarn
