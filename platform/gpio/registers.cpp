#include "platform/gpio/registers.hpp"

namespace tarn {
namespace {

// GPPUD codes on BCM2835-2837; BCM2711 swapped up and down in its own
// register, so the two tables are not interchangeable.
std::uint32_t gppud_code(Pull pull) {
  switch (pull) {
    case Pull::Off: return 0;
    case Pull::Down: return 1;
    case Pull::Up: return 2;
  }
  return 0;
}

std::uint32_t bcm2711_code(Pull pull) {
  switch (pull) {
    case Pull::Off: return 0;
    case Pull::Up: return 1;
    case Pull::Down: return 2;
  }
  return 0;
}

std::uint32_t read_fsel(RegisterBus& bus, unsigned line) {
  return bus.read(bcm::fsel_register(line)) >> bcm::fsel_shift(line) & 7;
}

void write_fsel(RegisterBus& bus, unsigned line, std::uint32_t fsel) {
  std::size_t reg = bcm::fsel_register(line);
  std::uint32_t shift = bcm::fsel_shift(line);
  bus.write(reg, (bus.read(reg) & ~(7u << shift)) | (fsel & 7) << shift);
}

// The pull latch is global and clocked per pad: set the control, clock the
// pad in, then take both away so the next writer starts clean.
void pull_bcm2835(RegisterBus& bus, unsigned line, Pull pull) {
  std::size_t clock = bcm::GPPUDCLK0 + line / 32 * 4;
  bus.write(bcm::GPPUD, gppud_code(pull));
  bus.settle();
  bus.write(clock, 1u << (line % 32));
  bus.settle();
  bus.write(bcm::GPPUD, 0);
  bus.write(clock, 0);
}

void pull_bcm2711(RegisterBus& bus, unsigned line, Pull pull) {
  std::size_t reg = bcm::PUP_PDN_CNTRL0 + line / 16 * 4;
  unsigned shift = line % 16 * 2;
  bus.write(reg, (bus.read(reg) & ~(3u << shift)) | bcm2711_code(pull) << shift);
}

std::uint32_t bit_of(unsigned line) { return 1u << line; }

bool rp1_is_input(const Rp1Function& f) {
  return (f.ctrl & rp1::FUNCSEL_MASK) == rp1::FUNCSEL_RIO && (f.ctrl & rp1::OVERRIDE_MASK) == 0 &&
         !f.output_enable && (f.pad & rp1::PAD_IE) && !(f.pad & rp1::PAD_OD);
}

// Writing IRQRESET back as 1 would clear a pending edge the kernel has not
// seen yet, so every CTRL write leaves it 0.
void write_rp1_ctrl(RegisterBus& bus, unsigned line, std::uint32_t function_bits) {
  constexpr std::uint32_t FIELDS = rp1::FUNCSEL_MASK | rp1::OVERRIDE_MASK;
  std::size_t reg = rp1::ctrl_register(line);
  bus.write(reg, (bus.read(reg) & ~FIELDS & ~rp1::IRQRESET) | (function_bits & FIELDS));
}

void write_rio_bit(RegisterBus& bus, std::size_t reg, unsigned line, bool on) {
  bus.write(reg + (on ? rp1::SET_ALIAS : rp1::CLR_ALIAS), bit_of(line));
}

Rp1Function read_rp1(RegisterBus& bus, unsigned line) {
  return Rp1Function{
      bus.read(rp1::ctrl_register(line)),
      bus.read(rp1::pad_register(line)),
      (bus.read(rp1::RIO_OE) & bit_of(line)) != 0,
      (bus.read(rp1::RIO_OUT) & bit_of(line)) != 0,
  };
}

void make_rp1_input(RegisterBus& bus, unsigned line) {
  // Output off first, so the pad never drives while the function changes.
  write_rio_bit(bus, rp1::RIO_OE, line, false);
  write_rp1_ctrl(bus, line, rp1::FUNCSEL_RIO);
  std::size_t pad = rp1::pad_register(line);
  bus.write(pad, (bus.read(pad) | rp1::PAD_IE) & ~rp1::PAD_OD);
}

// The pad first: while the line is our input its output is disabled in
// the RIO but not in the pad (OD clear), so a function written back before
// the pad could drive the pin for a moment that its earlier pad forbade.
// Then the function, then the RIO bits: if the line was a peripheral's,
// the RIO output enable no longer reaches the pad by the time it is set.
void restore_rp1(RegisterBus& bus, unsigned line, const Rp1Function& was) {
  bus.write(rp1::pad_register(line), was.pad & ~(rp1::PAD_PUE | rp1::PAD_PDE));
  write_rp1_ctrl(bus, line, was.ctrl);
  write_rio_bit(bus, rp1::RIO_OUT, line, was.output);
  write_rio_bit(bus, rp1::RIO_OE, line, was.output_enable);
}

void pull_rp1(RegisterBus& bus, unsigned line, Pull pull) {
  std::size_t pad = rp1::pad_register(line);
  std::uint32_t value = bus.read(pad) & ~(rp1::PAD_PUE | rp1::PAD_PDE);
  if (pull == Pull::Up) value |= rp1::PAD_PUE;
  if (pull == Pull::Down) value |= rp1::PAD_PDE;
  bus.write(pad, value);
}

}  // namespace

unsigned line_count(SocFamily family) {
  switch (family) {
    case SocFamily::Bcm2835:
    case SocFamily::Bcm2836:
    case SocFamily::Bcm2837: return 54;
    case SocFamily::Bcm2711: return 58;
    case SocFamily::Bcm2712: return 28;
  }
  return 0;
}

SavedFunction read_function(RegisterBus& bus, SocFamily family, unsigned line) {
  if (family == SocFamily::Bcm2712) return read_rp1(bus, line);
  return BcmFunction{read_fsel(bus, line)};
}

bool is_plain_input(const SavedFunction& function) {
  if (auto* bcm = std::get_if<BcmFunction>(&function)) return bcm->fsel == 0;
  return rp1_is_input(std::get<Rp1Function>(function));
}

std::optional<SavedFunction> make_input(RegisterBus& bus, SocFamily family, unsigned line) {
  SavedFunction was = read_function(bus, family, line);
  if (is_plain_input(was)) return std::nullopt;
  if (family == SocFamily::Bcm2712)
    make_rp1_input(bus, line);
  else
    write_fsel(bus, line, 0);
  return was;
}

void restore_function(RegisterBus& bus, SocFamily family, unsigned line,
                      const SavedFunction& saved) {
  if (family == SocFamily::Bcm2712) {
    if (auto* was = std::get_if<Rp1Function>(&saved)) restore_rp1(bus, line, *was);
    return;
  }
  if (auto* was = std::get_if<BcmFunction>(&saved)) write_fsel(bus, line, was->fsel);
}

void set_pull(RegisterBus& bus, SocFamily family, unsigned line, Pull pull) {
  switch (family) {
    case SocFamily::Bcm2835:
    case SocFamily::Bcm2836:
    case SocFamily::Bcm2837: pull_bcm2835(bus, line, pull); break;
    case SocFamily::Bcm2711: pull_bcm2711(bus, line, pull); break;
    case SocFamily::Bcm2712: pull_rp1(bus, line, pull); break;
  }
}

}  // namespace tarn
