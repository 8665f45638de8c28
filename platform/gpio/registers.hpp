#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "platform/gpio/identify.hpp"

namespace tarn {

enum class Pull { Off, Up, Down };

// 32-bit access to one family's GPIO register window, byte offsets from its
// start. The real one is the mapped window; tests wrap it to see the order
// of writes, which matters for the BCM2835 pull sequence.
class RegisterBus {
 public:
  virtual ~RegisterBus() = default;
  virtual std::uint32_t read(std::size_t offset) = 0;
  virtual void write(std::size_t offset, std::uint32_t value) = 0;
  // The pause the BCM2835 pull-control latch needs between its steps.
  virtual void settle() = 0;
};

// Lines on the header side of each family.
unsigned line_count(SocFamily family);

// What made up a BCM2835-BCM2711 line's function: its 3-bit FSEL code.
struct BcmFunction {
  std::uint32_t fsel = 0;
};

// What made up an RP1 line's function: the CTRL word (FUNCSEL and the
// overrides), the pad word and the line's RIO output-enable and output bits.
struct Rp1Function {
  std::uint32_t ctrl = 0;
  std::uint32_t pad = 0;
  bool output_enable = false;
  bool output = false;
};

using SavedFunction = std::variant<BcmFunction, Rp1Function>;

// What makes up `line`'s function now; reads only.
[[nodiscard]] SavedFunction read_function(RegisterBus& bus, SocFamily family, unsigned line);

// Whether `function` is that of a plain input, which make_input leaves alone.
bool is_plain_input(const SavedFunction& function);

// Makes `line` a plain input. Returns what it was if it was anything else,
// nothing if it already was an input (so a release leaves it alone).
[[nodiscard]] std::optional<SavedFunction> make_input(RegisterBus& bus, SocFamily family,
                                                      unsigned line);

// Puts back what make_input saved, with the pull resistor off.
void restore_function(RegisterBus& bus, SocFamily family, unsigned line,
                      const SavedFunction& saved);

void set_pull(RegisterBus& bus, SocFamily family, unsigned line, Pull pull);

// Register offsets, named for tests and the sequences below.
namespace bcm {
inline constexpr std::size_t GPPUD = 0x94;
inline constexpr std::size_t GPPUDCLK0 = 0x98;
inline constexpr std::size_t PUP_PDN_CNTRL0 = 0xE4;  // BCM2711 only
inline constexpr std::size_t fsel_register(unsigned line) { return line / 10 * 4; }
inline constexpr unsigned fsel_shift(unsigned line) { return line % 10 * 3; }
}  // namespace bcm

namespace rp1 {
inline constexpr std::size_t WINDOW_SIZE = 0x30000;
inline constexpr std::size_t RIO = 0x10000;
inline constexpr std::size_t PADS = 0x20000;
// Every register has write-only aliases that flip, set or clear the bits
// written, so two writers never race on a read-modify-write.
inline constexpr std::size_t XOR_ALIAS = 0x1000;
inline constexpr std::size_t SET_ALIAS = 0x2000;
inline constexpr std::size_t CLR_ALIAS = 0x3000;
inline constexpr std::size_t RIO_OUT = RIO + 0x0;
inline constexpr std::size_t RIO_OE = RIO + 0x4;
inline constexpr std::size_t ctrl_register(unsigned line) { return line * 8 + 4; }
inline constexpr std::size_t pad_register(unsigned line) { return PADS + 4 + line * 4; }

inline constexpr std::uint32_t FUNCSEL_MASK = 0x1F;
inline constexpr std::uint32_t FUNCSEL_RIO = 5;
inline constexpr std::uint32_t OVERRIDE_MASK =
    0x3F000;  // OUTOVER 13:12, OEOVER 15:14, INOVER 17:16
inline constexpr std::uint32_t IRQRESET = 1u << 28;
inline constexpr std::uint32_t PAD_PDE = 1u << 2;
inline constexpr std::uint32_t PAD_PUE = 1u << 3;
inline constexpr std::uint32_t PAD_IE = 1u << 6;
inline constexpr std::uint32_t PAD_OD = 1u << 7;
}  // namespace rp1

}  // namespace tarn
