#include "logging/markup.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {
namespace {

struct Icon {
  std::string_view name;
  std::string_view character;
};

struct Style {
  std::string_view name;
  std::string_view short_name;
  int code;
};

struct Colour {
  std::string_view name;
  int foreground;
  int background;
};

constexpr std::array<Icon, 5> ICONS{{
    {"tick", "\u2714"},
    {"cross", "\u2716"},
    {"info", "\u2139"},
    {"warn", "\u26A0"},
    {"heart", "\u2665"},
}};

// Blink is "l" because "b" is bold; bold and dimmed share their closer, 22.
constexpr std::array<Style, 16> STYLES{{
    {"bold", "b", 1},
    {"/bold", "/b", 22},
    {"dimmed", "d", 2},
    {"/dimmed", "/d", 22},
    {"italic", "i", 3},
    {"/italic", "/i", 23},
    {"underline", "u", 4},
    {"/underline", "/u", 24},
    {"blink", "l", 5},
    {"/blink", "/l", 25},
    {"reverse", "r", 7},
    {"/reverse", "/r", 27},
    {"hidden", "h", 8},
    {"/hidden", "/h", 28},
    {"strikethrough", "s", 9},
    {"/strikethrough", "/s", 29},
}};

// The last three are the closers: default background, default foreground,
// reset everything.
constexpr std::array<Colour, 19> COLOURS{{
    {"black", 30, 40},
    {"red", 31, 41},
    {"green", 32, 42},
    {"yellow", 33, 43},
    {"blue", 34, 44},
    {"magenta", 35, 45},
    {"cyan", 36, 46},
    {"white", 37, 47},
    {"bright black", 90, 100},
    {"bright red", 91, 101},
    {"bright green", 92, 102},
    {"bright yellow", 93, 103},
    {"bright blue", 94, 104},
    {"bright magenta", 95, 105},
    {"bright cyan", 96, 106},
    {"bright white", 97, 107},
    {"///", 49, 49},
    {"//", 39, 39},
    {"/", 0, 0},
}};

std::string sgr(int code) { return "\x1b[" + std::to_string(code) + "m"; }

// Unicode lowercasing, as far as it can matter: the vocabularies are plain
// ASCII, and the only non-ASCII code point whose full lowercase mapping is
// ASCII is U+212A KELVIN SIGN, which becomes "k" (checked against the whole
// Unicode case table; U+0130, for one, lowercases to "i" plus U+0307 and so
// can never match). Every other byte >= 0x80, including the bytes of invalid
// UTF-8, is kept as it is and so can never match either.
std::string lowercase(std::string_view name) {
  static constexpr std::string_view KELVIN_SIGN = "\u212A";
  std::string lower;
  lower.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      lower += static_cast<char>(c - 'A' + 'a');
    } else if (name.substr(i).starts_with(KELVIN_SIGN)) {
      lower += 'k';
      i += KELVIN_SIGN.size() - 1;
    } else {
      lower += c;
    }
  }
  return lower;
}

std::optional<std::string> render_name(std::string_view name) {
  std::string lower = lowercase(name);
  for (const Icon& icon : ICONS) {
    if (lower == icon.name) return std::string(icon.character);
  }
  for (const Style& style : STYLES) {
    if (lower == style.name || lower == style.short_name) return sgr(style.code);
  }
  // The background test looks at the name as written: "On red" is no
  // background, and neither is "ON RED".
  bool background = name.starts_with("on");
  while (name.starts_with("on ")) name.remove_prefix(3);
  lower = lowercase(name);
  for (const Colour& colour : COLOURS) {
    if (lower == colour.name) return sgr(background ? colour.background : colour.foreground);
  }
  return std::nullopt;
}

// What a tag stands for; the tag itself when its name is in no vocabulary.
std::string render_tag(std::string_view tag) {
  std::size_t first = tag.find_first_not_of("<>");
  std::string name;
  if (first != std::string_view::npos) {
    name = tag.substr(first, tag.find_last_not_of("<>") + 1 - first);
  }
  if (name.find(' ') == std::string::npos) {
    for (char& c : name) {
      if (c == '-' || c == '_') c = ' ';
    }
  }
  return render_name(name).value_or(std::string(tag));
}

// The next tag at or after `pos`, which moves past it. A "<" followed by
// another "<" before any ">" starts no tag; a tag still open at the end of
// the text runs to the end.
std::optional<std::string_view> next_tag(std::string_view text, std::size_t& pos) {
  std::size_t start = text.find('<', pos);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = text.size();
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '<') start = i;
    if (text[i] == '>') {
      end = i + 1;
      break;
    }
  }
  pos = end;
  return text.substr(start, end - start);
}

// Left to right, without overlap. `scratch` is only a buffer to reuse, so
// that a pass costs no allocation once it has grown.
void replace_all(std::string& text, std::string_view from, std::string_view to,
                 std::string& scratch) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return;
  scratch.clear();
  std::size_t done = 0;
  for (; at != std::string::npos; at = text.find(from, done)) {
    scratch.append(text, done, at - done);
    scratch.append(to);
    done = at + from.size();
  }
  scratch.append(text, done);
  text.swap(scratch);
}

}  // namespace

// Tags are found in the text as given but replaced in the text as it is
// being rewritten, so a later tag also replaces its copies inside tags that
// an earlier one left in place ("<bx> <b" renders both "<b"). No rendering
// contains "<", so rendering never creates a tag. Matching is on bytes: in
// valid UTF-8 a match always falls on character boundaries, and invalid text
// is taken byte for byte under the same rules.
std::string render_markup(std::string text, bool colour) {
  std::string result = text;
  std::string scratch;
  std::size_t pos = 0;
  while (std::optional<std::string_view> tag = next_tag(text, pos)) {
    std::string rendering = colour ? render_tag(*tag) : std::string();
    // An unknown tag renders as itself: its pass would change nothing.
    if (rendering != *tag) replace_all(result, *tag, rendering, scratch);
  }
  return result;
}

}  // namespace tarn
