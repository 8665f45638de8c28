#include "logging/markup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace tarn {
namespace {

#define ESC "\x1b"
#define RESET ESC "[0m"
#define BOLD ESC "[1m"
#define ITALIC ESC "[3m"
#define BOLD_OFF ESC "[22m"
#define BLUE ESC "[34m"
#define BRIGHT_BLACK ESC "[90m"
#define ON_RED ESC "[41m"
#define ON_BRIGHT_BLUE ESC "[104m"
#define DEFAULT_FG ESC "[39m"
#define DEFAULT_BG ESC "[49m"
#define TICK "\u2714"
#define INFO "\u2139"
#define KELVIN_SIGN "\u212A"

struct Case {
  std::string_view input;
  std::string_view expected;
  bool colour = true;
};

constexpr Case CASES[] = {
    // The program's own messages.
    {"<b><blue>tarn</> started", BOLD BLUE "tarn" RESET " started"},
    {"<i><bright-black>tarn:</> Starting task", ITALIC BRIGHT_BLACK "tarn:" RESET " Starting task"},
    {"<i><bright-black>tarn:</> task stopped", ITALIC BRIGHT_BLACK "tarn:" RESET " task stopped"},
    {"🚩 program terminated", "🚩 program terminated"},
    {"button press!", "button press!"},
    {"button press ignored!", "button press ignored!"},

    // Case, background and the spellings of a space.
    {"<BLUE>x", BLUE "x"},
    {"<Blue>x", BLUE "x"},
    {"<on-red>", ON_RED},
    {"<on_red>", ON_RED},
    {"<on red>", ON_RED},
    {"<on-bright-blue>", ON_BRIGHT_BLUE},
    {"<On-Red>", "<On-Red>"},
    {"<on bright-red>", "<on bright-red>"},
    {"<on RED>", ON_RED},
    {"<on-on-red>", ON_RED},
    {"<on on red>", ON_RED},
    {"<onred>", "<onred>"},
    {"<ON red>", "<ON red>"},
    {"<on b>", "<on b>"},

    // Closers.
    {"</>", RESET},
    {"<//>", DEFAULT_FG},
    {"<///>", DEFAULT_BG},
    {"</b>", BOLD_OFF},
    {"</bold>", BOLD_OFF},
    {"</d>", BOLD_OFF},
    {"</dimmed>", BOLD_OFF},
    {"<on />", RESET},

    // Icons.
    {"<tick> done", TICK " done"},
    {"<INFO>", INFO},

    // Unicode lowercasing: the Kelvin sign lowercases to "k"; the dotted
    // capital I lowercases to "i" plus a combining dot, so it matches nothing.
    {"<TIC" KELVIN_SIGN ">", TICK},
    {"<bright-blac" KELVIN_SIGN ">", BRIGHT_BLACK},
    {"<\u0130>", "<\u0130>"},

    // Unknown tags and stray angle brackets.
    {"<foo>bar", "<foo>bar"},
    {"<>", "<>"},
    {"", ""},
    {"<", "<"},
    {"a>b", "a>b"},
    {"x < y", "x < y"},
    {"<<b>>", "<" BOLD ">"},
    {"a<b", "a" BOLD},
    {"<b>x<b>y", BOLD "x" BOLD "y"},
    {"<bx> <b", BOLD "x> " BOLD},
    {"<b<b", BOLD BOLD},
    {"<foo><b>", "<foo>" BOLD},

    // Invalid UTF-8 passes through and never matches.
    {"\xff<b>\xfe", "\xff" BOLD "\xfe"},
    {"<b\xff>", "<b\xff>"},
    {"<tic\xe2\x84>", "<tic\xe2\x84>"},
    {"<\xe2", "<\xe2"},

    // Without colour every tag goes, known or not.
    {"<b>x</> <nosuch>", "x ", false},
    {"x < y", "x ", false},
    {"<<b>>", "<>", false},
    {"a>b", "a>b", false},
};

TEST(RenderMarkup, RendersEveryCase) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\" colour " << c.colour);
    EXPECT_EQ(render_markup(std::string(c.input), c.colour), c.expected);
  }
}

// Every text of up to four bytes drawn from those that steer the renderer:
// each call must return (the sanitizer builds check its bounds) and no
// rendering may add a "<".
TEST(RenderMarkup, AnyShortTextIsSafe) {
  constexpr std::string_view BYTES = "<>b -on\xe2\x84\xaa\xff";
  std::size_t count = 1;
  for (std::size_t length = 0; length <= 4; ++length, count *= BYTES.size()) {
    for (std::size_t n = 0; n < count; ++n) {
      std::string text;
      for (std::size_t k = n, i = 0; i < length; ++i, k /= BYTES.size()) {
        text += BYTES[k % BYTES.size()];
      }
      for (bool colour : {true, false}) {
        std::string out = render_markup(text, colour);
        EXPECT_LE(std::ranges::count(out, '<'), std::ranges::count(text, '<')) << text;
      }
    }
  }
}

}  // namespace
}  // namespace tarn
