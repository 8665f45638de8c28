#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarn::bench {

// Median of the samples (the mean of the middle two for an even count).
inline std::optional<double> median(std::vector<double> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  std::size_t mid = samples.size() / 2;
  return samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

inline std::optional<double> maximum(const std::vector<double>& samples) {
  if (samples.empty()) return std::nullopt;
  return *std::max_element(samples.begin(), samples.end());
}

// One line of the report; empty texts print as blank cells.
struct Row {
  std::string figure;
  std::string tarn;
  std::string peer;
  std::string ratio;
  std::string floor;
  std::string goal;
  std::string verdict;
};

// A Markdown table with padded columns, readable as it is in a terminal.
std::string render_table(const std::vector<Row>& rows);

// "12.3" style figure with `decimals` places and a unit, or "n/a".
std::string figure(std::optional<double> value, int decimals, const std::string& unit);

// How many times larger the peer's figure is, e.g. "43×"; empty when either
// figure is missing.
std::string ratio(std::optional<double> tarn, std::optional<double> peer);

// "met" or "missed"; empty when the figure is missing.
std::string verdict(std::optional<bool> met);

}  // namespace tarn::bench
