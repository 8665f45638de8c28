// libFuzzer target for render_markup. Besides never crashing on any bytes,
// three properties hold for every input:
//  - valid UTF-8 in gives valid UTF-8 out (a tag text starts with the ASCII
//    "<" and ends at a character boundary, so its matches do too, and every
//    rendering is valid UTF-8);
//  - a text without "<" comes back byte for byte;
//  - with colour off the renderer only deletes tag texts, so the output is
//    a subsequence of the input (and so holds no ESC that was not there).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/markup.hpp"

namespace {

bool valid_utf8(std::string_view text) {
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
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool subsequence(std::string_view part, std::string_view whole) {
  std::size_t j = 0;
  for (char c : whole)
    if (j < part.size() && part[j] == c) ++j;
  return j == part.size();
}

[[noreturn]] void broken(const char* property) {
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = valid_utf8(text);
  const bool has_tag = text.find('<') != std::string::npos;
  for (bool colour : {true, false}) {
    const std::string out = tarn::render_markup(text, colour);
    if (utf8 && !valid_utf8(out)) broken("valid UTF-8 in, valid UTF-8 out");
    if (!has_tag && out != text) broken("a text without '<' is unchanged");
    if (!colour && !subsequence(out, text)) broken("colour off only deletes");
  }
  return 0;
}
