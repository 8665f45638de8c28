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
#include "logging/utf8.hpp"

namespace {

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
  const bool utf8 = tarn::is_valid_utf8(text);
  const bool has_tag = text.find('<') != std::string::npos;
  for (bool colour : {true, false}) {
    const std::string out = tarn::render_markup(text, colour);
    if (utf8 && !tarn::is_valid_utf8(out)) broken("valid UTF-8 in, valid UTF-8 out");
    if (!has_tag && out != text) broken("a text without '<' is unchanged");
    if (!colour && !subsequence(out, text)) broken("colour off only deletes");
  }
  return 0;
}
