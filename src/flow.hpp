#pragma once

#include <span>

#include "src/runtime.hpp"

namespace tarn {

inline constexpr unsigned TEST_PIN = 4;

// The program from the banner to the final line. Every path that returns
// has succeeded; failures along the way are fatal errors.
void main_flow(Runtime& runtime, std::span<char* const> args);

}  // namespace tarn
