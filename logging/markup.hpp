#pragma once

#include <string>

namespace tarn {

// Turns angle-bracket colour, style and icon tags ("<b><blue>tarn</>") into
// ANSI SGR sequences, or deletes every tag when `colour` is false. Never
// fails, whatever the bytes.
std::string render_markup(std::string text, bool colour);

}  // namespace tarn
