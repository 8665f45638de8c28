#include "src/args.hpp"

#include <cstdio>
#include <string>

#include "logging/utf8.hpp"
#include "platform/process/fatal.hpp"

namespace tarn {
namespace {

// Shows the text with every byte outside printable ASCII escaped, so the
// report itself stays readable whatever was passed.
std::string escaped(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "\"";
}

void require_utf8(std::string_view text) {
  if (!is_valid_utf8(text))
    fatal("Invalid command-line argument", "not valid UTF-8: " + escaped(text));
}

}  // namespace

std::optional<std::string_view> first_argument(std::span<char* const> args) {
  if (args.empty() || args[0] == nullptr) return std::nullopt;
  require_utf8(args[0]);
  if (args.size() < 2 || args[1] == nullptr) return std::nullopt;
  require_utf8(args[1]);
  return std::string_view(args[1]);
}

}  // namespace tarn
