/*
 * Lays out benchmark results as a Markdown table and formats the single cells that go into it.
 * Rendering takes two passes over the header and the rows: the first finds the widest cell of each
 * column, the second writes the lines padded to it, so nothing is written until every row has been
 * measured. The cell formatters answer a missing value with "n/a" or an empty text.
 */
#include "bench/report/table.hpp"

#include <array>
#include <cstdio>

namespace tarn::bench {
namespace {

// Characters, not bytes: the figures use →, ≤, × and µ.
std::size_t width(const std::string& text) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "43×" is 4 bytes but 3
  // characters.
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string render_table(const std::vector<Row>& rows) {
  const Row header{"Figure",  "tarn_pivot", "Python peer", "peer ÷ tarn",
                   "C floor", "Goal",       "Goal met?"};
  constexpr std::size_t N = 7;
  auto cells = [](const Row& r) {
    return std::array<const std::string*, N>{&r.figure, &r.tarn, &r.peer,   &r.ratio,
                                             &r.floor,  &r.goal, &r.verdict};
  };
  std::array<std::size_t, N> widths{};
  auto fit = [&](const Row& row) {
    auto c = cells(row);
    for (std::size_t i = 0; i < N; ++i) widths[i] = std::max(widths[i], width(*c[i]));
  };
  fit(header);
  for (const Row& row : rows) fit(row);
  // Figures align right, words left.
  constexpr std::array<bool, N> right{false, true, true, true, true, false, false};

  std::string out;
  auto line = [&](const Row& row) {
    auto c = cells(row);
    out += "|";
    for (std::size_t i = 0; i < N; ++i) {
      // Cannot wrap below zero: fit() has already measured this row.
      std::string pad(widths[i] - width(*c[i]), ' ');
      out += ' ';
      if (right[i]) out += pad;
      out += *c[i];
      if (!right[i]) out += pad;
      out += " |";
    }
    out += "\n";
  };
  line(header);
  out += "|";
  for (std::size_t i = 0; i < N; ++i) {
    if (!right[i]) out += ':';
    // The colon takes the place of one of the two spaces around a cell: width 6 gives 7 dashes and
    // a colon, 8 characters in all.
    out.append(widths[i] + 1, '-');
    if (right[i]) out += ':';
    out += '|';
  }
  out += "\n";
  for (const Row& row : rows) line(row);
  return out;
}

std::string figure(std::optional<double> value, int decimals, const std::string& unit) {
  if (!value) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, *value);
  return unit.empty() ? text : std::string(text) + " " + unit;
}

std::string ratio(std::optional<double> tarn, std::optional<double> peer) {
  // A zero figure would divide by zero, so it gives no ratio.
  if (!tarn || !peer || *tarn <= 0) return "";
  double r = *peer / *tarn;
  char text[32];
  std::snprintf(text, sizeof text, r < 10 ? "%.2f×" : "%.0f×", r);
  return text;
}

std::string verdict(std::optional<bool> met) {
  if (!met) return "";
  return *met ? "met" : "missed";
}

}  // namespace tarn::bench
