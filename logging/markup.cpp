#include "logging/markup.hpp"

namespace tarn {

// Pass-through until the renderer lands.
std::string render_markup(std::string text, bool) { return text; }

}  // namespace tarn
