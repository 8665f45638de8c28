/*
 * Builds the client's status line. A successful registration settles it; otherwise a busy line is
 * explained by its holder, and other failures by the registration error.
 */
#include "src/status.hpp"

#include <cerrno>

#include "src/messages.hpp"

namespace tarn {

std::string printable_label(std::string_view label) {
  std::string out;
  for (char c : label) out += c >= 0x20 && c <= 0x7e && c != '"' && c != '\\' ? c : '?';
  return out;
}

std::string client_status(const std::optional<LineRefusal>& refusal,
                          const std::expected<void, GpioError>& watching) {
  if (watching) return CLIENT_STATUS;
  std::string status = CLIENT_NOT_WATCHING;
  if (refusal && refusal->error.code == EBUSY) {
    if (refusal->holder.empty()) return status + HELD_BY_UNNAMED;
    return status + HELD_BY + '"' + printable_label(refusal->holder) + '"';
  }
  return status + watching.error().diagnostic();
}

}  // namespace tarn
