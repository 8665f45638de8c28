// Prints the cost of one render_markup call, in nanoseconds, for the
// program's own messages and for a long text full of tags. Build in Release.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "logging/markup.hpp"
#include "src/messages.hpp"

namespace {

volatile std::size_t sink;

// Best of several rounds, so a busy neighbour on the machine inflates the
// figure less.
double ns_per_call(const std::string& text, bool colour) {
  using Clock = std::chrono::steady_clock;
  std::size_t calls = 1;
  // Grow the round until it lasts about 50 ms.
  for (;;) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < calls; ++i) sink = tarn::render_markup(text, colour).size();
    if (Clock::now() - start > std::chrono::milliseconds(50)) break;
    calls *= 2;
  }
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < calls; ++i) sink = tarn::render_markup(text, colour).size();
    std::chrono::duration<double, std::nano> took = Clock::now() - start;
    best = std::min(best, took.count() / static_cast<double>(calls));
  }
  return best;
}

// 4 KiB of prose with 200 tags, as a long coloured log message would have
// them: ten tags over and over, one of them unknown.
std::string tagged_text(bool distinct) {
  constexpr std::array<std::string_view, 10> TAGS{
      "<b>",    "</>",  "<on-red>", "<italic>", "<bright-black>",
      "<tick>", "</b>", "<foo>",    "<Blue>",   "<///>"};
  std::string text;
  for (std::size_t i = 0; i < 200; ++i) {
    if (distinct) {
      // Known, but every one spelled differently, so none is a repeat.
      std::string name = "bright-black";
      for (std::size_t bit = 0; bit < 8; ++bit) {
        if ((i >> bit) & 1) name[bit == 6 ? 11 : bit] -= 'a' - 'A';
      }
      text += "<" + name + ">";
    } else {
      text += TAGS[i % TAGS.size()];
    }
    std::size_t filler = (i + 1) * 4096 / 200 - text.size();
    for (std::size_t k = 0; k < filler; ++k) text += "lorem ipsum "[k % 12];
  }
  return text;
}

}  // namespace

int main() {
  const std::string repeated = tagged_text(false);
  const std::string distinct = tagged_text(true);
  struct Row {
    const char* what;
    std::string text;
    bool colour;
  };
  const Row rows[] = {
      {"banner", tarn::BANNER, true},
      {"worker start", std::string(tarn::WORKER_LABEL) + " Starting task", true},
      {"worker stop", std::string(tarn::WORKER_LABEL) + " task stopped", true},
      {"final line (no tag)", tarn::FINAL_LINE, true},
      {"button press (no tag)", tarn::BUTTON_PRESS, true},
      {"4 KiB, 200 tags", repeated, true},
      {"4 KiB, 200 tags, colour off", repeated, false},
      {"4 KiB, 200 distinct tags", distinct, true},
  };
  std::printf("%-32s %8s %12s\n", "text", "bytes", "ns/call");
  for (const Row& row : rows) {
    std::printf("%-32s %8zu %12.0f\n", row.what, row.text.size(),
                ns_per_call(row.text, row.colour));
  }
}
