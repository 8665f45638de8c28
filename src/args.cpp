#include "src/args.hpp"

#include <cstdio>
#include <string>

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

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string_view> first_argument(std::span<char* const> args) {
  if (args.empty() || args[0] == nullptr) return std::nullopt;
  require_utf8(args[0]);
  if (args.size() < 2 || args[1] == nullptr) return std::nullopt;
  require_utf8(args[1]);
  return std::string_view(args[1]);
}

}  // namespace tarn
